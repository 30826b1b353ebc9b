#include "collectors/process_list.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shared_run.h"
#include "platform/util_factory.h"
#include "support/collector_fakes.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/markers.h"
#include "support/wait.h"

extern char** environ;

namespace {

using Data::IProcesses;
using Data::Processes;

const std::string kPs = "/bin/sh -c ps axo pid,%cpu,%mem,rss,time,nlwp,user,command";

const std::string kListing =
    "    PID %CPU %MEM   RSS     TIME NLWP USER     COMMAND\n"
    "      1  0.0  0.1  2048 00:01:05    1 root     /sbin/init splash\n"
    "    100 12.5  2.0 10240 02:00:00:05 4 alice    psql -h db  --quiet\n"
    "    200  0.0  0.0   512 00:00:00    1 bob      ps aux\n"
    "    300    -  0.0   512 00:00:00    1 root     /usr/bin/odd\n"
    "    400 99.0  0.5  4096 123:00:00   2 www-data /usr/sbin/apache2 -k start\n"
    "    500  1.0 30.0 99999 1-02:03:04  8 carol    java -jar big.jar\n"
    "    600  5.0  1.0   100 00:00:01    1 root     ps axo pid,%cpu,%mem,rss,time,nlwp,user,command\n"
    "    700  0.0  0.0     0 00:00:00    1 root     [kthreadd]\n"
    "    800  0.0  0.0     0 00:00:00    1 root\n";

class ProcessListTest : public ::testing::Test {
protected:
    std::vector<int> Pids(const std::vector<Types::ProcessInfo>& processes) {
        std::vector<int> pids;
        for (const auto& process : processes) pids.push_back(process.pid);
        return pids;
    }
    Fake::UtilFactory factory;
    Fake::ProcessFactory ps{factory.processes};
};

TEST_F(ProcessListTest, ColumnsOfEachLine) {
    ps.Expect(kPs, 0, kListing);
    Processes processes(factory);
    const auto list = processes.GetProcesses();
    // Left out: the header, any command starting "ps ", a %cpu that is no number, a line without command.
    ASSERT_EQ(Pids(list), (std::vector<int>{1, 100, 400, 500, 700}));
    EXPECT_EQ(ps.Commands(), std::vector<std::string>{kPs});

    EXPECT_EQ(list[0].cpuTime, std::chrono::seconds(65));
    EXPECT_EQ(list[0].residentMemory, 2048u * 1024);
    EXPECT_EQ(list[0].threadCount, 1u);
    EXPECT_EQ(list[0].user, "root");
    EXPECT_EQ(list[0].command, "/sbin/init splash");
    EXPECT_DOUBLE_EQ(list[1].cpuUsage, 12.5);
    EXPECT_DOUBLE_EQ(list[1].memoryUsage, 2.0);
    EXPECT_EQ(list[1].cpuTime, std::chrono::seconds(172805));  // dd:hh:mm:ss
    EXPECT_EQ(list[1].command, "psql -h db  --quiet");          // inner spaces kept
    EXPECT_EQ(list[2].cpuTime, std::chrono::seconds(0));       // three-digit hours: listed, no time
    EXPECT_EQ(list[3].cpuTime, std::chrono::seconds(93784));   // ps's day prefix
    EXPECT_EQ(list[3].threadCount, 8u);
    EXPECT_EQ(list[4].command, "[kthreadd]");
}

// Any user names a process: its user and command line reach the record as valid UTF-8.
TEST_F(ProcessListTest, UserAndCommandLineAreValidUtf8) {
    ps.Expect(kPs, 0,
              "    PID %CPU %MEM   RSS     TIME NLWP USER     COMMAND\n"
              "     42  0.0  0.0   100 00:00:00    1 j\xF6rg    /tmp/caf\xE9 --name=\xFF\xFE \xE2\x82\xAC\n");
    const auto list = Processes(factory).GetProcesses();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].user, "jrg");
    EXPECT_EQ(list[0].command, "/tmp/caf --name= \xE2\x82\xAC");
}

TEST_F(ProcessListTest, SortOrders) {
    ps.Expect(kPs, 0, kListing);
    Processes processes(factory);
    const auto byCpu = Pids(processes.GetProcessesSortedBy(IProcesses::CpuUsage));
    ASSERT_EQ(byCpu.size(), 5u);
    EXPECT_EQ(std::vector<int>(byCpu.begin(), byCpu.begin() + 3), (std::vector<int>{400, 100, 500}));  // the last two tie at 0.0
    EXPECT_EQ(Pids(processes.GetProcessesSortedBy(IProcesses::MemoryUsage)).front(), 500);
    EXPECT_EQ(Pids(processes.GetProcessesSortedBy(IProcesses::ResidentMemory)).front(), 500);
    EXPECT_TRUE(processes.GetProcessesSortedBy(static_cast<IProcesses::SortOrder>(3)).empty());
    EXPECT_TRUE(processes.GetProcessesSortedBy(static_cast<IProcesses::SortOrder>(-1)).empty());
}

TEST_F(ProcessListTest, FailingPsGivesAnEmptyList) {
    ps.Expect(kPs, 1, kListing);
    EXPECT_TRUE(Processes(factory).GetProcesses().empty());
    Fake::UtilFactory noStart;
    Fake::ProcessFactory(noStart.processes).ExpectStartFailure(kPs);
    EXPECT_TRUE(Processes(noStart).GetProcesses().empty());
    Fake::UtilFactory noProcesses;
    noProcesses.processes = nullptr;
    EXPECT_TRUE(Processes(noProcesses).GetProcessesSortedBy(IProcesses::CpuUsage).empty());
}

// A `ps` of the test's own, found ahead of the system's on PATH until it goes; throws (failing the
// test) when it cannot be put there.
class PsFirstOnPath {
public:
    PsFirstOnPath(const Support::TempFolder& folder, const std::string& script)
    {
        Support::WriteText(folder / "ps", script);
        const char* path = getenv("PATH");
        saved_ = path ? path : "/usr/bin:/bin";
        if (chmod((folder / "ps").c_str(), 0755) != 0 || setenv("PATH", (folder.Path() + ":" + saved_).c_str(), 1) != 0)
            throw std::runtime_error("the test's ps could not be put on PATH");
    }
    ~PsFirstOnPath() { setenv("PATH", saved_.c_str(), 1); }
    PsFirstOnPath(const PsFirstOnPath&) = delete;
    PsFirstOnPath& operator=(const PsFirstOnPath&) = delete;

private:
    std::string saved_;
};

// A ps that does not end within the bound (stuck reading /proc of a process that hangs in the
// kernel) is killed with its group, and the list is read as when ps fails: empty.
TEST(ProcessListReal, APsThatHangsIsKilledAtItsBound)
{
    const Support::TempFolder folder;
    const std::string m = Support::UniqueSleepSeconds();
    const PsFirstOnPath ps(folder, "#!/bin/sh\nsleep " + m + " & exec sleep " + m + "\n");

    Util::UtilFactory real;
    EXPECT_TRUE(Processes(real, std::chrono::milliseconds(300)).GetProcesses().empty());
    EXPECT_TRUE(Support::WaitUntil([&] { return Support::SleepCount(m) == 0; }));
}

// Twenty requests for the list while its ps hangs: one ps runs, the nineteen that come meanwhile
// wait for it without a thread, and once its bound has killed it every request is answered with
// nothing.
TEST(ProcessListReal, RequestsWhilePsHangsShareItsBoundedRun)
{
    const Support::TempFolder folder;
    const std::string m = Support::UniqueSleepSeconds();
    const std::string calls = folder / "calls";
    const PsFirstOnPath ps(folder, "#!/bin/sh\necho ps >> " + calls + "\nexec sleep " + m + "\n");

    Util::UtilFactory real;
    Util::SharedRun<std::vector<Types::ProcessInfo>> lists(32);
    const auto run = [&] { return Processes(real, std::chrono::seconds(3)).GetProcesses(); };
    std::mutex mutex;
    std::vector<std::size_t> answered;
    const auto answer = [&](const std::vector<Types::ProcessInfo>& list) {
        std::lock_guard lock(mutex);
        answered.push_back(list.size());
    };
    auto first = std::async(std::launch::async, [&] { return lists.Request(run, answer); });
    ASSERT_TRUE(Support::WaitUntil([&] { return Support::SleepCount(m) == 1; }));
    using Taken = Util::SharedRun<std::vector<Types::ProcessInfo>>::Taken;
    for (int request = 1; request < 20; ++request)
        EXPECT_EQ(lists.Request(run, answer), Taken::Waits);
    EXPECT_EQ(lists.Waiting(), 19u);

    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answered, std::vector<std::size_t>(20, 0));
    EXPECT_EQ(Support::ReadText(calls), "ps\n");
    EXPECT_TRUE(Support::WaitUntil([&] { return Support::SleepCount(m) == 0; }));
}

TEST_F(ProcessListTest, LongCommandLinesAreCutOnACharacterBoundary) {
    std::string command = "/usr/bin/x ";
    while (command.size() < 200000) command += "\xc3\xa9";  // é, two bytes each
    ps.Expect(kPs, 0, "    42  0.0  0.0   100 00:00:01    1 root     " + command + "\n");
    const auto list = Processes(factory).GetProcesses();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_LE(list[0].command.size(), Processes::kMaxCommandLength);
    EXPECT_GE(list[0].command.size(), Processes::kMaxCommandLength - 1);
    EXPECT_EQ(list[0].command, command.substr(0, list[0].command.size()));
    EXPECT_EQ(list[0].command.back(), '\xa9');  // ends after a whole character
}

// A child whose single argument is 120,000 bytes long; it ends when the test closes its input.
class LongArgumentChild {
public:
    LongArgumentChild() {
        if (pipe(input) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        std::string argument(120000, 'x');
        std::string sh = "sh", c = "-c", script = "read line";
        char* argv[] = {sh.data(), c.data(), script.data(), argument.data(), nullptr};
        if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
    }
    ~LongArgumentChild() {
        if (input[1] >= 0) close(input[1]);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;

private:
    int input[2] = {-1, -1};
};

TEST(ProcessListReal, SameProcessesAsPs) {
    const auto before = CollectorTest::Shell("ps -e -o pid=");
    if (!before) GTEST_SKIP() << "ps does not run here";
    LongArgumentChild child;
    ASSERT_GT(child.pid, 0);

    Util::UtilFactory real;
    const auto list = Processes(real).GetProcesses();
    const auto after = CollectorTest::Shell("ps -e -o pid=");
    ASSERT_TRUE(after);

    std::set<int> listed;
    for (const auto& process : list) listed.insert(process.pid);
    std::set<int> earlier;
    for (const auto& pid : Util::Split(*before, '\n')) earlier.insert(std::stoi(pid));
    for (const auto& pid : Util::Split(*after, '\n')) {
        const int id = std::stoi(pid);
        if (earlier.count(id)) {
            EXPECT_TRUE(listed.count(id)) << "process " << id << " ran throughout but is not listed";
        }
    }

    const auto found = std::find_if(list.begin(), list.end(), [&](const Types::ProcessInfo& p) { return p.pid == child.pid; });
    ASSERT_NE(found, list.end());
    EXPECT_TRUE(Util::StartsWith(found->command, "sh -c read line xxxx")) << found->command.substr(0, 80);
    EXPECT_LE(found->command.size(), Processes::kMaxCommandLength);
    EXPECT_FALSE(found->user.empty());
    EXPECT_GE(found->threadCount, 1u);
}

}  // namespace
