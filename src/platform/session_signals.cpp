#include "platform/session_signals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/waits.h"

namespace Util {

namespace {

// Above every process id (below 2^22 on Linux); ten times it still fits a 32-bit long.
constexpr long kLargestId = 1L << 27;

// What a scan needs of /proc/<pid>/stat: "pid (name) state ppid group session ...".
struct ProcessStat {
    char state = 0;
    long group = 0;
    long session = 0;
};

// The process id a /proc entry names; 0 for every other entry.
pid_t ParsePid(const char* name) noexcept
{
    long value = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || value >= kLargestId)
            return 0;
        value = value * 10 + (*c - '0');
    }
    return static_cast<pid_t>(value);
}

// Reads the decimal number at `at`, after one blank; moves past it.
bool ParseField(const char*& at, const char* end, long& value) noexcept
{
    if (at >= end || *at != ' ')
        return false;
    ++at;
    bool negative = false;
    if (at < end && *at == '-') {
        negative = true;
        ++at;
    }
    const char* first = at;
    value = 0;
    while (at < end && *at >= '0' && *at <= '9' && value < kLargestId)
        value = value * 10 + (*at++ - '0');
    if (negative)
        value = -value;
    return at > first;
}

bool ReadStat(int proc, const char* name, ProcessStat& stat) noexcept
{
    char path[32];
    std::size_t length = 0;
    for (const char* c = name; *c && length < 16; ++c)
        path[length++] = *c;
    for (const char* c = "/stat"; *c; ++c)
        path[length++] = *c;
    path[length] = '\0';
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The name is at most 15 bytes: the fields up to the session fit with room to spare.
    char text[256];
    ssize_t count = -1;
    do {
        count = ::read(fd, text, sizeof text);
    } while (count < 0 && errno == EINTR);
    ::close(fd);
    if (count <= 0)
        return false;
    // The name may hold ')' itself: the last one ends it, the fields after it are numbers.
    const char* end = text + count;
    const char* close = nullptr;
    for (const char* c = text; c < end; ++c) {
        if (*c == ')')
            close = c;
    }
    if (!close || end - close < 3 || close[1] != ' ')
        return false;
    const char* at = close + 3;
    long parent = 0;
    stat.state = close[2];
    return ParseField(at, end, parent) && ParseField(at, end, stat.group) && ParseField(at, end, stat.session);
}

// The session the process belongs to among those given, when it is alive there and outside its
// leader's group (which kill(-leader) reaches); null otherwise. The sessions of ids below 2 (the
// kernel's threads, init's) are no one's to signal.
const SessionSignal* SessionOf(const ProcessStat& stat, const SessionSignal* sessions, std::size_t count) noexcept
{
    if (stat.session <= 1 || stat.group == stat.session || stat.state == 'Z' || stat.state == 'X')
        return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (sessions[i].leader == stat.session)
            return &sessions[i];
    }
    return nullptr;
}

// Signals the process through a descriptor that names it for good, once its stat read through
// that id after the descriptor was opened still shows it in the session: should the id have
// passed to another process, the descriptor names the ended one and the signal reaches nobody.
bool SignalMember(int proc, const char* name, pid_t pid, const SessionSignal& session) noexcept
{
    const UniqueFd handle = OpenProcessHandle(pid);
    const bool bare = handle.Get() < 0 && errno == ENOSYS;
    if (handle.Get() < 0 && !bare)
        return false;
    ProcessStat stat;
    if (!ReadStat(proc, name, stat) || SessionOf(stat, &session, 1) == nullptr)
        return false;
    // Kernels without process descriptors: the id as it was read a moment ago.
    return bare ? ::kill(pid, session.signal) == 0 : SignalProcessHandle(handle.Get(), session.signal);
}

// The processes a call has killed, as far as it remembers them.
struct KilledProcesses {
    pid_t pids[kRememberedKills];
    std::size_t count = 0;

    // True when the process was not killed before in this call (or is past what is remembered).
    bool Add(pid_t pid) noexcept
    {
        for (std::size_t i = 0; i < count; ++i) {
            if (pids[i] == pid)
                return false;
        }
        if (count < kRememberedKills)
            pids[count++] = pid;
        return true;
    }
};

// What one pass over the process table did.
struct ScanPass {
    std::size_t signalled = 0;
    bool newlyKilled = false;  // a process no pass before had killed
    bool timedOut = false;  // the deadline cut it
};

ScanPass ScanOnce(const SessionSignal* sessions, std::size_t count, KilledProcesses& killed,
                  long long deadline) noexcept
{
    ScanPass pass;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return pass;
    const pid_t self = ::getpid();
    alignas(dirent64) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const pid_t pid = ParsePid(entry->d_name);
            if (pid <= 1 || pid == self)
                continue;
            if (MonotonicMilliseconds() >= deadline) {
                pass.timedOut = true;
                ::close(proc);
                return pass;
            }
            ProcessStat stat;
            if (!ReadStat(proc, entry->d_name, stat))
                continue;
            const SessionSignal* session = SessionOf(stat, sessions, count);
            if (!session || !SignalMember(proc, entry->d_name, pid, *session))
                continue;
            ++pass.signalled;
            if (session->signal == SIGKILL && killed.Add(pid))
                pass.newlyKilled = true;
        }
    }
    ::close(proc);
    return pass;
}

}  // namespace

SessionScan SignalSessions(const SessionSignal* sessions, std::size_t count) noexcept
{
    SessionScan scan;
    if (!sessions || count == 0)
        return scan;
    const long long deadline = MonotonicMilliseconds() + kSessionScanTimeLimit.count();
    KilledProcesses killed;
    for (;;) {
        const ScanPass pass = ScanOnce(sessions, count, killed, deadline);
        if (scan.passes++ == 0)
            scan.signalled = pass.signalled;
        if (!pass.newlyKilled || pass.timedOut)
            return scan;
        // The killed take a moment to end; one forked during the pass is found by the next.
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        if (MonotonicMilliseconds() >= deadline)
            return scan;
    }
}

std::size_t SignalSessionGroups(pid_t leader, int signal) noexcept
{
    if (leader <= 1)
        return 0;
    const SessionSignal session{leader, signal};
    return SignalSessions(&session, 1).signalled;
}

}  // namespace Util
