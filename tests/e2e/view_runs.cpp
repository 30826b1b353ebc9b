#include "view_runs.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/codecs.h"
#include "support/sandbox.h"

namespace E2e {

using ServiceTest::RecordedRequest;

std::string ViewCommand(const std::string& name, const std::string& arguments)
{
    return R"({"Command": ")" + name + R"(", "Arguments": )" + Json(arguments) + "}";
}

std::string ViewScript(const std::vector<std::string>& commands, const std::string& sleeper, int round)
{
    std::string list;
    for (const std::string& command : commands)
        list += (list.empty() ? "" : ", ") + command;
    std::string replies;
    if (!sleeper.empty()) {
        replies = R"(, "replies": {"GetAutomationAdHocScriptData": [{"result": {"UUID": "u-long", "Name": "Script",
            "CategoryId": 0, "Contents": {"Text": "sleep )" +
            sleeper + R"(", "State": "Enabled"}, "Sequence": 0, "VariablesApplied": false, "AccountId": 5,
            "MaximumOutputInBytes": 1000}}]})";
    }
    return R"({"intervals": {"min": 1, "max": 2}, "round": )" + std::to_string(round) + R"(, "commands": [)" + list +
        "]" + replies + "}";
}

std::vector<RecordedRequest> FolderAnswers(const DaemonRun& run, const std::string& folder)
{
    std::vector<RecordedRequest> listings;
    for (const RecordedRequest& request : run.RequestsFor("SetFolderContent")) {
        if (request.Value("folderContents/Current/Path") == folder)
            listings.push_back(request);
    }
    return listings;
}

std::vector<RecordedRequest> FileAnswers(const DaemonRun& run, const std::string& operation, const std::string& file)
{
    std::vector<RecordedRequest> answers;
    for (const RecordedRequest& request : run.RequestsFor(operation)) {
        const std::string field = operation == "SetFileTail" ? "fileTail" : "fileContent";
        if (request.Value(field + "/FileItem/Path") == file)
            answers.push_back(request);
    }
    return answers;
}

std::string Decoded(const RecordedRequest& request, const std::string& field)
{
    std::string bytes;
    EXPECT_TRUE(Util::Base64Decode(bytes, request.Value(field).value_or("")));
    return bytes;
}

std::vector<std::string> Entries(const RecordedRequest& listing)
{
    const std::vector<std::string> names = listing.Values("folderContents/Items/FolderItem/Name");
    const std::vector<std::string> types = listing.Values("folderContents/Items/FolderItem/Type");
    const std::vector<std::string> previews = listing.Values("folderContents/Items/FolderItem/PreviewEnabled");
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < names.size(); ++i)
        entries.push_back(names[i] + " " + types.at(i) + " " + previews.at(i));
    return entries;
}

std::chrono::duration<double> Took(const DaemonRun& run, int after, const std::vector<RecordedRequest>& answers)
{
    if (answers.empty())
        return {};
    std::chrono::steady_clock::time_point from = answers.front().at, to = answers.front().at;
    for (const RecordedRequest& answer : answers) {
        from = std::min(from, answer.at);
        to = std::max(to, answer.at);
    }
    // From the registration that fetched the reply, when it is on record; else from the first answer.
    for (const RecordedRequest& request : run.RequestsFor("RegisterOnline")) {
        if (request.seq > after) {
            from = std::min(from, request.at);
            break;
        }
    }
    return to - from;
}

int LastSeq(const DaemonRun& run)
{
    const std::vector<RecordedRequest> requests = run.Requests();
    return requests.empty() ? 0 : requests.back().seq;
}

int ThreadsNamed(pid_t daemon, const std::vector<std::string>& names)
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/task", error)) {
        const std::string name = ReadFile(task.path().string() + "/comm");
        count += std::find(names.begin(), names.end(), name.substr(0, name.size() - 1)) != names.end();
    }
    return count;
}

int FileSystemThreads(pid_t daemon)
{
    return ThreadsNamed(daemon, {"folder-read", "file-read", "entry-read"});
}

std::size_t TimesLogged(const DaemonRun& run, const std::string& line)
{
    const std::vector<std::string> lines = run.SyslogLines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string StalledLine(const std::string& mount)
{
    return "warning vexholm: The file system at " + mount + " does not answer; it is asked nothing more until it does";
}

void HungPaths::SetUp()
{
    RootTest::SetUp();
    if (IsSkipped())
        return;
    // A private copy of the mount table, which the daemon's namespace copies in turn.
    if (const std::string error = Support::PrivateMounts(); !error.empty())
        GTEST_SKIP() << error;
    run = std::make_unique<DaemonRun>(kFastScript, limit_);
    healthy = run->Work() + "/healthy";
    ASSERT_EQ(::mkdir(healthy.c_str(), 0755), 0);
    WriteFile(healthy + "/a.txt", kWords);
}

void HungPaths::TearDown()
{
    // The connections aborted, nothing of the daemon waits on a file system as it is ended.
    mounts.clear();
    run.reset();
}

Support::FuseFiles* HungPaths::Mount(const std::string& name)
{
    mounts.push_back(std::make_unique<Support::FuseFiles>(run->Work() + "/" + name));
    if (const std::string error = mounts.back()->Mount(); !error.empty()) {
        mounts.pop_back();
        return nullptr;
    }
    return mounts.back().get();
}

void HungPaths::Start(const std::string& config)
{
    run->WriteConfig("Lab", config);
    run->StartForeground();
    // Hundreds of mounts to look over on a loaded machine may hold the first registration a while.
    ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("RegisterOnline").empty(); }, std::chrono::minutes(10)));
}

void HungPaths::ReleaseAll()
{
    for (const auto& files : mounts)
        ASSERT_TRUE(files->Release());
}

}  // namespace E2e
