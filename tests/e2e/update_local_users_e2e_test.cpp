// What a local user, and another program of root's, can do to an update end to end: the instance
// lock and the agent database are root's alone (0600), so that a user of uid 1234 without
// privileges can neither hold the lock nor open the database, and a root program that holds the
// database for a while only delays the agent's writes, or leaves the updater's result for the next
// start. A user who opened the files an older build left readable and locks them through those
// descriptors keeps the agent neither down nor from updating. AutoUpdate on, the real updater, the
// agent installed into the namespace.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "auto_update_test.h"
#include "daemon_run.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/locking_process.h"
#include "support/open_hold.h"
#include "support/sandbox.h"

namespace {

using E2e::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kUsersVersion[] = "2024041802";
constexpr char kUsersPayload[] = "/etc/vexholm-e2e-users/payload";
constexpr char kUserUpdaterRuns[] = "info vexholm-update: Started Vexholm Updater";
// Runs the rest of a command line as the user of uid 1234, without any group or privilege.
constexpr char kAsUser[] = "setpriv --reuid=1234 --regid=1234 --clear-groups";

class UpdateLocalUsers : public E2e::AutoUpdateTest {
protected:
    // The package, offered at every check; the line of the agent the updater started that passes
    // it over as installed.
    std::string OfferPackage(const std::string& files = "")
    {
        md5 = Package("good", kUsersPayload);
        run.SetScript("{" + (files.empty() ? Served({"good"}) : files) + R"(, "update": )" +
                      Offer(kUsersVersion, "good", md5) + "}");
        return std::string("warning vexholm: Skipping the update to version ") + kUsersVersion + " (MD5 " + md5 +
            "): it was installed at ";
    }

    // The package installed once, and the agent the updater started registering on.
    void ExpectInstalledOnce(const std::string& skipped)
    {
        ASSERT_TRUE(WaitUntil([&] { return LinesStarting(skipped) == 1; }, 150s)) << Syslog();
        EXPECT_TRUE(RegistersOn());
        EXPECT_EQ(Downloads(), (std::vector<std::string>{"/good.tar.gz"}));
        EXPECT_EQ(LinesStarting(kUserUpdaterRuns), 1u);
        EXPECT_EQ("good\n", E2e::ReadFile(run.NamespacePath(kUsersPayload)));
    }

    // The package installed once beside a user's program (see UserLocks) that said `said`: no file
    // of the agent's failed to be replaced nor did the update fail, the database is root's alone, and
    // `gone`, what its older file had beside it, is not beside it now.
    void ExpectInstalledBesideTheUser(const std::string& skipped, const std::string& user, const std::string& said,
                                      const std::string& gone)
    {
        ExpectInstalledOnce(skipped);
        EXPECT_EQ(E2e::ReadFile(user), said);
        EXPECT_EQ(LinesStarting("warning vexholm: Failed to replace"), 0u);
        EXPECT_EQ(LinesStarting("err vexholm: The update to version"), 0u);
        EXPECT_EQ(OwnerAndMode("/etc/vexholm/agent.db"), std::make_pair(uid_t(0), mode_t(0600)));
        EXPECT_FALSE(fs::exists(run.NamespacePath(gone)));
    }

    // Owner and mode of a file in the namespace.
    std::pair<uid_t, mode_t> OwnerAndMode(const std::string& path) const
    {
        const struct stat status = Support::StatOf(run.NamespacePath(path));
        return {status.st_uid, status.st_mode & 07777};
    }

    std::string md5;
};

// A user's program (Debian's python3, on standard input, its arguments after "-") that opens the files an
// older build left readable ("KIND:PATH"), says "opened", waits until the file of the first
// argument is private (now: at once), then takes its locks one by one, saying "KIND held" after
// each, and holds them until it is killed: "db" a read lock on SQLite's lock bytes, "shm" a read
// lock on the write-ahead log's lock bytes in its shared memory (which keeps any other connection
// from recovering the log), "flock" the flock (waited for), "open" none.
constexpr char kUserLocks[] = R"(import fcntl, os, sys, time
wait, specs = sys.argv[1], sys.argv[2:]
files = [(kind, os.open(path, os.O_RDONLY)) for kind, path in (spec.split(':', 1) for spec in specs)]
print('opened', flush=True)
while wait != 'now' and os.stat(wait).st_mode & 0o077:
    time.sleep(0.05)
for kind, fd in files:
    if kind == 'db':
        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 510, 0x40000002)
    elif kind == 'shm':
        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 8, 120)
    elif kind == 'flock':
        fcntl.flock(fd, fcntl.LOCK_EX)
    print(kind, 'held', flush=True)
time.sleep(600)
)";

// The setup lines that start the user's program in the background, its output in `output`, and wait
// until it has opened the files. The setup's descriptor 3 (a writer's input) stays the setup's.
std::string UserLocks(const std::string& output, const std::string& arguments)
{
    return std::string(kAsUser) + " /usr/bin/python3 - " + arguments + " 3>&- > " + output + " 2>&1 <<'PY' &\n" +
        kUserLocks + "PY\nfor i in $(seq 3000); do grep -q opened " + output + " && break; sleep 0.1; done\n";
}

// The setup lines that start root's sqlite3 on the agent database in the background (its process
// id in $writing, its output in `output`), give it `statements` through the setup's descriptor 3,
// which stays open, and wait until it printed `printed` (a ".print" among the statements).
std::string RootWriter(const std::string& output, const std::string& statements, const std::string& printed)
{
    return "mkfifo " + output + ".in\nsqlite3 -batch /etc/vexholm/agent.db < " + output + ".in > " + output +
        " 2>&1 &\nwriting=$!\nexec 3> " + output + ".in\nprintf \"" + statements +
        "\" >&3\nfor i in $(seq 3000); do grep -q " + printed + " " + output + " && break; sleep 0.1; done\n";
}

// A write transaction on the agent database, held by root's sqlite3 inside the namespace (SQLite
// resolves links in a path: the namespace's file is reached from inside it) until it is released.
class HeldDatabase {
public:
    explicit HeldDatabase(E2e::DaemonRun& run) : run_(run) {}
    ~HeldDatabase() { Release(); }
    HeldDatabase(const HeldDatabase&) = delete;
    HeldDatabase& operator=(const HeldDatabase&) = delete;

    // Empty once the transaction is held; else what sqlite3 printed.
    std::string Start()
    {
        const std::string input = run_.Work() + "/sql-in";
        const std::string output = run_.Work() + "/sql-out";
        if (::mkfifo(input.c_str(), 0600) != 0)
            return "mkfifo";
        run_.RunInside({"sh", "-c",
                        "sqlite3 -batch /etc/vexholm/agent.db < " + Support::ShellQuoted(input) + " > " +
                            Support::ShellQuoted(output) + " 2>&1 &"});
        if (!WaitUntil([&] { return (input_ = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
            return "sqlite3 did not start";
        const std::string script = "BEGIN EXCLUSIVE;\n.print held\n";
        if (::write(input_, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
            return "write";
        WaitUntil([&] { return E2e::ReadFile(output).find("held\n") != std::string::npos; });
        const std::string printed = E2e::ReadFile(output);
        return printed == "held\n" ? std::string() : printed;
    }

    // sqlite3 ends at the end of its input, and the transaction with it.
    void Release()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

private:
    E2e::DaemonRun& run_;
    int input_ = -1;
};

// The agent's process of the namespace's mount namespace, by its name; 0 when none runs.
pid_t NamespaceDaemon(const E2e::DaemonRun& run)
{
    std::error_code error;
    const fs::path ours = fs::read_symlink(fs::path(run.NamespacePath("")).parent_path() / "ns/mnt", error);
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string comm = E2e::ReadFile(entry.path() / "comm");
        if (comm != "vexholm\n" || fs::read_symlink(entry.path() / "ns/mnt", error) != ours)
            continue;
        return std::stoi(name);
    }
    return 0;
}

// A user who opened the lock file while an older build left it readable, locks it through that
// descriptor once the agent runs, and keeps trying to take the lock by its name all along: the
// daemon makes the file root's alone with the same identifier, the update installs, and the agent
// the updater started registers. The user's lock is on the old file, which no agent looks at; the
// user never gets the lock, and opened anew, the file refuses the user.
TEST_F(UpdateLocalUsers, UserWaitingOnTheLockFileCannotStopAnUpdate)
{
    const std::string skipped = OfferPackage();
    const std::string identifier = "E2E-USERS-0000-0000";
    run.SeedVarFile("vexholm.id", "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::string held = run.Work() + "/user-held";
    const std::string waits = run.Work() + "/user-waits";
    const std::string untilPrivate = "until [ \"$(stat -c %a /var/vexholm/vexholm.id)\" = 600 ]; do sleep 0.1; done";
    E2e::WriteFile(run.Work() + "/setup",
                   "chmod 0644 /var/vexholm/vexholm.id\n" + std::string(kAsUser) +
                       " sh -c 'exec 9</var/vexholm/vexholm.id && echo opened && " + untilPrivate +
                       " && flock 9 && echo held && exec sleep 600' > " + held + " 2>&1 &\n" +
                       "for i in $(seq 3000); do grep -q opened " + held + " && break; sleep 0.1; done\n" + kAsUser +
                       " sh -c '" + untilPrivate +
                       "; while :; do flock -w 1 /var/vexholm/vexholm.id echo got; sleep 0.1; done' > " + waits +
                       " 2>&1 &\n");
    StartInstalled();

    ExpectInstalledOnce(skipped);
    EXPECT_TRUE(WaitUntil([&] { return E2e::ReadFile(held) == "opened\nheld\n"; })) << E2e::ReadFile(held);
    const std::string tries = E2e::ReadFile(waits);
    EXPECT_EQ(tries.find("got"), std::string::npos) << tries;
    EXPECT_NE(tries.find("Permission denied"), std::string::npos) << tries;
    EXPECT_EQ(OwnerAndMode("/var/vexholm/vexholm.id"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_EQ(E2e::ReadFile(run.NamespacePath("/var/vexholm/vexholm.id")),
              "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::vector<ServiceTest::RecordedRequest> registrations = run.RequestsFor("RegisterOnline");
    ASSERT_FALSE(registrations.empty());
    EXPECT_EQ(registrations.back().Value("computerIdentifier"), identifier);
    EXPECT_EQ(LinesStarting("err vexholm: Error acquiring unique lock"), 0u);
}

// The agent database of an older build, readable by everyone, is root's alone from the start on: the
// user cannot open it to hold a read. A root program that holds a write on it while the agent keeps
// its hand-over (the download held until then) only delays that write, and the update installs.
TEST_F(UpdateLocalUsers, UserCannotOpenTheDatabaseAndARootWriterOnlyDelaysTheUpdate)
{
    const std::string gate = run.Work() + "/gate";
    const std::string skipped = OfferPackage(R"("intervals": {"min": 1, "max": 2}, "files": {"/good.tar.gz": {"file": ")" +
                                             run.Work() + R"(/good.tar.gz", "gate": ")" + gate + R"("}})");
    E2e::WriteFile(run.Work() + "/setup",
                   "sqlite3 /etc/vexholm/agent.db 'CREATE TABLE settings (name TEXT, value TEXT)'\n"
                   "chmod 0644 /etc/vexholm/agent.db\n");
    StartInstalled();
    ASSERT_TRUE(WaitUntil([&] { return Downloads().size() == 1; }, 120s)) << Syslog();

    EXPECT_EQ(OwnerAndMode("/etc/vexholm/agent.db"), std::make_pair(uid_t(0), mode_t(0600)));
    const std::string read = std::string(kAsUser) +
        " sqlite3 /etc/vexholm/agent.db 'BEGIN; SELECT count(*) FROM settings;' > " + run.Work() + "/user-read 2>&1";
    EXPECT_NE(0, run.RunInside({"sh", "-c", read}));
    EXPECT_NE(E2e::ReadFile(run.Work() + "/user-read").find("unable to open database file"), std::string::npos)
        << E2e::ReadFile(run.Work() + "/user-read");

    HeldDatabase writer(run);
    ASSERT_EQ(writer.Start(), "");
    E2e::WriteFile(gate, "");
    ASSERT_TRUE(run.WaitLogged("debug vexholm: Updated updater")) << Syslog();
    writer.Release();

    ExpectInstalledOnce(skipped);
    EXPECT_EQ(LinesStarting("err vexholm: The update to version"), 0u);
    EXPECT_EQ(LinesStarting("err vexholm: The outcome of the update"), 0u);
    EXPECT_EQ(OwnerAndMode("/etc/vexholm/agent.db"), std::make_pair(uid_t(0), mode_t(0600)));
}

// The agent the updater starts after an install finds the database held by a root program past its
// wait: the updater's result stays for the next start, which records the package as installed once
// the database is free, removes the result and passes the package over. The copy is held meanwhile
// at the open of the staged payload, the old agent ended and the lock the updater's.
TEST_F(UpdateLocalUsers, BusyDatabaseAtTheStartAfterAnInstallKeepsTheResultUntilItIsStored)
{
    const std::string skipped = OfferPackage();
    const std::string go = run.Work() + "/go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    StartInstalled(1, "read line < " + Support::ShellQuoted(go));
    run.CommandPid();
    Support::OpenHold hold(run.NamespacePath("/var/vexholm"), std::string("/update") + kUsersPayload, "vexholm-update");
    if (const std::string error = hold.Start(); !error.empty())
        GTEST_SKIP() << error;
    int starter = -1;
    ASSERT_TRUE(WaitUntil([&] { return (starter = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    EXPECT_EQ(::write(starter, "go\n", 3), 3);
    ::close(starter);
    ASSERT_NE(hold.WaitHeld(120s), 0) << Syslog();

    HeldDatabase writer(run);
    ASSERT_EQ(writer.Start(), "");
    hold.Release();
    const std::string kept = "err vexholm: The updater's result 0 is kept for the next start: the agent database "
                             "cannot be read: database is locked";
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(kept) == 1; }, 120s)) << Syslog();
    EXPECT_EQ(E2e::ReadFile(run.NamespacePath("/var/vexholm/update-result")), "0\n");
    const std::string notKept = std::string("err vexholm: The update to version ") + kUsersVersion + " (MD5 " + md5 +
        ") is not installed: the agent database cannot keep its outcome: database is locked";
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(notKept) == 1; }, 120s)) << Syslog();
    writer.Release();

    // The next start.
    const pid_t daemon = NamespaceDaemon(run);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(0, ::kill(daemon, SIGINT));
    ASSERT_TRUE(WaitUntil([&] { return NamespaceDaemon(run) == 0; })) << Syslog();
    EXPECT_EQ(0, run.RunInside({"/usr/sbin/vexholm"}));
    ExpectInstalledOnce(skipped);
    EXPECT_FALSE(fs::exists(run.NamespacePath("/var/vexholm/update-result")));
    EXPECT_EQ(LinesStarting(kept), 1u);
}

// An upgrade from a build that left the lock file and the agent database readable by everyone, with
// a user who opened the database then and holds a read on it all along: the agent works on private
// copies, so the install is recorded, and the next package offered is installed as well.
TEST_F(UpdateLocalUsers, UserReadingTheOlderDatabaseKeepsNoUpdateFromBeingRecorded)
{
    const std::string first = Package("good", kUsersPayload);
    const std::string later = Package("later", kUsersPayload);
    run.SetScript("{" + Served({"good", "later"}) + R"(, "update": )" + Offer(kUsersVersion, "good", first) + "}");
    const std::string identifier = "E2E-USERS-0000-0001";
    run.SeedVarFile("vexholm.id", "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::string reads = run.Work() + "/user-reads";
    E2e::WriteFile(run.Work() + "/setup",
                   "sqlite3 /etc/vexholm/agent.db 'CREATE TABLE settings (name TEXT, value TEXT)'\n"
                   "chmod 0644 /etc/vexholm/agent.db /var/vexholm/vexholm.id\n" +
                       std::string(kAsUser) +
                       " sh -c '(echo \"BEGIN; SELECT count(*) FROM settings;\"; echo .print held; exec sleep 600) | "
                       "sqlite3 -batch /etc/vexholm/agent.db' > " +
                       reads + " 2>&1 &\n" + "for i in $(seq 3000); do grep -q held " + reads +
                       " && break; sleep 0.1; done\n");
    StartInstalled();

    const auto installed = [&](const std::string& version, const std::string& md5) {
        return "warning vexholm: Skipping the update to version " + version + " (MD5 " + md5 +
            "): it was installed at ";
    };
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(installed(kUsersVersion, first)) == 1; }, 150s)) << Syslog();
    EXPECT_EQ(E2e::ReadFile(reads), "0\nheld\n");
    run.SetScript("{" + Served({"good", "later"}) + R"(, "commands": [{"Command": "CHECK_FOR_UPDATES"}], "update": )" +
                  Offer("2024041803", "later", later) + "}");
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(installed("2024041803", later)) == 1; }, 150s)) << Syslog();
    EXPECT_TRUE(RegistersOn());
    EXPECT_EQ(Downloads(), (std::vector<std::string>{"/good.tar.gz", "/later.tar.gz"}));
    EXPECT_EQ("later\n", E2e::ReadFile(run.NamespacePath(kUsersPayload)));
    EXPECT_EQ(LinesStarting("err vexholm: The outcome of the update"), 0u);
    EXPECT_EQ(LinesStarting("err vexholm: The update to version"), 0u);
    EXPECT_EQ(LinesStarting("warning vexholm: Failed to replace"), 0u);
    EXPECT_EQ(OwnerAndMode("/etc/vexholm/agent.db"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_EQ(OwnerAndMode("/var/vexholm/vexholm.id"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_EQ(E2e::ReadFile(run.NamespacePath("/var/vexholm/vexholm.id")),
              "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    // The user's read is still held, on the old file.
    EXPECT_EQ(E2e::ReadFile(reads), "0\nheld\n");
}

// The rows of the agent database that a query gives, read by root's sqlite3 in the namespace.
std::string Query(E2e::DaemonRun& run, const std::string& query)
{
    EXPECT_EQ(0, run.RunInside({"sqlite3", "/etc/vexholm/agent.db", query}));
    return E2e::ReadFile(run.Work() + "/inside.out");
}

// The line of a start that passes over a lock no process of root's holds on the older lock file.
std::string PassedOver(const char* program)
{
    return std::string("warning ") + program +
        ": The instance lock file /var/vexholm/vexholm.id is locked by a process not root's and no process of "
        "root's is known to hold it: the lock is taken on a private copy";
}

// A user's program (Debian's python3, on standard input) that opens the lock file while an older
// build left it readable and takes its flock, then takes 5,000 one-byte POSIX locks on a file of its
// own and duplicates its descriptor 1,000 times (within the default limit of 1,024 descriptors), so
// that what /proc shows of the process is long and slow to make; says "held" and holds it all until
// it is killed.
constexpr char kUserManyLocks[] = R"(import fcntl, os, tempfile, time
lock = os.open('/var/vexholm/vexholm.id', os.O_RDONLY)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
many = tempfile.TemporaryFile()
many.write(b'x' * 10000)
many.flush()
for i in range(5000):
    fcntl.lockf(many.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2 * i)
for i in range(1000):
    os.dup(many.fileno())
print('held', flush=True)
time.sleep(600)
)";

// A user who opened the lock file while an older build left it readable holds its flock across the
// first start of this build, from a process with 1,000 descriptors of a file carrying 5,000 POSIX
// locks: the agent runs, on a private copy with the same identifier, and installs a package; the
// user's lock stays on the old file. One instance runs: another start ends at once with the held
// lock's line, and names the agent that holds the lock, as root's, on a line of its own.
TEST_F(UpdateLocalUsers, UserLockOnTheOlderLockFileKeepsNoAgentDown)
{
    const std::string skipped = OfferPackage();
    const std::string identifier = "E2E-USERS-0000-0002";
    run.SeedVarFile("vexholm.id", "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::string held = run.Work() + "/user-held";
    E2e::WriteFile(run.Work() + "/setup",
                   "chmod 0644 /var/vexholm/vexholm.id\n" + std::string(kAsUser) + " /usr/bin/python3 - 3>&- > " +
                       held + " 2>&1 <<'PY' &\n" + kUserManyLocks + "PY\nfor i in $(seq 3000); do grep -q held " +
                       held + " && break; sleep 0.1; done\n");
    StartInstalled();

    ExpectInstalledOnce(skipped);
    EXPECT_EQ(E2e::ReadFile(held), "held\n");
    EXPECT_EQ(LinesStarting(PassedOver("vexholm")), 1u);
    EXPECT_EQ(LinesStarting("err vexholm: Error acquiring unique lock"), 0u);
    EXPECT_EQ(OwnerAndMode("/var/vexholm/vexholm.id"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_EQ(E2e::ReadFile(run.NamespacePath("/var/vexholm/vexholm.id")),
              "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::vector<ServiceTest::RecordedRequest> registrations = run.RequestsFor("RegisterOnline");
    ASSERT_FALSE(registrations.empty());
    EXPECT_EQ(registrations.back().Value("computerIdentifier"), identifier);

    const pid_t daemon = NamespaceDaemon(run);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(1, run.RunInside({"/usr/sbin/vexholm", "--no-daemonize"}));
    // The line as tools that read the agent's log match it, and the holder on a line of its own.
    EXPECT_TRUE(run.WaitHeldLockLogged(daemon, "vexholm"))
        << Syslog();
    EXPECT_EQ(LinesStarting("err vexholm: Error acquiring unique lock"), 1u);
    EXPECT_EQ(NamespaceDaemon(run), daemon);
}

// The descriptors below this number that the user's process of the poll closes: more than the test
// and the file system's server ever hold.
constexpr int kUserDescriptorsClosed = 4096;

// Serves a FUSE file system from the process it runs in (one of root's, in a mount namespace of its
// own, mounted at `mountPoint`), and starts a child of it as the user of uid 1234 that opens a file
// there and adds it to an epoll, whose poll the file system holds from then on: the user's call
// does not return, and holds the epoll's lock all along. Whether the poll is held. Once this
// process ends, the connection ends with it (no other process holds it), and the user's process,
// which is killed as this one dies, ends.
bool ServeAPollThatNeverAnswers(const std::string& mountPoint)
{
    if (!Support::PrivateMounts().empty())
        return false;
    auto* files = new Support::FuseFiles(mountPoint);  // served until this process ends
    int opened[2];
    int go[2];
    if (!files->Mount().empty() || ::pipe2(opened, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
        return false;
    const pid_t user = ::fork();
    if (user == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Of this process's descriptors the user's keeps the two pipes' ends alone: one of the
        // connection kept here would keep the connection from ending with this process, and the
        // user's call from ever returning.
        const int low = std::min(opened[1], go[0]);
        const int high = std::max(opened[1], go[0]);
        for (int fd = STDERR_FILENO + 1; fd < kUserDescriptorsClosed; ++fd) {
            if (fd != low && fd != high)
                ::close(fd);
        }
        const bool unprivileged = ::setgroups(0, nullptr) == 0 &&
            ::setresgid(Support::kUnprivilegedUser, Support::kUnprivilegedUser, Support::kUnprivilegedUser) == 0 &&
            ::setresuid(Support::kUnprivilegedUser, Support::kUnprivilegedUser, Support::kUnprivilegedUser) == 0;
        const int file = ::open(files->Path("plain").c_str(), O_RDONLY | O_CLOEXEC);
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        char said = unprivileged && file >= 0 && epoll >= 0 ? 'y' : 'n';
        if (::write(opened[1], &said, 1) != 1 || ::read(go[0], &said, 1) != 1)
            ::_exit(1);
        epoll_event event{};
        event.events = EPOLLIN;
        (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, file, &event);
        ::_exit(0);
    }
    char said = 'n';
    if (user < 0 || ::read(opened[0], &said, 1) != 1 || said != 'y')
        return false;
    files->HoldEverything();
    return ::write(go[1], "g", 1) == 1 && Support::WaitUntil([&] { return files->HeldRequests() > 0; });
}

// A user's epoll adding a file of a FUSE file system whose poll never answers is held across a start
// (on the lock file an older build left readable, whose flock the user holds as well) and across an
// update's hand-over to the updater: the agent registers, the package installs and the agent the
// updater started registers; SIGINT ends it in order, and SIGKILL ends a start at once.
TEST_F(UpdateLocalUsers, UsersEpollThatNeverAnswersHoldsUpNoStartNorUpdate)
{
    const Support::TempFolder fuse;
    ::chmod(fuse.Path().c_str(), 0755);
    Support::LockingProcess poller(0, [&] { return ServeAPollThatNeverAnswers(fuse / "mount"); });
    if (!poller.Holding())
        GTEST_SKIP() << "no FUSE file system whose poll is held here";
    const std::string skipped = OfferPackage();
    const std::string identifier = "E2E-USERS-0000-0006";
    run.SeedVarFile("vexholm.id", "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::string held = run.Work() + "/user-held";
    E2e::WriteFile(run.Work() + "/setup",
                   "chmod 0644 /var/vexholm/vexholm.id\n" + std::string(kAsUser) +
                       " sh -c 'exec 9</var/vexholm/vexholm.id && flock -n 9 && echo held && exec sleep 600' > " +
                       held + " 2>&1 &\nfor i in $(seq 3000); do grep -q held " + held +
                       " && break; sleep 0.1; done\n");
    StartInstalled();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(run.Work() + "/daemon.pid"); }, 120s)) << Syslog();
    EXPECT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }, 120s)) << Syslog();

    ExpectInstalledOnce(skipped);
    EXPECT_EQ(LinesStarting(PassedOver("vexholm")), 1u);
    EXPECT_EQ(LinesStarting("err vexholm: Error acquiring unique lock"), 0u);
    EXPECT_EQ(LinesStarting("err vexholm-update: Error acquiring unique lock"), 0u);
    EXPECT_EQ(E2e::ReadFile(run.NamespacePath("/var/vexholm/vexholm.id")),
              "# DO NOT CHANGE THIS! Device ID\n" + identifier);

    // SIGINT ends the agent in order.
    const std::string finished = "debug vexholm: Application finished";
    const std::size_t finishedBefore = LinesStarting(finished);
    const pid_t daemon = NamespaceDaemon(run);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(0, ::kill(daemon, SIGINT));
    EXPECT_TRUE(WaitUntil([&] { return LinesStarting(finished) == finishedBefore + 1; })) << Syslog();
    ASSERT_TRUE(WaitUntil([&] { return NamespaceDaemon(run) == 0; })) << Syslog();

    // SIGKILL ends a start once it said it starts.
    const std::string starting = "info vexholm: Starting Vexholm Daemon";
    const std::string killed = run.Work() + "/killed";
    const std::string start = "n=$(grep -c '" + starting + "' " + run.Work() +
        "/syslog); /usr/sbin/vexholm --no-daemonize & p=$!; until [ $(grep -c '" + starting + "' " + run.Work() +
        "/syslog) -gt $n ]; do sleep 0.05; done; kill -9 $p; wait $p; echo $? > " + killed;
    EXPECT_EQ(0, run.RunInside({"timeout", "120", "sh", "-c", start}));
    EXPECT_EQ(E2e::ReadFile(killed), "137\n");
    EXPECT_TRUE(poller.Holding());
}

// A user's program (Debian's python3, on standard input) that maps the agent database while an
// older build left it readable, closes its descriptor, says "mapped", and then five times a second,
// for ten minutes, says whether the mapping shows any of the rows this build writes ("seen" or
// "unseen").
constexpr char kUserMapping[] = R"(import mmap, os, time
fd = os.open('/etc/vexholm/agent.db', os.O_RDONLY)
mapped = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
os.close(fd)
print('mapped', flush=True)
for i in range(3000):
    shown = mapped.find(b'E2E-AFTER') >= 0 or mapped.find(b'UpdateTry') >= 0
    print('seen' if shown else 'unseen', flush=True)
    time.sleep(0.2)
)";

// A user who mapped the agent database while an older build left it readable, and closed the
// descriptor, keeps the mapping across the first start of this build, on a file an earlier build
// then made 0600 in place: no descriptor of the user's shows the mapping, and the start replaces the
// database by a private copy with what it held all the same, so that the mapping never shows what
// root writes after (the install's record, and a row root's sqlite3 adds).
TEST_F(UpdateLocalUsers, UsersMappingOfTheOlderDatabaseShowsNothingWrittenAfterTheStart)
{
    const std::string skipped = OfferPackage();
    const std::string mapping = run.Work() + "/user-mapping";
    E2e::WriteFile(run.Work() + "/setup",
                   "sqlite3 /etc/vexholm/agent.db \"CREATE TABLE settings (name TEXT, value TEXT); INSERT INTO "
                   "settings VALUES ('E2E-BEFORE', 'kept');\"\nchmod 0644 /etc/vexholm/agent.db\n"
                   "stat -c %i /etc/vexholm/agent.db > " +
                       run.Work() + "/older-inode\n" + std::string(kAsUser) + " /usr/bin/python3 - 3>&- > " + mapping +
                       " 2>&1 <<'PY' &\n" + kUserMapping + "PY\nfor i in $(seq 3000); do grep -q mapped " + mapping +
                       " && break; sleep 0.1; done\nchmod 0600 /etc/vexholm/agent.db\n");
    StartInstalled();

    ExpectInstalledOnce(skipped);
    EXPECT_EQ(OwnerAndMode("/etc/vexholm/agent.db"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_NE(std::to_string(Support::StatOf(run.NamespacePath("/etc/vexholm/agent.db")).st_ino) + "\n",
              E2e::ReadFile(run.Work() + "/older-inode"));
    EXPECT_EQ(0,
              run.RunInside({"sqlite3", "/etc/vexholm/agent.db", "INSERT INTO settings VALUES ('E2E', 'E2E-AFTER')"}));
    EXPECT_EQ(Query(run,
                    "SELECT (SELECT value FROM settings WHERE name = 'E2E-BEFORE'), count(*) FROM settings WHERE "
                    "name = 'UpdateTry1' OR value = 'E2E-AFTER'"),
              "kept|2\n");
    // Five more looks of the user's after root's write.
    const auto looks = [&] {
        const std::string said = E2e::ReadFile(mapping);
        return static_cast<std::size_t>(std::count(said.begin(), said.end(), '\n'));
    };
    const std::size_t before = looks();
    ASSERT_TRUE(WaitUntil([&] { return looks() >= before + 5; })) << E2e::ReadFile(mapping);
    const std::string said = E2e::ReadFile(mapping);
    EXPECT_EQ(said.rfind("mapped\nunseen\n", 0), 0u) << said;
    EXPECT_EQ(said.find("\nseen\n"), std::string::npos) << said;
}

// An update from an older build, which lets go of its lock before it starts the updater, while a
// user who opened the older readable lock file waits in flock on it and takes it at the hand-over:
// the updater passes the user's lock over, installs the package, and the agent it starts runs.
TEST_F(UpdateLocalUsers, UpdateFromAnOlderBuildGoesThroughWithAUsersLockOnTheLockFile)
{
    md5 = Package("good", kUsersPayload);
    run.SetScript(E2e::kFastScript);
    const std::string identifier = "E2E-USERS-0000-0003";
    run.SeedVarFile("vexholm.id", "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    E2e::WriteFile(run.Work() + "/setup",
                   "chmod 0644 /var/vexholm/vexholm.id\nmkdir -m 0700 /var/vexholm/update\n"
                   "cp -a " +
                       Support::ShellQuoted(run.Work() + "/tree-good") + "/. /var/vexholm/update/\n");
    const std::string held = run.Work() + "/user-held";
    const std::string status = run.Work() + "/updater-status";
    // The older daemon: it holds the lock on the readable file, lets go of it before it starts the
    // updater (which inherits the descriptor), and ends once the updater detached.
    const std::string older = "exec 9</var/vexholm/vexholm.id; flock 9; " + std::string(kAsUser) +
        " sh -c 'exec 8</var/vexholm/vexholm.id && echo opened && flock 8 && echo held && exec sleep 600' 9<&- > " +
        held + " 2>&1 & for i in $(seq 3000); do grep -q opened " + held + " && break; sleep 0.1; done; flock -u 9; " +
        "for i in $(seq 3000); do grep -q held " + held + " && break; sleep 0.1; done; " +
        "/usr/sbin/vexholm-update /usr/sbin/vexholm $$; echo $? > " + status;
    run.Start({"sh", "-c",
               "cmake --install " + Support::ShellQuoted(VEXHOLM_BUILD_DIR) + " >/dev/null && { " + older + "; }"});

    ASSERT_TRUE(WaitUntil([&] { return NamespaceDaemon(run) != 0; }, 120s)) << Syslog();
    EXPECT_EQ(E2e::ReadFile(status), "0\n") << Syslog();
    EXPECT_TRUE(RegistersOn());
    EXPECT_EQ("good\n", E2e::ReadFile(run.NamespacePath(kUsersPayload)));
    EXPECT_EQ(E2e::ReadFile(held), "opened\nheld\n");
    EXPECT_EQ(LinesStarting(PassedOver("vexholm-update")), 1u);
    EXPECT_EQ(LinesStarting("err vexholm-update: Error acquiring unique lock"), 0u);
    EXPECT_EQ(LinesStarting("err vexholm: Error acquiring unique lock"), 0u);
    EXPECT_EQ(OwnerAndMode("/var/vexholm/vexholm.id"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_EQ(E2e::ReadFile(run.NamespacePath("/var/vexholm/vexholm.id")),
              "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::vector<ServiceTest::RecordedRequest> registrations = run.RequestsFor("RegisterOnline");
    ASSERT_FALSE(registrations.empty());
    EXPECT_EQ(registrations.back().Value("computerIdentifier"), identifier);
}

// An older database, readable by everyone, that a crash mid-write left with a hot journal, and a
// user who opened both then and takes a read lock through that descriptor once the agent runs: the
// journal is rolled back in the agent's private copy, and the install is recorded.
TEST_F(UpdateLocalUsers, HotJournalBesideTheOlderDatabaseKeepsNoUpdateFromBeingRecorded)
{
    const std::string skipped = OfferPackage();
    const std::string writer = run.Work() + "/writer";
    const std::string user = run.Work() + "/user";
    E2e::WriteFile(
        run.Work() + "/setup",
        "sqlite3 /etc/vexholm/agent.db \"CREATE TABLE settings (name TEXT, value TEXT); WITH RECURSIVE n(i) AS "
        "(SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) INSERT INTO settings SELECT 'row'||i, printf('%.*c', "
        "500, 'k') FROM n;\"\n" +
            RootWriter(writer,
                       "PRAGMA cache_size=1;\\nBEGIN;\\nUPDATE settings SET value = 'torn';\\n.print spilled\\n",
                       "spilled") +
            "kill -9 $writing\nwait $writing\nexec 3>&-\n"
            // The journal is hot: a connection that may not write cannot read the database.
            "if sqlite3 -readonly /etc/vexholm/agent.db 'SELECT count(*) FROM settings' >/dev/null 2>&1; then\n"
            "  exit 1\nfi\n"
            "chmod 0644 /etc/vexholm/agent.db /etc/vexholm/agent.db-journal\n" +
            UserLocks(user, "/etc/vexholm/agent.db db:/etc/vexholm/agent.db open:/etc/vexholm/agent.db-journal"));
    StartInstalled();

    ExpectInstalledBesideTheUser(skipped, user, "opened\ndb held\nopen held\n", "/etc/vexholm/agent.db-journal");
    const std::string kept = "SELECT value = printf('%.*c', 500, 'k'), count(*) FROM settings WHERE name LIKE 'row%' "
                             "GROUP BY 1";
    EXPECT_EQ(Query(run, kept), "1|200\n");
}

// The file system of the agent's files is full at the first start after the upgrade: the lock file
// and the database are made private in place, and a user who opened both while they were readable
// then locks them through those descriptors (a read on the database, the flock once the agent
// lets go of it). Freed before the second start, which makes the private copies: the install is
// recorded.
TEST_F(UpdateLocalUsers, FullFileSystemAtTheFirstStartLeavesTheCopiesToTheSecond)
{
    const std::string skipped = OfferPackage();
    const std::string identifier = "E2E-USERS-0000-0004";
    run.SeedVarFile("vexholm.id", "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::string user = run.Work() + "/user";
    E2e::WriteFile(run.Work() + "/setup",
                   "sqlite3 /etc/vexholm/agent.db 'CREATE TABLE settings (name TEXT, value TEXT)'\n"
                   "chmod 0644 /etc/vexholm/agent.db /var/vexholm/vexholm.id\n" +
                       UserLocks(user, "/etc/vexholm/agent.db db:/etc/vexholm/agent.db flock:/var/vexholm/vexholm.id") +
                       "for folder in /etc/vexholm /var/vexholm; do dd if=/dev/zero of=$folder/filler bs=64k "
                       "2>/dev/null || true; done\n");
    StartInstalled(2);
    const std::string notKept = std::string("err vexholm: The update to version ") + kUsersVersion + " (MD5 " + md5 +
        ") is not installed: the agent database cannot keep its outcome: ";
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(notKept) == 1; }, 120s)) << Syslog();
    EXPECT_EQ(E2e::ReadFile(user), "opened\ndb held\n");

    // The second start, with room again.
    EXPECT_EQ(0, run.RunInside({"rm", "/etc/vexholm/filler", "/var/vexholm/filler"}));
    const pid_t first = std::stoi(E2e::ReadFile(run.Work() + "/daemon.pid"));
    ASSERT_EQ(0, ::kill(first, SIGINT));
    ExpectInstalledOnce(skipped);
    EXPECT_EQ(LinesStarting("warning vexholm: Failed to replace the instance lock file /var/vexholm/vexholm.id by a "
                            "private copy - No space left on device; it is made private in place"),
              1u);
    EXPECT_EQ(LinesStarting("warning vexholm: Failed to replace the agent database /etc/vexholm/agent.db by a private "
                            "copy - "),
              1u);
    EXPECT_EQ(LinesStarting("err vexholm: Error acquiring unique lock"), 0u);
    EXPECT_EQ(LinesStarting(notKept), 1u);
    EXPECT_EQ(OwnerAndMode("/etc/vexholm/agent.db"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_EQ(OwnerAndMode("/var/vexholm/vexholm.id"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_EQ(E2e::ReadFile(run.NamespacePath("/var/vexholm/vexholm.id")),
              "# DO NOT CHANGE THIS! Device ID\n" + identifier);
}

// A user's program (Debian's python3, on standard input) that opens the lock file and the agent
// database while an older build left them readable, takes the flock and says "flock held"; then, at
// each line on its descriptor 4, "let go" lets go of the flock, and "lock" takes a read lock on
// SQLite's lock bytes of the database ("db held") and tries the flock ("flock held" or "flock
// busy"), all through the descriptors opened at first. It holds them until it is killed.
constexpr char kUserDescriptors[] = R"(import fcntl, os, time
db = os.open('/etc/vexholm/agent.db', os.O_RDONLY)
lock = os.open('/var/vexholm/vexholm.id', os.O_RDONLY)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
print('flock held', flush=True)
asked = os.fdopen(4, 'r')
while True:
    line = asked.readline()
    if line == 'let go\n':
        fcntl.flock(lock, fcntl.LOCK_UN)
        print('let go', flush=True)
    elif line == 'lock\n':
        fcntl.lockf(db, fcntl.LOCK_SH | fcntl.LOCK_NB, 510, 0x40000002)
        print('db held', flush=True)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            print('flock held', flush=True)
        except OSError:
            print('flock busy', flush=True)
    elif not line:
        time.sleep(600)
)";

// A user who opened the lock file and the database while an older build left them readable holds
// the lock file's flock across a first start on a full file system: the agent runs all the same,
// holding the guard beside the lock file as its lock, and one instance runs (another start ends,
// naming it). Before the second start the space is freed, and the files are 0600 without the mark,
// as an earlier build left what it made private in place; the user lets go of the flock and keeps
// both files open. The second start makes the private copies all the same: the read lock and the
// flock the user takes through the old descriptors after it keep no write of root's from being
// stored, and the install is recorded.
TEST_F(UpdateLocalUsers, UserDescriptorsOnFilesMadePrivateInPlaceKeepNoUpdateFromBeingRecorded)
{
    const std::string gate = run.Work() + "/gate";
    const std::string skipped =
        OfferPackage(R"("intervals": {"min": 1, "max": 2}, "files": {"/good.tar.gz": {"file": ")" + run.Work() +
                     R"(/good.tar.gz", "gate": ")" + gate + R"("}})");
    const std::string identifier = "E2E-USERS-0000-0005";
    run.SeedVarFile("vexholm.id", "# DO NOT CHANGE THIS! Device ID\n" + identifier);
    const std::string user = run.Work() + "/user";
    const std::string asks = run.Work() + "/user-asks";
    ASSERT_EQ(::mkfifo(asks.c_str(), 0600), 0);
    E2e::WriteFile(run.Work() + "/setup",
                   "sqlite3 /etc/vexholm/agent.db 'CREATE TABLE settings (name TEXT, value TEXT)'\n"
                   "chmod 0644 /etc/vexholm/agent.db /var/vexholm/vexholm.id\n" +
                       std::string(kAsUser) + " /usr/bin/python3 - 3>&- 4<>" + asks + " > " + user +
                       " 2>&1 <<'PY' &\n" + kUserDescriptors + "PY\nfor i in $(seq 3000); do grep -q 'flock held' " +
                       user + " && break; sleep 0.1; done\n" +
                       "for folder in /etc/vexholm /var/vexholm; do dd if=/dev/zero of=$folder/filler bs=64k "
                       "2>/dev/null || true; done\n");
    const auto ask = [&](const std::string& line, const std::string& said) {
        const int fd = ::open(asks.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (fd >= 0)
            ::close(fd);
        return written && WaitUntil([&] { return E2e::ReadFile(user) == said; });
    };
    StartInstalled(2);
    const std::string notKept = std::string("err vexholm: The update to version ") + kUsersVersion + " (MD5 " + md5 +
        ") is not installed: the agent database cannot keep its outcome: ";
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(notKept) == 1; }, 120s)) << Syslog();
    // The line of the start that holds the guard as its lock.
    const std::string guarded =
        "warning vexholm: The instance lock file /var/vexholm/vexholm.id is locked by a process not root's and no "
        "process of root's is known to hold it; no private copy can be made - No space left on device: the lock is "
        "taken on /var/vexholm/.vexholm.id.new";
    const auto guardedLines = [&] { return LinesStarting(guarded); };
    EXPECT_EQ(guardedLines(), 1u) << Syslog();
    const pid_t first = std::stoi(E2e::ReadFile(run.Work() + "/daemon.pid"));
    EXPECT_EQ(1, run.RunInside({"/usr/sbin/vexholm", "--no-daemonize"}));
    EXPECT_TRUE(run.WaitHeldLockLogged(first, "vexholm"))
        << Syslog();

    // The second start, with room again, on files as an earlier build made them private in place,
    // which the user holds open without a lock.
    ASSERT_TRUE(ask("let go\n", "flock held\nlet go\n")) << E2e::ReadFile(user);
    EXPECT_EQ(0, run.RunInside({"rm", "/etc/vexholm/filler", "/var/vexholm/filler"}));
    EXPECT_EQ(0, run.RunInside({"chmod", "0600", "/etc/vexholm/agent.db", "/var/vexholm/vexholm.id"}));
    ASSERT_EQ(0, ::kill(first, SIGINT));
    ASSERT_TRUE(WaitUntil([&] { return Downloads().size() == 1; }, 120s)) << Syslog();
    ASSERT_TRUE(ask("lock\n", "flock held\nlet go\ndb held\nflock held\n")) << E2e::ReadFile(user);
    E2e::WriteFile(gate, "");

    ExpectInstalledOnce(skipped);
    EXPECT_EQ(guardedLines(), 1u);
    EXPECT_EQ(LinesStarting("warning vexholm: Failed to replace the agent database /etc/vexholm/agent.db by a private "
                            "copy - "),
              1u);
    EXPECT_EQ(LinesStarting("warning vexholm: Failed to replace the instance lock file"), 0u);
    EXPECT_EQ(LinesStarting("err vexholm: Error acquiring unique lock"), 1u);
    EXPECT_EQ(LinesStarting(notKept), 1u);
    EXPECT_EQ(LinesStarting("err vexholm: The updater's result"), 0u);
    EXPECT_EQ(OwnerAndMode("/etc/vexholm/agent.db"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_EQ(OwnerAndMode("/var/vexholm/vexholm.id"), std::make_pair(uid_t(0), mode_t(0600)));
    EXPECT_FALSE(fs::exists(run.NamespacePath("/var/vexholm/.vexholm.id.new")));
    EXPECT_EQ(E2e::ReadFile(run.NamespacePath("/var/vexholm/vexholm.id")),
              "# DO NOT CHANGE THIS! Device ID\n" + identifier);
}

// An older database in write-ahead mode, readable by everyone, whose log a user's read locks on its
// shared memory kept from being taken into the file: the agent copies it at once, the log's rows
// with it, and the install is recorded.
TEST_F(UpdateLocalUsers, WriteAheadLogAUsersLocksKeptIsCopiedAtOnce)
{
    const std::string skipped = OfferPackage();
    const std::string writer = run.Work() + "/writer";
    const std::string user = run.Work() + "/user";
    E2e::WriteFile(
        run.Work() + "/setup",
        "sqlite3 /etc/vexholm/agent.db 'PRAGMA journal_mode=WAL; CREATE TABLE settings (name TEXT, value "
        "TEXT)' >/dev/null\n" +
            RootWriter(writer, "INSERT INTO settings VALUES ('E2E', 'logged');\\n.print written\\n", "written") +
            "chmod 0644 /etc/vexholm/agent.db /etc/vexholm/agent.db-wal "
            "/etc/vexholm/agent.db-shm\n" +
            UserLocks(user,
                      "now db:/etc/vexholm/agent.db shm:/etc/vexholm/agent.db-shm "
                      "open:/etc/vexholm/agent.db-wal") +
            "for i in $(seq 3000); do grep -q 'open held' " + user +
            " && break; sleep 0.1; done\nexec 3>&-\nwait $writing\n");
    StartInstalled();

    ExpectInstalledBesideTheUser(skipped, user, "opened\ndb held\nshm held\nopen held\n", "/etc/vexholm/agent.db-wal");
    EXPECT_EQ(Query(run, "SELECT value FROM settings WHERE name = 'E2E'"), "logged\n");
}

}  // namespace
