// The scan for the other process groups of sessions: however many sessions a call names, one pass
// over /proc finds their members; a killed member that does not end makes no further pass.
#include "platform/session_signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/scope_guard.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

// A leader of a session of its own with a job that leads a group of its own in that session and
// a sibling in the leader's group; all wait until they are killed.
struct SessionFixture {
    pid_t leader = -1;
    pid_t job = -1;
    pid_t sibling = -1;
};

// Forks the session; the job runs `jobProgram` with its argument when one is given. Child side:
// async-signal-safe calls only.
SessionFixture StartSession(const char* jobProgram = nullptr, const char* jobArgument = nullptr)
{
    SessionFixture session;
    int ends[2];
    if (pipe(ends) != 0)
        return session;
    session.leader = fork();
    if (session.leader == 0) {
        close(ends[0]);
        setsid();
        pid_t members[2] = {fork(), -1};
        if (members[0] == 0) {
            setpgid(0, 0);
            if (jobProgram)
                execl(jobProgram, jobProgram, jobArgument, static_cast<char*>(nullptr));
            pause();
            _exit(0);
        }
        setpgid(members[0], members[0]);
        members[1] = fork();
        if (members[1] == 0) {
            pause();
            _exit(0);
        }
        (void)!write(ends[1], members, sizeof members);
        for (;;)
            pause();
    }
    close(ends[1]);
    pid_t members[2] = {-1, -1};
    if (session.leader > 0 && read(ends[0], members, sizeof members) == sizeof members) {
        session.job = members[0];
        session.sibling = members[1];
    }
    close(ends[0]);
    return session;
}

// Kills the whole session and reaps its leader.
void EndSession(const SessionFixture& session)
{
    if (session.leader <= 0)
        return;
    Util::SignalSessionGroups(session.leader, SIGKILL);
    kill(-session.leader, SIGKILL);
    waitpid(session.leader, nullptr, 0);
}

bool Ended(pid_t pid)
{
    const char state = Support::ProcessState(pid);
    return state == 'Z' || state == '?';
}

// 32 sessions, each with a job outside its leader's group: one pass signals every job and nothing
// of the leaders' own groups; a SIGKILL that finds nothing left to kill makes no second pass.
TEST(SessionScan, ManySessionsInOnePass)
{
    constexpr std::size_t kSessions = 32;
    std::vector<SessionFixture> sessions;
    const auto endAll = Util::MakeScopeGuard([&] {
        for (const SessionFixture& session : sessions)
            EndSession(session);
    });
    std::vector<Util::SessionSignal> terms;
    for (std::size_t i = 0; i < kSessions; ++i) {
        sessions.push_back(StartSession());
        ASSERT_GT(sessions.back().job, 0);
        terms.push_back({sessions.back().leader, SIGTERM});
    }

    const Util::SessionScan scan = Util::SignalSessions(terms.data(), terms.size());
    EXPECT_EQ(scan.passes, 1u);
    EXPECT_EQ(scan.signalled, kSessions);
    for (const SessionFixture& session : sessions) {
        EXPECT_TRUE(Support::WaitUntil([&] { return Ended(session.job); })) << session.job;
        EXPECT_FALSE(Ended(session.leader));
        EXPECT_FALSE(Ended(session.sibling));
    }

    std::vector<Util::SessionSignal> kills = terms;
    for (Util::SessionSignal& kill : kills)
        kill.signal = SIGKILL;
    const Util::SessionScan again = Util::SignalSessions(kills.data(), kills.size());
    EXPECT_EQ(again.passes, 1u);
    EXPECT_EQ(again.signalled, 0u);
}

// A job killed while it reads a file that never answers stays in the kernel: the call kills it in
// one pass and looks once more for what was forked meanwhile, not again and again until its time
// limit. In a child process with a FUSE file system of its own.
TEST(SessionScan, AKilledMemberThatDoesNotEndMakesNoFurtherPass)
{
    const Support::ChildResult result = Support::RunInChild(Support::PrivateMounts, [] {
        Support::TempFolder dir;
        Support::FuseFiles files(dir.File("fuse"));
        if (const std::string error = files.Mount(); !error.empty())
            return "no FUSE here: " + error;
        const std::string silent = files.Path("silent");
        const SessionFixture session = StartSession("/bin/cat", silent.c_str());
        const auto end = Util::MakeScopeGuard([&] {
            files.Unmount();
            EndSession(session);
        });
        if (session.job <= 0)
            return std::string("no session");
        if (!Support::WaitUntil([&] { return files.UnansweredReads() == 1; }))
            return std::string("the read never came");

        const Util::SessionSignal kill{session.leader, SIGKILL};
        const Util::SessionScan scan = Util::SignalSessions(&kill, 1);
        if (scan.signalled != 1 || scan.passes != 2)
            return "signalled " + std::to_string(scan.signalled) + " in " + std::to_string(scan.passes) + " passes";
        if (Support::ProcessState(session.job) != 'D')
            return std::string("the job is not stuck: ") + Support::ProcessState(session.job);
        if (Ended(session.sibling))
            return std::string("the leader's group was signalled");
        return std::string("ok");
    });
    if (result.status == Support::ChildResult::Unsupported || result.text.rfind("no FUSE here", 0) == 0)
        GTEST_SKIP() << result.text;
    EXPECT_EQ(result.status, Support::ChildResult::Done);
    EXPECT_EQ(result.text, "ok");
}

}  // namespace
