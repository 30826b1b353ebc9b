// The daemon's answers on a healthy machine, written to a file for a side-by-side look with another
// build's (scripts/compare-answers): listings of big system folders, of a tmpfs folder with files of
// every kind and of a folder of 2,000 files, file contents, and the drive list, beside a mount whose
// point a later mount covers. Runs only when VEXHOLM_ANSWERS_DUMP names the file to write;
// VEXHOLM_DAEMON_PROGRAM picks the daemon to run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/files.h"
#include "view_runs.h"

namespace {

using E2e::FileAnswers;
using E2e::FolderAnswers;
using E2e::ViewCommand;
using E2e::ViewScript;
using E2e::WaitUntil;
using ServiceTest::RecordedRequest;
using namespace std::chrono_literals;

// The modification time of every file the test makes, so that two runs list the same dates.
constexpr std::time_t kMadeAt = 1614834367;  // 2021-03-04 05:06:07 UTC

void SetMadeAt(const std::string& path)
{
    const timespec times[2] = {{kMadeAt, 0}, {kMadeAt, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Fields that differ from run to run whatever the build: the computer's identifier, and a drive's
// free space (other work writes to the same disks meanwhile).
bool VariesByRun(const std::string& field)
{
    for (const char* name : {"computerIdentifier", "/FreeSize", "/FreePercentage"}) {
        if (field.find(name) != std::string::npos)
            return true;
    }
    return false;
}

// The time of a date as the answers give it ("2021-03-04T05:06:07Z"); none for another text.
std::optional<std::time_t> DateOf(const std::string& text)
{
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    return ::timegm(&parts);
}

// The test's mounts, undone (lazily) at its end, the last made first.
class Mounts {
public:
    Mounts() = default;
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;
    ~Mounts()
    {
        for (auto path = paths_.rbegin(); path != paths_.rend(); ++path)
            ::umount2(path->c_str(), MNT_DETACH);
    }
    // Whether the mount was made.
    bool Add(const char* source, const std::string& path, const char* type, unsigned long flags, const char* data)
    {
        if (::mount(source, path.c_str(), type, flags, data) != 0)
            return false;
        paths_.push_back(path);
        return true;
    }

private:
    std::vector<std::string> paths_;
};

class HealthyAnswers : public E2e::HungPaths {
protected:
    HealthyAnswers() : HungPaths(15min) { }

    void SetUp() override
    {
        dump_ = std::getenv("VEXHOLM_ANSWERS_DUMP") ? std::getenv("VEXHOLM_ANSWERS_DUMP") : "";
        if (dump_.empty())
            GTEST_SKIP() << "writes the answers for a comparison: set VEXHOLM_ANSWERS_DUMP to the file to write";
        HungPaths::SetUp();
    }

    // The text with the run's work folder named WORK.
    std::string Local(std::string text) const
    {
        for (std::size_t at; (at = text.find(run->Work())) != std::string::npos;)
            text.replace(at, run->Work().size(), "WORK");
        return text;
    }

    // The request's fields, one a line, the run's own paths and values made alike.
    std::string Fields(const RecordedRequest& request) const
    {
        std::string text;
        for (const auto& [path, value] : request.fields) {
            std::string shown = value ? *value : "(nil)";
            if (VariesByRun(path))
                shown = "(varies by run)";
            // What the run itself wrote (the namespace's /etc) bears its time.
            if (const std::optional<std::time_t> date = DateOf(shown); date && *date >= began_ && *date <= ended_)
                shown = "(time of the run)";
            text += "  " + path + " = " + Local(shown) + "\n";
        }
        return text;
    }

    std::string dump_;
    std::time_t began_ = std::time(nullptr) - 2;
    std::time_t ended_ = 0;
};

TEST_F(HealthyAnswers, DumpedForComparison)
{
    // A tmpfs folder with a file of every kind.
    const std::string kinds = run->Work() + "/kinds";
    ASSERT_EQ(::mkdir(kinds.c_str(), 0755), 0);
    Mounts mounts;
    ASSERT_TRUE(mounts.Add("vexholm-e2e", kinds, "tmpfs", 0, "size=4m,mode=0755"));
    E2e::WriteFile(kinds + "/text.txt", "a line of text\nand another\n");
    std::string binary("\x7f"
                       "ELF\x02\x01\x01",
                       7);
    binary.resize(3000, '\x03');
    E2e::WriteFile(kinds + "/binary.bin", binary);
    E2e::WriteFile(kinds + "/empty", "");
    E2e::WriteFile(kinds + "/page.html", "<!DOCTYPE html>\n<html><body>page</body></html>\n");
    std::filesystem::create_symlink("text.txt", kinds + "/link");
    std::filesystem::create_symlink("gone", kinds + "/dangling");
    std::filesystem::create_directory_symlink("/etc", kinds + "/etc-link");
    ASSERT_EQ(::mkfifo((kinds + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((kinds + "/sub").c_str(), 0755), 0);
    // A folder of 2,000 files of mixed kinds on the disk.
    const std::string many = run->Work() + "/many";
    ASSERT_EQ(::mkdir(many.c_str(), 0755), 0);
    Support::FillWithKindsOfFiles(many, 2000);
    for (const std::string& folder : {kinds, many}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            SetMadeAt(entry.path().string());
        SetMadeAt(folder);
    }
    // A mount of the disk whose point a later mount covers: out of the agent's reach.
    const std::string covered = run->Work() + "/covered";
    ASSERT_EQ(::mkdir(covered.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((covered + "/inner").c_str(), 0755), 0);
    ASSERT_TRUE(mounts.Add(many.c_str(), covered + "/inner", nullptr, MS_BIND, nullptr));
    ASSERT_TRUE(mounts.Add("vexholm-e2e", covered, "tmpfs", 0, "size=1m"));
    Start();

    const std::vector<std::string> folders{
        "/etc", "/usr/share/man/man1", "/usr/bin", "/usr/lib/x86_64-linux-gnu", kinds, many};
    const std::vector<std::string> files{kinds + "/text.txt", kinds + "/binary.bin", kinds + "/empty", "/proc/version"};
    std::vector<std::string> commands{R"({"Command": "GET_HARDDRIVES"})"};
    for (const std::string& folder : folders)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folder));
    for (const std::string& file : files)
        commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    run->SetScript(ViewScript(commands));
    ASSERT_TRUE(run->WaitForAnswers(
        [&] {
            for (const std::string& folder : folders) {
                if (FolderAnswers(*run, folder).empty())
                    return false;
            }
            for (const std::string& file : files) {
                if (FileAnswers(*run, "SetFileContent", file).empty())
                    return false;
            }
            return !run->RequestsFor("SetHardDrives").empty();
        },
        10min))
        << E2e::ReadFile(run->Work() + "/syslog");

    ended_ = std::time(nullptr) + 2;
    std::ofstream out(dump_, std::ios::trunc);
    for (const std::string& folder : folders) {
        const std::vector<RecordedRequest> answers = FolderAnswers(*run, folder);
        out << "== listing of " << Local(folder) << ": " << answers.size() << " answer(s)\n" << Fields(answers.at(0));
    }
    for (const std::string& file : files) {
        const std::vector<RecordedRequest> answers = FileAnswers(*run, "SetFileContent", file);
        out << "== content of " << Local(file) << ": " << answers.size() << " answer(s)\n" << Fields(answers.at(0));
    }
    out << "== drive list\n" << Fields(run->RequestsFor("SetHardDrives").at(0));
    ASSERT_TRUE(out.flush()) << dump_;
    E2e::StopOrderly(*run);
}

}  // namespace
