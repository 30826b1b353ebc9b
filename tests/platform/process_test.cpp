#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/live_groups.h"
#include "platform/scope_guard.h"
#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/markers.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A flag that one thread raises and another waits for; the wait is only a guard against hanging.
class Signal {
public:
    void Raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class ProcessTest : public ::testing::Test {
protected:
    // Log lines also go to standard error, where the test reads them.
    void SetUp() override { openlog("vexholm-test", LOG_PERROR, LOG_USER); }
    void TearDown() override { closelog(); }

    Util::ProcessFactory factory;
};

struct ShellCase {
    const char* commandLine;
    int exitCode;
    const char* output;
};

TEST_F(ProcessTest, ShellCommandsGiveExitCodeAndOutput) {
    const ShellCase cases[] = {
        {"echo hi", 0, "hi\n"},
        {"echo out; exit 3", 3, "out\n"},
        {"kill -9 $$", 137, ""},
        {"kill -15 $$", 143, ""},
        {"printf a; printf b >&2; printf c; printf d >&2", 0, "abcd"},
        {"cat", 0, ""},  // standard input is empty, not a pipe nobody writes to
        {"readlink /proc/$$/fd/0", 0, "/dev/null\n"},
        {"echo $0 \"$1\"", 0, "/bin/sh \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine);
        const auto process = factory.CreateProcess(c.commandLine);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->GetExitCode(), c.exitCode);
        EXPECT_EQ(process->Succeeded(), c.exitCode == 0);
        EXPECT_EQ(process->GetOutput(), c.output);
    }
}

TEST_F(ProcessTest, OutputLongerThanAPipeIsReturnedWhole) {
    std::string expected;
    for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
    const auto process = factory.CreateProcess("seq 1 100000; echo end >&2");
    ASSERT_TRUE(process);
    EXPECT_EQ(process->GetOutput(), expected + "end\n");
}

TEST_F(ProcessTest, DirectFormPassesArgumentsUnchanged) {
    const auto process = factory.CreateProcess("/usr/bin/printf", {"a\\000b%s|", "$HOME", "x y"});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->GetExitCode(), 0);
    EXPECT_EQ(process->GetOutput(), std::string("a\0b$HOME|a\0bx y|", 16));
}

TEST_F(ProcessTest, ExecFailureFinishesWithExitCodeOneAndIsLogged) {
    for (const std::string program : {"ls", "/nonexistent/program"}) {
        SCOPED_TRACE(program);
        ::testing::internal::CaptureStderr();
        const auto process = factory.CreateProcess(program, {"-l"});
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(process);
        EXPECT_EQ(process->GetExitCode(), 1);
        EXPECT_EQ(process->GetOutput(), "");
        EXPECT_EQ(process->StartError(), ENOENT);
        EXPECT_THAT(log, HasSubstr("Error in child process while running program " + program +
                                   ": execve failed with errno: " + std::to_string(ENOENT)));
    }
    // The caller may tell of it instead; a program that ran has no start error.
    Util::RunOptions quiet;
    quiet.logStartFailure = false;
    ::testing::internal::CaptureStderr();
    const auto missing = factory.CreateProcess("/nonexistent/program", {}, quiet);
    const auto ran = factory.CreateProcess("/bin/sh", {"-c", "exit 3"}, quiet);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(missing && ran);
    EXPECT_EQ(missing->StartError(), ENOENT);
    EXPECT_EQ(ran->StartError(), 0);
    EXPECT_EQ(ran->GetExitCode(), 3);
}

TEST_F(ProcessTest, EmptyCommandIsNotStarted) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(factory.CreateProcess(""), nullptr);
    EXPECT_EQ(factory.CreateProcess("", std::vector<std::string>{"a"}), nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Error while running program : Command to run is empty (0!=1)"));
}

TEST_F(ProcessTest, EnvironmentAdditionsReplaceInheritedNamesAndComeLastInNameOrder) {
    ASSERT_EQ(setenv("VEXHOLM_TEST_B", "inherited", 1), 0);
    ASSERT_EQ(setenv("VEXHOLM_TEST_KEEP", "kept", 1), 0);
    const auto process =
        factory.CreateProcess("/usr/bin/env", {}, {{"VEXHOLM_TEST_B", "added=1"}, {"VEXHOLM_TEST_A", "a b"}});
    unsetenv("VEXHOLM_TEST_B");
    unsetenv("VEXHOLM_TEST_KEEP");
    ASSERT_TRUE(process);

    const auto lines = Lines(process->GetOutput());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "VEXHOLM_TEST_A=a b");
    EXPECT_EQ(lines.back(), "VEXHOLM_TEST_B=added=1");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("VEXHOLM_TEST_B=", 0) == 0; }), 1);
    EXPECT_THAT(lines, ::testing::Contains("VEXHOLM_TEST_KEEP=kept"));
}

TEST_F(ProcessTest, StartCallbackGetsTheChildsOwnId) {
    std::vector<int> ids;
    const auto process = factory.CreateProcess("echo $$", {}, [&](int pid) { ids.push_back(pid); });
    ASSERT_TRUE(process);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(process->GetOutput(), std::to_string(ids[0]) + "\n");
}

TEST_F(ProcessTest, ChildStoppedThroughItsIdGivesTheSignalCode) {
    const auto process = factory.CreateProcess("/bin/sleep", {"1000"}, {}, [](int pid) { kill(pid, SIGTERM); });
    ASSERT_TRUE(process);
    EXPECT_EQ(process->GetExitCode(), 143);
}

TEST_F(ProcessTest, ThrowingStartCallbackStillReapsTheChild) {
    int child = 0;
    const auto process = factory.CreateProcess("seq 1 100000", {}, [&](int pid) {
        child = pid;
        throw std::runtime_error("callback failed");
    });
    EXPECT_EQ(process, nullptr);
    ASSERT_GT(child, 0);
    // Reaped: the id no longer names a process of ours, not even a zombie.
    EXPECT_EQ(kill(child, 0), -1);
}

TEST_F(ProcessTest, RunsLeaveNoDescriptorsOpen) {
    factory.CreateProcess("/nonexistent/program", std::vector<std::string>{});  // the log connection stays open from here on
    const int before = OpenDescriptors();
    for (int i = 0; i < 10; ++i) factory.CreateProcess("true");
    factory.CreateProcess("/nonexistent/program", std::vector<std::string>{});
    EXPECT_EQ(OpenDescriptors(), before);
}

// A child gets its three standard streams, nothing else: neither the runner's own pipes, nor
// those of a run in progress on another thread, nor a descriptor that the daemon holds without
// close-on-exec (as a library's socket is while it connects).
TEST_F(ProcessTest, ChildrenInheritOnlyTheirStandardStreams) {
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    const std::set<std::string> expected{"0", "1", "2"};
    const auto listing = [&] {
        const auto process = factory.CreateProcess("ls /proc/$$/fd");
        const auto lines = process ? Lines(process->GetOutput()) : std::vector<std::string>{};
        return std::set<std::string>(lines.begin(), lines.end());
    };
    EXPECT_EQ(listing(), expected);

    std::set<std::string> duringOtherRun;
    std::thread other([&] { factory.CreateProcess("true", {}, [&](int) { duringOtherRun = listing(); }); });
    other.join();
    EXPECT_EQ(duringOtherRun, expected);
    close(inheritable);
}

// A descriptor handed to one child reaches that child alone, at its number: a child another thread
// starts meanwhile does not get it, and this process's stays close-on-exec.
TEST_F(ProcessTest, HandedDescriptorReachesThatChildAlone)
{
    const Support::TempFolder folder;
    const std::string file = folder / "handed";
    Support::WriteText(file, "");
    const Util::UniqueFd handed(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GT(handed.Get(), 2);
    const std::string number = std::to_string(handed.Get());
    std::string duringTheRun;
    Util::RunOptions options;
    options.inheritedDescriptor = handed.Get();
    options.onStart = [&](int) { duringTheRun = factory.CreateProcess("ls /proc/$$/fd")->GetOutput(); };
    const auto run =
        factory.CreateProcess("/bin/sh", {"-c", "readlink /proc/$$/fd/" + number + "; ls /proc/$$/fd"}, options);
    ASSERT_TRUE(run);
    const std::vector<std::string> lines = Lines(run->GetOutput());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), file);
    EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()), (std::set<std::string>{"0", "1", "2", number}));
    const std::vector<std::string> other = Lines(duringTheRun);
    EXPECT_EQ(std::set<std::string>(other.begin(), other.end()), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fcntl(handed.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// With its standard streams closed, the daemon's own descriptors take the numbers 0 to 2;
// the child must still get /dev/null and the one output pipe there.
TEST_F(ProcessTest, WorksWithClosedStandardStreams) {
    EXPECT_EXIT(
        {
            close(0);
            close(1);
            close(2);
            Util::ProcessFactory runner;
            const auto process = runner.CreateProcess("readlink /proc/$$/fd/0; echo err >&2");
            _exit(process && process->GetOutput() == "/dev/null\nerr\n" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The daemon ignores SIGPIPE and SIGHUP; its children must not inherit that, or a pipeline whose
// reader has gone keeps writing for ever. timeout ends such a pipeline after 60 s with status 124.
TEST_F(ProcessTest, ChildrenStartWithDefaultSignalsWhereTheDaemonIgnoresThem) {
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            Util::ProcessFactory runner;
            const auto pipeline = runner.CreateProcess("timeout 60 sh -c 'while :; do echo x; done | head -1'");
            const auto ignored = runner.CreateProcess("grep SigIgn /proc/self/status");
            const bool ok = pipeline && pipeline->GetOutput() == "x\n" && pipeline->GetExitCode() == 0 &&
                            ignored && ignored->GetOutput() == "SigIgn:\t0000000000000000\n";
            _exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// A long child started by another thread while this run's pipe is open must not hold that pipe:
// the short run ends while the long child still runs.
TEST_F(ProcessTest, ShortRunIsNotHeldByAnotherThreadsLongChild) {
    const Support::TempFolder directory;
    const std::string fifo = directory / "gate";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    Signal longStarted, shortDone;
    int longChild = 0;
    std::unique_ptr<Util::IProcess> longRun, shortRun;
    std::thread longThread;

    std::thread shortThread([&] {
        shortRun = factory.CreateProcess("echo short", {}, [&](int) {
            // This run's pipe is open now: start the long child from another thread meanwhile.
            longThread = std::thread([&] {
                longRun = factory.CreateProcess("/bin/cat", {fifo}, {}, [&](int pid) {
                    longChild = pid;
                    longStarted.Raise();
                });
            });
            longStarted.Wait();
        });
        shortDone.Raise();
    });

    const bool finished = shortDone.Wait();
    const bool longStillRunning = longChild > 0 && kill(longChild, 0) == 0;
    if (longChild > 0) std::ofstream(fifo) << "released\n";  // lets the long child end
    shortThread.join();
    longThread.join();

    EXPECT_TRUE(finished);
    EXPECT_TRUE(longStillRunning);
    ASSERT_TRUE(shortRun);
    EXPECT_EQ(shortRun->GetOutput(), "short\n");
    ASSERT_TRUE(longRun);
    EXPECT_EQ(longRun->GetOutput(), "released\n");
}

TEST_F(ProcessTest, FindExecutable) {
    const auto sh = factory.FindExecutable("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->front(), '/');
    EXPECT_EQ(fs::path(*sh).filename(), "sh");
    EXPECT_EQ(factory.FindExecutable("vexholm-no-such-program"), std::nullopt);
}

TEST_F(ProcessTest, FindExecutableRunsNothingButAPlainName) {
    const Support::TempFolder directory;
    const std::string marker = directory / "ran";
    for (const std::string& name : std::vector<std::string>{"sh; touch " + marker, "$(touch " + marker + ")", "-a", ""}) {
        EXPECT_EQ(factory.FindExecutable(name), std::nullopt) << name;
    }
    EXPECT_FALSE(fs::exists(marker));
}

// FindExecutable goes through the factory's own first overload, so a derived factory decides.
class ScriptedFactory : public Util::ProcessFactory {
public:
    using Util::ProcessFactory::CreateProcess;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& commandLine) noexcept override {
        commands.push_back(commandLine);
        return std::make_unique<Fake::Process>(exitCode, output);
    }
    std::vector<std::string> commands;
    int exitCode = 0;
    std::string output;
};

TEST(FindExecutableTest, AcceptsOnlyAnExistingPathFromWhich) {
    ScriptedFactory factory;
    factory.output = "/bin/sh\n";
    EXPECT_EQ(factory.FindExecutable("sh"), "/bin/sh");
    EXPECT_EQ(factory.commands, std::vector<std::string>{"/usr/bin/env which sh"});

    factory.output = "/nonexistent/sh\n";
    EXPECT_EQ(factory.FindExecutable("sh"), std::nullopt);
    factory.output = "";
    EXPECT_EQ(factory.FindExecutable("sh"), std::nullopt);
    factory.output = "/bin/sh\n";
    factory.exitCode = 1;
    EXPECT_EQ(factory.FindExecutable("sh"), std::nullopt);
}

// The options form: a group of its own, bounded output, a text on standard input, standard output alone.
TEST_F(ProcessTest, OptionsShapeTheRun) {
    struct Case {
        const char* script;
        std::optional<std::string> input;
        std::size_t limit;
        bool standardOutputOnly;
        std::string output;
        bool cut;
    };
    const std::string big(1000000, 'z');
    const Case cases[] = {
        {"printf a; printf b >&2; printf c", std::nullopt, SIZE_MAX, true, "ac", false},
        {"cat", std::string("hello\nworld"), SIZE_MAX, false, "hello\nworld", false},
        {"cat", std::string(), SIZE_MAX, false, "", false},
        {"wc -c", big, SIZE_MAX, false, "1000000\n", false},
        {"true", big, SIZE_MAX, false, "", false},  // never reads: the text is dropped, nothing blocks
        {"yes | head -c 3000000", std::nullopt, 6, false, "y\ny\ny\n", true},
        {"printf abc", std::nullopt, 3, false, "abc", false},
        {"printf abc", std::nullopt, 0, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Util::RunOptions options;
        options.input = c.input;
        options.outputLimit = c.limit;
        options.standardOutputOnly = c.standardOutputOnly;
        const auto process = factory.CreateProcess("/bin/sh", {"-c", c.script}, options);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->GetExitCode(), 0);
        EXPECT_EQ(process->GetOutput().size(), c.output.size());
        EXPECT_EQ(process->GetOutput(), c.output);
        EXPECT_EQ(process->OutputCut(), c.cut);
    }
}

TEST_F(ProcessTest, OwnGroupIsSignalledWholeOnlyWhileTheRunIsAlive) {
    const std::string sleep = "sleep " + Support::UniqueSleepSeconds();
    auto group = std::make_shared<Util::ProcessGroup>();
    EXPECT_FALSE(group->Signal(SIGTERM));
    Util::RunOptions options;
    options.group = group;
    int leader = 0;
    // The shell's background child holds the output open: only a signal to the group ends the run.
    std::thread stopper;
    options.onStart = [&](int pid) {
        leader = pid;
        EXPECT_TRUE(group->Alive());
        stopper = std::thread([group, sleep] {
            // A sleep runs: the shell has printed its group before it.
            while (!Support::CommandRuns(sleep))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(group->Signal(SIGTERM));
        });
    };
    const auto start = std::chrono::steady_clock::now();
    const auto process = factory.CreateProcess(
        "/bin/bash", {"-c", "cut -d' ' -f5 /proc/$$/stat; " + sleep + " & " + sleep + "; wait"}, options);
    stopper.join();
    ASSERT_TRUE(process);
    // The sleeps last 600 s: ending well within that means the signal ended them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(process->GetOutput(), std::to_string(leader) + "\n");
    EXPECT_EQ(process->GetExitCode(), 143);
    EXPECT_FALSE(group->Alive());
    EXPECT_FALSE(group->Signal(SIGTERM));
    EXPECT_FALSE(Support::CommandRuns(sleep));
}

using Support::SleepCount;

bool WaitForSleeps(const std::string& marker, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SleepCount(marker) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool WaitGone(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Support::CommandRuns("sleep " + marker)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A stop sends SIGTERM to the group and SIGKILL after the grace, or as soon as the leader has
// ended: neither a member that ignores SIGTERM nor one that escaped the group and holds the
// output keeps the run.
TEST_F(ProcessTest, AStopEndsTheRunWhateverItsMembersDo) {
    struct Case {
        const char* what;
        std::string script;
        int sleeps;
        int exitCode;
        bool escapes;  // a member left the group: it outlives the run
    };
    const std::string m = Support::UniqueSleepSeconds();
    const Case cases[] = {
        {"a leader that ignores SIGTERM", "trap '' TERM; echo up; sleep " + m, 1, 137, false},
        {"a background member that ignores SIGTERM and holds the output",
         "(trap '' TERM; sleep " + m + ") & echo up; sleep " + m, 2, 143, false},
        {"a member outside the group that holds the output", "setsid sleep " + m + " & echo up; sleep " + m, 2, 143,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto group = std::make_shared<Util::ProcessGroup>();
        Util::RunOptions options;
        options.group = group;
        options.stopGrace = std::chrono::milliseconds(500);
        std::unique_ptr<Util::IProcess> process;
        std::thread run([&] { process = factory.CreateProcess("/bin/bash", {"-c", c.script}, options); });
        const bool started = WaitForSleeps(m, c.sleeps);
        group->Stop();
        run.join();
        ASSERT_TRUE(started);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->GetExitCode(), c.exitCode);
        EXPECT_EQ(process->GetOutput(), "up\n");
        EXPECT_FALSE(group->Alive());
        if (c.escapes) {
            EXPECT_TRUE(Support::CommandRuns("sleep " + m));
            std::system(("pkill -KILL -f '[s]leep " + m + "'").c_str());
        }
        EXPECT_TRUE(WaitGone(m));
        EXPECT_EQ(Util::LiveGroups::Count(), 0u);
    }
}

TEST_F(ProcessTest, AStopBeforeTheStartKillsTheGroupAsItStarts) {
    auto group = std::make_shared<Util::ProcessGroup>();
    group->Stop();
    Util::RunOptions options;
    options.group = group;
    const std::string m = Support::UniqueSleepSeconds();
    const auto process = factory.CreateProcess("/bin/sh", {"-c", "sleep " + m}, options);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->GetExitCode(), 137);
    EXPECT_FALSE(Support::CommandRuns("sleep " + m));
}

// Past its time limit a run's whole group is killed, also what it started in the background.
TEST_F(ProcessTest, ATimeLimitKillsTheGroup) {
    const std::string m = Support::UniqueSleepSeconds();
    Util::RunOptions options;
    options.timeLimit = std::chrono::milliseconds(300);
    testing::internal::CaptureStderr();
    const auto process = factory.CreateProcess("/bin/sh", {"-c", "sleep " + m + " & sleep " + m}, options);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(process);
    EXPECT_EQ(process->GetExitCode(), 137);
    EXPECT_THAT(log, HasSubstr("Program /bin/sh ran past its time limit of 0 s and was killed"));
    EXPECT_TRUE(WaitGone(m));
    EXPECT_EQ(Util::LiveGroups::Count(), 0u);

    options.timeLimit = std::chrono::seconds(30);
    const auto quick = factory.CreateProcess("/bin/sh", {"-c", "echo quick"}, options);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->GetOutput(), "quick\n");
    EXPECT_EQ(quick->GetExitCode(), 0);
}

// With its output discarded a run ends with its child, whatever a member it left running holds.
TEST_F(ProcessTest, ADiscardedOutputEndsTheRunWithItsChild)
{
    const std::string m = Support::UniqueSleepSeconds();
    Util::RunOptions options;
    options.group = std::make_shared<Util::ProcessGroup>();
    options.discardOutput = true;
    const auto process =
        factory.CreateProcess("/bin/sh", {"-c", "echo out; echo err >&2; sleep " + m + " & exit 4"}, options);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->GetExitCode(), 4);
    EXPECT_EQ(process->GetOutput(), "");
    EXPECT_EQ(Util::LiveGroups::Count(), 0u);
    EXPECT_TRUE(Support::CommandRuns("sleep " + m)) << "what the run left is not ended";
    std::system(("pkill -KILL -f '[s]leep " + m + "'").c_str());
    EXPECT_TRUE(WaitGone(m));
}

// Past its bound a run is stopped as a stop request stops it: SIGTERM to the group, SIGKILL after
// the grace to what is left; a run that ends before its bound is not stopped. The bound counts
// from the return of onStart, which waits for the script to mark that its traps are set.
TEST_F(ProcessTest, AStopAfterTheBoundEndsTheWholeGroup)
{
    struct Case {
        const char* what;
        std::string script;
        int exitCode;
    };
    const Support::TempFolder folder;
    const std::string ready = folder / "ready";
    const std::string m = Support::UniqueSleepSeconds();
    const Case cases[] = {
        {"a group that ends on SIGTERM", "sleep " + m + " & touch " + ready + "; sleep " + m, 143},
        {"a leader and a member that ignore SIGTERM",
         "trap '' TERM; (trap '' TERM; sleep " + m + ") & touch " + ready + "; sleep " + m, 137},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(ready);
        auto group = std::make_shared<Util::ProcessGroup>();
        Util::RunOptions options;
        options.group = group;
        options.discardOutput = true;
        options.onStart = [&](int) { Support::WaitUntil([&] { return fs::exists(ready); }); };
        options.stopAfter = std::chrono::milliseconds(300);
        options.stopGrace = std::chrono::milliseconds(300);
        const auto process = factory.CreateProcess("/bin/bash", {"-c", c.script}, options);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->GetExitCode(), c.exitCode);
        EXPECT_TRUE(group->StopRequested());
        EXPECT_TRUE(WaitGone(m));
        EXPECT_EQ(Util::LiveGroups::Count(), 0u);
    }
    auto group = std::make_shared<Util::ProcessGroup>();
    Util::RunOptions options;
    options.group = group;
    options.stopAfter = std::chrono::seconds(30);
    const auto quick = factory.CreateProcess("/bin/sh", {"-c", "echo quick"}, options);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->GetOutput(), "quick\n");
    EXPECT_FALSE(group->StopRequested());
}

// A child stuck in a read that its file system never answers ignores even SIGKILL. Whether its
// time limit or a stop killed it, the run ends kKilledChildWait later all the same and leaves
// the child, listed among the left children and not the live groups, to be reaped once it has
// ended (here once the read is answered): its group is alive until then, and asking it reaps.
// In a child process with a FUSE file system of its own.
TEST_F(ProcessTest, AKilledChildThatDoesNotEndIsLeftAndReapedLater)
{
    const Support::ChildResult result = Support::RunInChild(Support::PrivateMounts, [] {
        Support::TempFolder dir;
        Support::FuseFiles files(dir.File("fuse"));
        if (const std::string error = files.Mount(); !error.empty())
            return "no FUSE here: " + error;
        Util::ProcessFactory factory;
        std::vector<pid_t> stuck;
        // Runs `cat silent` on a thread of its own, ended by `end`; "" once it was left. A failure
        // ends the file system, so that nothing waits on it any longer.
        const auto runStuck = [&](const std::function<void(Util::RunOptions&)>& limit,
                                  const std::function<void()>& end) -> std::string {
            std::atomic<pid_t> pid{0};
            Util::RunOptions options;
            options.onStart = [&](int child) { pid = child; };
            limit(options);
            auto run = std::async(std::launch::async,
                                  [&] { return factory.CreateProcess("/bin/cat", {files.Path("silent")}, options); });
            const auto fail = [&](const char* why) {
                files.Unmount();
                return std::string(why);
            };
            if (!Support::WaitUntil([&] { return files.HeldRequests() == stuck.size() + 1; }))
                return fail("the read never came");
            end();
            if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
                return fail("the run waits for its child");
            const std::unique_ptr<Util::IProcess> process = run.get();
            if (!process || process->GetExitCode() != 128 + SIGKILL)
                return "exit code " + std::to_string(process ? process->GetExitCode() : -1);
            if (Support::ProcessState(pid) != 'D')
                return std::string("the child is not stuck: ") + Support::ProcessState(pid);
            stuck.push_back(pid);
            return "";
        };
        auto group = std::make_shared<Util::ProcessGroup>();
        // The time limit leaves `cat` time to reach its read on a busy machine.
        const std::string errors[] = {
            runStuck([](Util::RunOptions& options) { options.timeLimit = std::chrono::seconds(10); }, [] {}),
            runStuck(
                [&](Util::RunOptions& options) {
                    options.group = group;
                    options.stopGrace = std::chrono::milliseconds(100);
                },
                [&] { group->Stop(); }),
        };
        for (const std::string& error : errors) {
            if (!error.empty())
                return error;
        }
        const auto counts = [] {
            return std::to_string(Util::LiveGroups::Count()) + " live, " +
                std::to_string(Util::LiveGroups::LeftCount()) + " left";
        };
        if (Util::LiveGroups::Count() != 0 || Util::LiveGroups::LeftCount() != 2)
            return "groups listed: " + counts();
        if (!group->Alive())
            return std::string("the left group is not alive");

        if (!files.Release())
            return std::string("no release");
        for (const pid_t pid : stuck) {
            if (!Support::WaitUntil([&] { return Support::ProcessState(pid) == 'Z'; }))
                return "not ended: " + std::to_string(pid);
        }
        // No other run starts: asking the group reaps every left child that has ended.
        if (group->Alive())
            return std::string("the ended group is alive");
        for (const pid_t pid : stuck) {
            if (Support::ProcessState(pid) != '?')
                return "not reaped: " + std::to_string(pid);
        }
        if (Util::LiveGroups::Count() != 0 || Util::LiveGroups::LeftCount() != 0)
            return "groups listed: " + counts();
        return std::string("ok");
    });
    if (result.status == Support::ChildResult::Unsupported || result.text.rfind("no FUSE here", 0) == 0)
        GTEST_SKIP() << result.text;
    EXPECT_EQ(result.status, Support::ChildResult::Done);
    EXPECT_EQ(result.text, "ok");
}

// More children stuck in the kernel than there are live groups keep no run from starting: they
// are listed among the left children alone. Ending every group signals them and waits for none of
// them, and once their reads are answered they are reaped. In a child process with a FUSE file
// system of its own.
TEST_F(ProcessTest, MoreStuckChildrenThanLiveGroupsKeepNoRunFromStarting)
{
#ifdef VEXHOLM_UNDER_EMULATOR
    GTEST_SKIP() << "68 forks at once from a program of 70 threads: under qemu-user one may hang in the emulator";
#endif
    const Support::ChildResult result = Support::RunInChild(Support::PrivateMounts, [] {
        Support::TempFolder dir;
        Support::FuseFiles files(dir.File("fuse"));
        if (const std::string error = files.Mount(); !error.empty())
            return "no FUSE here: " + error;
        // In two waves: no more than the live groups run at once.
        constexpr std::size_t kWave = Util::kMaxLiveGroups / 2 + 4;
        constexpr std::size_t kStuck = 2 * kWave;
        Util::ProcessFactory factory;
        std::vector<std::shared_ptr<Util::ProcessGroup>> groups;
        // A failure ends the file system, so that nothing waits on it any longer.
        const auto fail = [&](const std::string& why) {
            files.Unmount();
            return why;
        };
        for (std::size_t wave = 0; wave < 2; ++wave) {
            std::vector<std::future<std::unique_ptr<Util::IProcess>>> runs;
            for (std::size_t i = 0; i < kWave; ++i) {
                groups.push_back(std::make_shared<Util::ProcessGroup>());
                Util::RunOptions options;
                options.group = groups.back();
                options.stopGrace = std::chrono::milliseconds(100);
                runs.push_back(std::async(std::launch::async, [&factory, &files, options] {
                    return factory.CreateProcess("/bin/cat", {files.Path("silent")}, options);
                }));
            }
            if (!Support::WaitUntil([&] { return files.HeldRequests() == groups.size(); }))
                return fail("reads held: " + std::to_string(files.HeldRequests()));
            for (std::size_t i = wave * kWave; i < groups.size(); ++i)
                groups[i]->Stop();
            for (auto& run : runs) {
                if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
                    return fail("a run waits for its child");
                const std::unique_ptr<Util::IProcess> process = run.get();
                if (!process || process->GetExitCode() != 128 + SIGKILL)
                    return fail("exit code " + std::to_string(process ? process->GetExitCode() : -1));
            }
        }
        if (Util::LiveGroups::Count() != 0 || Util::LiveGroups::LeftCount() != kStuck)
            return fail("listed: " + std::to_string(Util::LiveGroups::Count()) + " live, " +
                        std::to_string(Util::LiveGroups::LeftCount()) + " left");

        Util::RunOptions options;
        options.group = std::make_shared<Util::ProcessGroup>();
        const std::unique_ptr<Util::IProcess> later = factory.CreateProcess("/bin/sh", {"-c", "echo ran"}, options);
        if (!later || later->GetOutput() != "ran\n")
            return fail("the later run did not run");

        // Killed before, the left children are not waited for however long the grace.
        auto ending = std::async(std::launch::async, [] { return Util::LiveGroups::EndAll(std::chrono::hours(1)); });
        if (ending.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return fail("ending every group waits for the left children");
        if (const std::size_t signalled = ending.get(); signalled != 0)
            return fail("live groups signalled: " + std::to_string(signalled));
        Util::LiveGroups::Reopen();

        if (!files.Release())
            return fail("no release");
        if (!Support::WaitUntil([] {
                Util::ReapLeftChildren();
                return Util::LiveGroups::LeftCount() == 0;
            }))
            return std::string("not reaped: ") + std::to_string(Util::LiveGroups::LeftCount());
        for (const auto& group : groups) {
            if (group->Alive())
                return std::string("a reaped group is alive");
        }
        return std::string("ok");
    });
    if (result.status == Support::ChildResult::Unsupported || result.text.rfind("no FUSE here", 0) == 0)
        GTEST_SKIP() << result.text;
    EXPECT_EQ(result.status, Support::ChildResult::Done);
    EXPECT_EQ(result.text, "ok");
}

// The bounds of the table: a left child moves out of the live groups while a left entry is free
// and keeps its live one once none is; only when no live entry is free either is a group refused,
// and the reason says so. The entries name a group of the test's own, which nothing here signals.
TEST_F(ProcessTest, LeftChildrenHaveEntriesOfTheirOwnWithinTheirBound)
{
    ASSERT_EQ(Util::LiveGroups::Count(), 0u);
    ASSERT_EQ(Util::LiveGroups::LeftCount(), 0u);
    const pid_t member = fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    setpgid(member, member);
    std::vector<int> entries;
    const auto releaseAll = Util::MakeScopeGuard([&] {
        for (const int entry : entries)
            Util::LiveGroups::Release(entry);
        kill(member, SIGKILL);
        waitpid(member, nullptr, 0);
    });
    for (std::size_t i = 0; i < Util::kMaxLeftChildren; ++i) {
        const int entry = Util::LiveGroups::Reserve();
        ASSERT_GE(entry, 0);
        Util::LiveGroups::Publish(entry, member);
        const int left = Util::LiveGroups::Leave(entry);
        ASSERT_NE(left, entry);
        entries.push_back(left);
    }
    EXPECT_EQ(Util::LiveGroups::Count(), 0u);
    EXPECT_EQ(Util::LiveGroups::LeftCount(), Util::kMaxLeftChildren);

    // No left entry free: it stays where it is.
    const int kept = Util::LiveGroups::Reserve();
    ASSERT_GE(kept, 0);
    Util::LiveGroups::Publish(kept, member);
    EXPECT_EQ(Util::LiveGroups::Leave(kept), kept);
    entries.push_back(kept);
    for (std::size_t i = 1; i < Util::kMaxLiveGroups; ++i) {
        const int entry = Util::LiveGroups::Reserve();
        ASSERT_GE(entry, 0);
        entries.push_back(entry);
    }
    EXPECT_EQ(Util::LiveGroups::Count(), Util::kMaxLiveGroups);
    EXPECT_EQ(Util::LiveGroups::Reserve(), -1);
    EXPECT_EQ(Util::LiveGroups::RefusalReason(),
              "all 128 are in use, 1 of them by killed children stuck in the kernel");
    auto group = std::make_shared<Util::ProcessGroup>();
    EXPECT_FALSE(group->Reserve());
    Util::RunOptions options;
    options.group = group;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Util::ProcessFactory().CreateProcess("/bin/true", {}, options), nullptr);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_THAT(refused,
                HasSubstr("No process group may start (all 128 are in use, 1 of them by killed children "
                          "stuck in the kernel): /bin/true was not started"));
    EXPECT_THAT(refused, Not(HasSubstr("Error while running program")));

    // One freed left entry makes room again.
    Util::LiveGroups::Release(entries.front());
    entries.erase(entries.begin());
    const int moved = Util::LiveGroups::Leave(kept);
    EXPECT_NE(moved, kept);
    std::replace(entries.begin(), entries.end(), kept, moved);
    EXPECT_EQ(Util::LiveGroups::Count(), Util::kMaxLiveGroups - 1);
    EXPECT_EQ(Util::LiveGroups::LeftCount(), Util::kMaxLeftChildren);
    EXPECT_EQ(Util::LiveGroups::RefusalReason(), "all 128 are in use");
}

// A child left while every left entry is taken keeps its live entry and says so; its group is
// alive until the child has ended, and asking it then reaps the child, also when no run starts.
TEST_F(ProcessTest, AChildLeftWithoutRoomKeepsItsLiveEntryUntilItEnds)
{
    ASSERT_EQ(Util::LiveGroups::LeftCount(), 0u);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    setpgid(holder, holder);
    std::vector<int> taken;
    const auto releaseAll = Util::MakeScopeGuard([&] {
        for (const int entry : taken)
            Util::LiveGroups::Release(entry);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    });
    for (std::size_t i = 0; i < Util::kMaxLeftChildren; ++i) {
        const int entry = Util::LiveGroups::Reserve();
        ASSERT_GE(entry, 0);
        Util::LiveGroups::Publish(entry, holder);
        taken.push_back(Util::LiveGroups::Leave(entry));
    }

    auto group = std::make_shared<Util::ProcessGroup>();
    ASSERT_TRUE(group->Reserve());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    setpgid(child, child);
    group->Attach(child);
    testing::internal::CaptureStderr();
    Util::LeaveKilledChild(child, group, "stand-in");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Program stand-in did not end within 2000 ms of its SIGKILL; left to be reaped later"));
    EXPECT_THAT(
        log,
        HasSubstr("No room among the 256 left children: program stand-in keeps its live process group until it ends"));
    EXPECT_EQ(Util::LiveGroups::Count(), 1u);
    EXPECT_TRUE(group->Alive());

    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_TRUE(Support::WaitUntil([&] { return !group->Alive(); }));
    EXPECT_EQ(Support::ProcessState(child), '?');
    EXPECT_EQ(Util::LiveGroups::Count(), 0u);
}

// The daemon's way out: every listed group gets SIGTERM, the grace, SIGKILL; a member that
// ignores SIGTERM dies with its group even when the leader ended first and gave up the output. A
// tool run through the plain forms leads a listed group of its own too (the last script).
TEST_F(ProcessTest, EndingAllLiveGroupsLeavesNothingAndStartsNothingMore) {
    const std::string m = Support::UniqueSleepSeconds();
    const std::vector<std::string> scripts = {
        "sleep " + m,
        "trap '' TERM; sleep " + m,
        "(trap '' TERM; exec >/dev/null 2>&1; sleep " + m + ") & sleep " + m,
        "exec sleep " + m,
    };
    std::vector<std::unique_ptr<Util::IProcess>> processes(scripts.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        runs.emplace_back([&, i] {
            if (i + 1 == scripts.size()) {
                processes[i] = factory.CreateProcess(scripts[i]);
                return;
            }
            Util::RunOptions options;
            options.group = std::make_shared<Util::ProcessGroup>();
            processes[i] = factory.CreateProcess("/bin/bash", {"-c", scripts[i]}, options);
        });
    }
    const bool started = WaitForSleeps(m, 5);
    EXPECT_EQ(Util::LiveGroups::Count(), scripts.size());
    EXPECT_TRUE(started);

    EXPECT_EQ(Util::LiveGroups::EndAll(std::chrono::milliseconds(500)), scripts.size());
    for (std::thread& run : runs) run.join();
    for (const auto& process : processes) {
        ASSERT_TRUE(process);
        EXPECT_NE(process->GetExitCode(), 0);
    }
    EXPECT_TRUE(WaitGone(m));
    EXPECT_EQ(Util::LiveGroups::Count(), 0u);

    // Nothing with a group of its own starts once the groups were ended, but for a tool run
    // through the plain forms, bounded without a group (the way out still asks `runlevel`).
    // The refusal is logged as such, not as a failure of the program.
    Util::RunOptions options;
    options.timeLimit = std::chrono::seconds(30);
    testing::internal::CaptureStderr();
    EXPECT_EQ(factory.CreateProcess("/bin/true", {}, options), nullptr);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_THAT(refused, HasSubstr("No process group may start (the daemon is ending): /bin/true was not started"));
    EXPECT_THAT(refused, Not(HasSubstr("Error while running program")));
    const std::unique_ptr<Util::IProcess> tool = factory.CreateProcess("echo still");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->GetOutput(), "still\n");
    Util::LiveGroups::Reopen();
    EXPECT_NE(factory.CreateProcess("/bin/true", {}, options), nullptr);
}

// The daemon's stop spares the run that carries a result: it ends the other groups and waits for
// those alone, while that run goes on until its own stop event (the grace's end) ends it. A way
// out that spares nothing ends it with the rest.
TEST_F(ProcessTest, AStopThatSparesResultsLeavesTheirRunsToTheirStopEvent)
{
    for (const bool spare : {true, false}) {
        SCOPED_TRACE(spare ? "sparing" : "sparing nothing");
        const std::string carried = Support::UniqueSleepSeconds();
        const std::string plain = Support::UniqueSleepSeconds();
        const Util::UniqueFd graceEnd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        ASSERT_GE(graceEnd.Get(), 0);
        std::unique_ptr<Util::IProcess> carrying;
        std::unique_ptr<Util::IProcess> other;
        std::thread carryingRun([&] {
            Util::RunOptions options;
            options.stopEvent = graceEnd.Get();
            options.carriesResult = true;
            carrying = factory.CreateProcess("/bin/sh", {"-c", "sleep " + carried}, options);
        });
        std::thread otherRun([&] {
            Util::RunOptions options;
            options.group = std::make_shared<Util::ProcessGroup>();
            other = factory.CreateProcess("/bin/sh", {"-c", "sleep " + plain}, options);
        });
        const bool started = WaitForSleeps(carried, 1) && WaitForSleeps(plain, 1);
        EXPECT_TRUE(started);

        EXPECT_EQ(Util::LiveGroups::EndAll(std::chrono::seconds(30), spare), spare ? 1u : 2u);
        otherRun.join();
        EXPECT_TRUE(WaitGone(plain));
        // Asked for before the stop, a collection that carries a result may still start its tool
        // while the stop spares those; nothing else starts.
        {
            Util::RunOptions options;
            options.stopEvent = graceEnd.Get();
            options.carriesResult = true;
            const std::unique_ptr<Util::IProcess> late = factory.CreateProcess("/bin/sh", {"-c", "echo late"}, options);
            EXPECT_EQ(late != nullptr && late->Succeeded(), spare);
            options.carriesResult = false;
            EXPECT_EQ(factory.CreateProcess("/bin/sh", {"-c", "echo plain"}, options), nullptr);
        }
        if (spare) {
            EXPECT_EQ(SleepCount(carried), 1);
            const std::uint64_t one = 1;
            ASSERT_EQ(::write(graceEnd.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        }
        carryingRun.join();
        EXPECT_TRUE(WaitGone(carried));
        ASSERT_TRUE(carrying);
        EXPECT_NE(carrying->GetExitCode(), 0);
        EXPECT_EQ(Util::LiveGroups::Count(), 0u);
        Util::LiveGroups::Reopen();
    }
}

// A leader of its own session, as a terminal's shell: with job control each job leads a group of
// its own in the session, out of reach of a signal to the leader's group alone. Whether its
// group is signalled or every live group ended, the jobs get SIGTERM, then SIGKILL; what moved
// into a session of its own is beyond reach.
TEST_F(ProcessTest, ASessionLeadersGroupReachesTheJobsOfItsSession)
{
    const std::string m = Support::UniqueSleepSeconds();
    const std::string escaped = Support::UniqueSleepSeconds();
    const std::string script = "set -m; sleep " + m + " & (trap '' TERM; sleep " + m + ") & setsid sleep " + escaped +
        " & trap '' TERM; sleep " + m + "; wait";
    for (const bool endAll : {false, true}) {
        SCOPED_TRACE(endAll ? "every live group ended" : "the group signalled");
        auto group = std::make_shared<Util::ProcessGroup>();
        ASSERT_TRUE(group->Reserve());
        const pid_t leader = fork();
        ASSERT_GE(leader, 0);
        if (leader == 0) {
            setsid();
            execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
            _exit(127);
        }
        const bool started = WaitForSleeps(m, 3) && WaitForSleeps(escaped, 1);
        group->AttachSession(leader);
        ASSERT_TRUE(started);
        EXPECT_EQ(Util::LiveGroups::Count(), 1u);

        if (endAll) {
            EXPECT_EQ(Util::LiveGroups::EndAll(std::chrono::milliseconds(300)), 1u);
        } else {
            EXPECT_TRUE(group->Signal(SIGTERM));
            // The job without a trap ends; the leader and the job that ignore SIGTERM stay.
            Support::WaitUntil([&] { return SleepCount(m) == 2; });
            EXPECT_EQ(SleepCount(m), 2);
            EXPECT_TRUE(group->Signal(SIGKILL));
        }
        EXPECT_TRUE(WaitGone(m));
        group->Detach();
        int status = 0;
        EXPECT_EQ(waitpid(leader, &status, 0), leader);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(SleepCount(escaped), 1);
        std::system(("pkill -KILL -f '[s]leep " + escaped + "'").c_str());
        EXPECT_TRUE(WaitGone(escaped));
        Util::LiveGroups::Reopen();
    }
}

// A process handle reaches that process only: once it has ended its handle signals nothing.
TEST(ProcessHandle, SignalsTheProcessNotItsId) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    const Util::UniqueFd handle = Util::OpenProcessHandle(child);
    ASSERT_GE(handle.Get(), 0);
    EXPECT_FALSE(Util::WaitForProcessEnd(handle.Get(), std::chrono::milliseconds(50)));
    EXPECT_TRUE(Util::SignalProcessHandle(handle.Get(), SIGTERM));
    EXPECT_TRUE(Util::WaitForProcessEnd(handle.Get(), std::chrono::seconds(30)));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(Util::SignalProcessHandle(handle.Get(), SIGKILL));
}

}  // namespace
