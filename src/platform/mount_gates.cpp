#include "platform/mount_gates.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_system_allowance.h"
#include "platform/strings.h"

namespace Util {

using Clock = std::chrono::steady_clock;

struct MountState {
    std::condition_variable changed;  // a turn was given back, or a waiter left
    std::string point;  // for the log lines: the mount point it was first asked through
    // Each turn's running call's start, in nanoseconds; 0: none. Read without the mutex.
    std::array<std::atomic<std::int64_t>, kFileSystemAllowance.callsAtOnce> calls{};
    // The thread of each turn's running call; 0: none. Read without the mutex.
    std::array<std::atomic<pid_t>, kFileSystemAllowance.callsAtOnce> callers{};
    std::array<bool, kFileSystemAllowance.callsAtOnce> taken{};  // the turns held
    // When the calls of each turn's holder began (of a turn taken).
    std::array<Clock::time_point, kFileSystemAllowance.callsAtOnce> holderSince{};
    std::size_t held = 0;  // taken's count
    // When the silence counts from, in nanoseconds: a call's last return, moved on by the time a
    // running call's thread was seen to run or wait for a processor since.
    std::atomic<std::int64_t> lastAnswer{0};
    // What each turn's running call's thread had run and waited for a processor, as last looked at.
    struct Sample {
        std::int64_t call = 0;  // the call's start (calls[slot]) it was taken in; 0: none
        Clock::time_point at;
        std::int64_t active = 0;  // nanoseconds
    };
    std::array<Sample, kFileSystemAllowance.callsAtOnce> samples{};
    // On a file system slow lately, what each turn's call's thread had run and waited for a
    // processor as the call began, written by that thread, read without the mutex; startOf is the
    // call's start it belongs to (0: none, or being written).
    std::array<std::atomic<std::int64_t>, kFileSystemAllowance.callsAtOnce> startActive{};
    std::array<std::atomic<std::int64_t>, kFileSystemAllowance.callsAtOnce> startOf{};
    // When a call of kCallLookEvery or longer last returned, in nanoseconds.
    std::atomic<std::int64_t> lastSlowCall{0};
    struct Waiter {
        Clock::time_point since;
        Clock::duration spent;
        std::uint64_t ticket;
    };
    std::vector<Waiter> waiters;  // in order of arrival
    std::atomic<std::size_t> waiting{0};  // waiters.size(), read without the mutex
    std::uint64_t nextTicket = 0;
    bool reported = false;  // its stall was logged
    // Closes refused while it did not answer, made once it answers again.
    std::vector<std::function<void()>> parked;
};

namespace {

// For this long after a call of kCallLookEvery or longer returned, each call into its file system
// notes what its thread had run and waited for a processor as it began.
constexpr std::chrono::seconds kSlowSpell{10};

// Mount identities stand for a file system of their own where its device is not known: this bit
// keeps them apart from the devices, whose numbers never reach it.
constexpr FileSystemKey kMountAlone = 1ull << 63;

struct Gates {
    std::mutex mutex;
    std::map<FileSystemKey, std::unique_ptr<MountState>> fileSystems;
    // The file systems that answered, each with the count of answers at its last one: the most
    // recent kSharedAllowance.fileSystemsKnownToAnswer.
    std::map<FileSystemKey, std::uint64_t> answered;
    std::uint64_t answers = 0;
    // The turns held, each with its call outstanding (stalled or not yet) or about to make one.
    std::size_t entered = 0;
    bool narrowReported = false;  // kSharedAllowance.strandedCalls was logged
};

// Never destroyed: a thread stranded in a call gives its turn back whenever the call returns.
Gates& TheGates()
{
    static Gates* const gates = new Gates;
    return *gates;
}

thread_local std::shared_ptr<TurnWatch> watched_turns;

std::int64_t Nanoseconds(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The running calls' count and since when the file system has been silent: its last answer, or
// the start of its oldest call running (0 while none runs).
std::pair<int, std::int64_t> Silence(const MountState& state)
{
    std::int64_t oldest = 0;
    int running = 0;
    for (const std::atomic<std::int64_t>& call : state.calls) {
        const std::int64_t since = call.load();
        if (since == 0)
            continue;
        ++running;
        if (oldest == 0 || since < oldest)
            oldest = since;
    }
    return {running, running == 0 ? 0 : std::max(oldest, state.lastAnswer.load())};
}

// When the running calls stall the file system unless one of them returns first: once no call has
// returned since the oldest of them began, or since the last answer, for a stall limit for each
// call running now. A call running alone has the stall limit; with others it may wait behind their
// requests at a device that answers one at a time, and is given theirs too. Only calls count: the
// turns held between calls and the waits for them count for nothing. Max while none runs.
Clock::time_point StallsAt(const MountState& state)
{
    const auto [running, silent] = Silence(state);
    if (running == 0)
        return Clock::time_point::max();
    return Clock::time_point{std::chrono::nanoseconds(silent)} + kMountStallLimit * running;
}

// With the gates' mutex held: when the gate is to be looked at next: at the stall, and before it
// as each running call's thread is due to be looked at (a call that has run kCallLookEvery, again
// each kCallLookEvery), until a stall is seen.
Clock::time_point NextLookAt(const MountState& state)
{
    Clock::time_point next = StallsAt(state);
    for (std::size_t i = 0; i < state.calls.size() && !state.reported; ++i) {
        const std::int64_t since = state.calls[i].load();
        if (since == 0)
            continue;
        const MountState::Sample& sample = state.samples[i];
        next = std::min(next,
                        sample.call == since ? sample.at + kCallLookEvery
                                             : Clock::time_point{std::chrono::nanoseconds(since)} + kCallLookEvery);
    }
    return next;
}

// Reads one of this process's thread's files in /proc ("stat", "schedstat") into `text`, ended by
// a NUL; false where it cannot be read.
template <std::size_t N> bool ReadTaskFile(pid_t thread, const char* name, char (&text)[N])
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(thread), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = ::read(fd, text, N - 1);
    ::close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    return true;
}

// Whether the thread runs, or waits only for a processor (its state in /proc is R): it is not waiting
// for a file system. False where that cannot be read.
bool ThreadRuns(pid_t thread)
{
    char text[512];
    if (!ReadTaskFile(thread, "stat", text))
        return false;
    // "TID (NAME) STATE ...": the name may hold anything, so the state follows its last ')'.
    const char* end = std::strrchr(text, ')');
    return end && end[1] == ' ' && end[2] == 'R';
}

// The time the thread has run and waited for a processor in all, in nanoseconds (the first two
// numbers of its schedstat); none where that cannot be read.
std::optional<std::int64_t> ThreadActive(pid_t thread)
{
    char text[128];
    unsigned long long ran = 0;
    unsigned long long waited = 0;
    if (!ReadTaskFile(thread, "schedstat", text) || std::sscanf(text, "%llu %llu", &ran, &waited) != 2)
        return std::nullopt;
    return static_cast<std::int64_t>(ran + waited);
}

// The calling thread's id, asked of the kernel once per thread: every call into a file system
// notes it.
pid_t ThisThread()
{
    thread_local const auto id = static_cast<pid_t>(::syscall(SYS_gettid));
    return id;
}

// Whether a running call's thread, another than this one, runs: that call is not waiting for its
// file system.
bool CallerRuns(const MountState& state)
{
    const pid_t self = ThisThread();
    for (std::size_t i = 0; i < state.calls.size(); ++i) {
        const pid_t thread = state.callers[i].load();
        if (state.calls[i].load() != 0 && thread != 0 && thread != self && ThreadRuns(thread))
            return true;
    }
    return false;
}

bool CallRuns(const MountState& state)
{
    return std::any_of(state.calls.begin(), state.calls.end(), [](const auto& call) { return call.load() != 0; });
}

// Moves the silence's start on to `at` (never back: a call's return may have moved it further).
void SilentSince(MountState& state, std::int64_t at)
{
    std::int64_t last = state.lastAnswer.load();
    while (last < at && !state.lastAnswer.compare_exchange_weak(last, at)) {
    }
}

// What the thread of the call in the slot had run and waited for a processor as the call began,
// where it noted that (its file system was slow lately).
std::optional<std::int64_t> ActiveAtStart(const MountState& state, std::size_t slot, std::int64_t call)
{
    if (state.startOf[slot].load() != call)
        return std::nullopt;
    const std::int64_t active = state.startActive[slot].load();
    if (state.startOf[slot].load() != call)
        return std::nullopt;
    return active;
}

// With the gates' mutex held: looks at the threads of the calls that have run kCallLookEvery, once
// each kCallLookEvery or at the stall. The time a thread ran or waited for a processor since it was
// last looked at (or since its call began, where it noted that), within this silence, is no
// silence: the silence's start moves on by the most any of them had.
void LookAtCallersLocked(MountState& state, Clock::time_point now, bool stalled)
{
    const std::int64_t silent = Silence(state).second;
    const std::int64_t nowNs = Nanoseconds(now);
    std::int64_t busy = 0;
    for (std::size_t i = 0; i < state.calls.size(); ++i) {
        const std::int64_t since = state.calls[i].load();
        MountState::Sample& sample = state.samples[i];
        if (since == 0 || nowNs - since < std::chrono::nanoseconds(kCallLookEvery).count())
            continue;
        // The last that is known of the thread in this call: when, and what it had had by then.
        std::optional<std::pair<std::int64_t, std::int64_t>> known;
        if (sample.call == since)
            known.emplace(Nanoseconds(sample.at), sample.active);
        else if (const std::optional<std::int64_t> atStart = ActiveAtStart(state, i, since))
            known.emplace(since, *atStart);
        if (known && !stalled && nowNs - known->first < std::chrono::nanoseconds(kCallLookEvery).count())
            continue;
        const std::optional<std::int64_t> active = ThreadActive(state.callers[i].load());
        if (!active) {
            sample.call = 0;
            continue;
        }
        if (known) {
            // Of the time it had since, only what falls within this silence counts: as much of it as
            // can have come before the silence's start is taken to have.
            const std::int64_t had = std::min(*active - known->second, nowNs - known->first);
            busy = std::max(busy, had - std::max<std::int64_t>(0, silent - known->first));
        }
        sample = {since, now, *active};
    }
    if (busy > 0)
        SilentSince(state, silent + busy);
}

// With the gates' mutex held: whether the file system does not answer now; its first sight and its
// end (no call runs any more) are logged, once each.
bool LookLocked(MountState& state, Clock::time_point now)
{
    if (!state.reported)
        LookAtCallersLocked(state, now, now >= StallsAt(state));
    bool stalled = now >= StallsAt(state);
    if (stalled && !state.reported && CallerRuns(state)) {
        // A call whose thread runs, or waits for a processor, has its answer or is being given it:
        // the silence is the machine's, not the file system's. It counts as an answer now, so that
        // the file system is looked at again a stall limit later. (Once a stall was seen, it lasts
        // until a call returns.)
        SilentSince(state, Nanoseconds(now));
        stalled = false;
    }
    if (stalled && !state.reported) {
        state.reported = true;
        syslog(LOG_WARNING, "The file system at %s does not answer; it is asked nothing more until it does",
               EscapeName(state.point).c_str());
    } else if (!stalled && state.reported && !CallRuns(state)) {
        state.reported = false;
        syslog(LOG_INFO, "The file system at %s answers again", EscapeName(state.point).c_str());
    }
    return stalled;
}

void NoteAnswered(Gates& gates, FileSystemKey key)
{
    gates.answered[key] = ++gates.answers;
    if (gates.answered.size() <= kSharedAllowance.fileSystemsKnownToAnswer)
        return;
    // The one that answered longest ago goes; a rare scan, once per file system new to the set.
    const auto oldest = std::min_element(gates.answered.begin(), gates.answered.end(),
                                         [](const auto& one, const auto& other) { return one.second < other.second; });
    gates.answered.erase(oldest);
}

void EraseIfIdle(Gates& gates, FileSystemKey key)
{
    const auto it = gates.fileSystems.find(key);
    if (it == gates.fileSystems.end())
        return;
    const MountState& state = *it->second;
    if (state.held == 0 && !state.reported && state.waiters.empty() && state.parked.empty())
        gates.fileSystems.erase(it);
}

MountState& StateOf(Gates& gates, FileSystemKey key, const Mount& mount)
{
    std::unique_ptr<MountState>& state = gates.fileSystems[key];
    if (!state)
        state = std::make_unique<MountState>();
    if (state->point.empty())
        state->point = !mount.point.empty() ? mount.point : "mount " + std::to_string(mount.id);
    return *state;
}

// With the mutex held: how many of the file system's turns may be held at once. Past
// kSharedAllowance.strandedCalls turns held in all (most of them stranded in file systems that do
// not answer), one not known to answer is asked one call at a time: so each more that has died
// strands one thread, and one that answers is asked all the same, and has all its turns back at its
// first answer.
std::size_t TurnsOfLocked(Gates& gates, FileSystemKey key)
{
    const std::size_t entered = gates.entered;
    if (entered < kSharedAllowance.strandedCalls) {
        gates.narrowReported = false;
        return kFileSystemAllowance.callsAtOnce;
    }
    if (!gates.narrowReported)
        syslog(LOG_WARNING,
               "%zu calls into file systems are outstanding; file systems not known to answer are asked one "
               "call at a time",
               entered);
    gates.narrowReported = true;
    return gates.answered.count(key) != 0 ? kFileSystemAllowance.callsAtOnce : 1;
}

// With the mutex held: how many waiters go before this one. The thread whose calls began earliest of
// all that hold or wait for the file system's turns goes first when it waits (the first to come among
// equals); the others by less time spent in calls, or as little and earlier. So one thread at a time
// is first, until it is done, and the next eldest after it.
std::size_t AheadOf(const MountState& state, const MountState::Waiter& waiter)
{
    const auto older = [](const MountState::Waiter& one, const MountState::Waiter& other) {
        return one.since < other.since || (one.since == other.since && one.ticket < other.ticket);
    };
    const MountState::Waiter& eldest = *std::min_element(state.waiters.begin(), state.waiters.end(), older);
    Clock::time_point holders = Clock::time_point::max();
    for (std::size_t slot = 0; slot < kFileSystemAllowance.callsAtOnce; ++slot) {
        if (state.taken[slot])
            holders = std::min(holders, state.holderSince[slot]);
    }
    const bool first = eldest.since < holders;
    if (first && eldest.ticket == waiter.ticket)
        return 0;
    return static_cast<std::size_t>(
        std::count_if(state.waiters.begin(), state.waiters.end(), [&](const MountState::Waiter& other) {
            if (other.ticket == waiter.ticket)
                return false;
            if (first && other.ticket == eldest.ticket)
                return true;
            return other.spent < waiter.spent || (other.spent == waiter.spent && other.ticket < waiter.ticket);
        }));
}

// "\040" and the like, as the kernel writes a space, a tab, a line feed and a backslash.
std::string UnescapeMountField(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const bool escaped =
            field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4;
        if (escaped) {
            text.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// "major:minor" as st_dev holds it; 0 when the field is not that.
DeviceId DeviceOf(const std::string& field)
{
    unsigned int major = 0;
    unsigned int minor = 0;
    char end = '\0';
    if (std::sscanf(field.c_str(), "%u:%u%c", &major, &minor, &end) != 2)
        return 0;
    return makedev(major, minor);
}

// Pushes the path's names so that the first comes off the back first; empty names stand for the
// slashes that ask for a folder ("a//b", "a/").
void PushNames(std::vector<std::string>& pending, const std::string& path)
{
    std::vector<std::string> names;
    std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        names.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The working folder's path, where it has one.
std::optional<std::string> WorkingFolderPath()
{
    std::optional<std::string> path;
    if (char* folder = ::getcwd(nullptr, 0)) {
        if (folder[0] == '/')
            path = folder;
        std::free(folder);
    }
    return path;
}

}  // namespace

FileSystemKey FileSystemOf(const Mount& mount)
{
    return mount.device != 0 ? mount.device : (mount.id | kMountAlone);
}

MountTurn::MountTurn(MountId id, FileSystemKey fileSystem, MountState* state, std::size_t slot, MountAccess access)
    : id_(id), fileSystem_(fileSystem), state_(state), slot_(slot), access_(access), since_(Clock::now())
{
}

MountTurn::MountTurn(MountTurn&& other) noexcept
    : id_(other.id_),
      fileSystem_(other.fileSystem_),
      state_(std::exchange(other.state_, nullptr)),
      slot_(other.slot_),
      access_(std::exchange(other.access_, MountAccess::TimedOut)),
      since_(other.since_)
{
}

MountTurn MountTurn::Take(const Mount& mount, Clock::time_point deadline, Clock::duration spent,
                          Clock::time_point since)
{
    const FileSystemKey key = FileSystemOf(mount);
    Gates& gates = TheGates();
    std::unique_lock lock(gates.mutex);
    MountState& state = StateOf(gates, key, mount);
    const MountState::Waiter me{since, spent, state.nextTicket++};
    state.waiters.push_back(me);
    state.waiting = state.waiters.size();
    MountAccess access = MountAccess::TimedOut;
    std::size_t slot = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (LookLocked(state, now)) {
            access = MountAccess::Stalled;
            break;
        }
        // A free turn goes to the waiters before this one first.
        if (state.held + AheadOf(state, me) < TurnsOfLocked(gates, key)) {
            slot = static_cast<std::size_t>(std::find(state.taken.begin(), state.taken.end(), false) -
                                            state.taken.begin());
            state.taken[slot] = true;
            state.holderSince[slot] = since;
            ++state.held;
            ++gates.entered;
            access = MountAccess::Entered;
            break;
        }
        if (now >= deadline)
            break;
        // Woken when a turn is given back; else it looks again when the running calls would stall
        // the file system, and at least once a stall limit, so that a call begun since (which
        // wakes nobody) is seen to stall within the limit.
        state.changed.wait_until(lock, std::min({deadline, StallsAt(state), now + kMountStallLimit}));
    }
    state.waiters.erase(std::find_if(state.waiters.begin(), state.waiters.end(),
                                     [&](const MountState::Waiter& waiter) { return waiter.ticket == me.ticket; }));
    state.waiting = state.waiters.size();
    if (access != MountAccess::Entered) {
        // The next in line may take the turn now.
        state.changed.notify_all();
        EraseIfIdle(gates, key);
        return MountTurn(mount.id, key, nullptr, 0, access);
    }
    return MountTurn(mount.id, key, &state, slot, access);
}

MountTurn::~MountTurn()
{
    if (!state_)
        return;
    Gates& gates = TheGates();
    std::unique_lock lock(gates.mutex);
    // The file system answered: the closes kept while it did not are made, within this turn.
    while (!state_->parked.empty() && !LookLocked(*state_, Clock::now())) {
        std::vector<std::function<void()>> closes;
        closes.swap(state_->parked);
        lock.unlock();
        for (std::function<void()>& close : closes) {
            BeginCall();
            close();
            EndCall();
        }
        closes.clear();
        lock.lock();
    }
    state_->taken[slot_] = false;
    --state_->held;
    --gates.entered;
    state_->calls[slot_] = 0;
    NoteAnswered(gates, fileSystem_);
    LookLocked(*state_, Clock::now());
    state_->changed.notify_all();
    EraseIfIdle(gates, fileSystem_);
}

void MountTurn::BeginCall() const
{
    const std::int64_t now = Nanoseconds(Clock::now());
    if (state_) {
        state_->callers[slot_] = ThisThread();
        // On a file system slow lately, the thread notes what it has run and waited for a processor
        // so far, so that a look at this call, however late, knows how much of its time was silence.
        state_->startOf[slot_] = 0;
        if (now - state_->lastSlowCall.load() < std::chrono::nanoseconds(kSlowSpell).count()) {
            if (const std::optional<std::int64_t> active = ThreadActive(ThisThread())) {
                state_->startActive[slot_] = *active;
                state_->startOf[slot_] = now;
            }
        }
        state_->calls[slot_] = now;
    }
    if (watched_turns) {
        watched_turns->fileSystem_ = fileSystem_;
        watched_turns->since_ = now;
    }
}

void MountTurn::EndCall() const
{
    if (state_) {
        const std::int64_t now = Nanoseconds(Clock::now());
        if (now - state_->calls[slot_].load() >= std::chrono::nanoseconds(kCallLookEvery).count())
            state_->lastSlowCall = now;
        state_->lastAnswer = now;
        state_->calls[slot_] = 0;
    }
    if (watched_turns)
        watched_turns->since_ = 0;
}

bool MountTurn::ShouldYield() const
{
    return state_ && state_->waiting.load() > 0 && Clock::now() - since_ >= kTurnSlice;
}

std::size_t MountTurn::Waiting() const
{
    return state_ ? state_->waiting.load() : 0;
}

bool MountCalls::Enter(const Mount& mount)
{
    if (held_ && (held_->FileSystem() != FileSystemOf(mount) || held_->ShouldYield()))
        held_.reset();
    if (held_)
        return true;
    MountTurn turn = MountTurn::Take(mount, deadline_, spent_, since_);
    if (!turn) {
        refusal_ = turn.Access();
        return false;
    }
    held_.emplace(std::move(turn));
    return true;
}

void MountCalls::Yield()
{
    if (held_ && held_->ShouldYield())
        held_.reset();
}

void MountCalls::CloseWithin(const Mount& mount, std::function<void()> close)
{
    if (held_ && (held_->FileSystem() != FileSystemOf(mount) || held_->ShouldYield()))
        held_.reset();
    if (!held_) {
        MountTurn turn = MountTurn::Take(mount, std::max(deadline_, Clock::now() + kMountStallLimit), spent_, since_);
        if (turn)
            held_.emplace(std::move(turn));
    }
    if (held_) {
        held_->BeginCall();
        close();
        held_->EndCall();
        return;
    }
    // Kept until the file system answers again: the thread that gives a turn back then closes it.
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    StateOf(gates, FileSystemOf(mount), mount).parked.push_back(std::move(close));
}

void MountCalls::Close(const Mount& mount, UniqueFd& fd)
{
    if (fd.Get() < 0)
        return;
    auto owned = std::make_shared<UniqueFd>(std::move(fd));
    CloseWithin(mount, [owned] { owned->Reset(); });
}

void MountCalls::Close(const Mount& mount, CountedFd& fd)
{
    if (fd.Get() < 0)
        return;
    auto owned = std::make_shared<CountedFd>(std::move(fd));
    CloseWithin(mount, [owned] { owned->Reset(); });
}

void MountCalls::Close(const Mount& mount, DIR*& directory, CountedFd& counted)
{
    if (!directory)
        return;
    auto count = std::make_shared<CountedFd>(std::move(counted));
    CloseWithin(mount, [directory = std::exchange(directory, nullptr), count] {
        ::closedir(directory);
        count->Reset();
    });
}

namespace {

bool FileSystemStalled(FileSystemKey key)
{
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    const auto it = gates.fileSystems.find(key);
    if (it == gates.fileSystems.end())
        return false;
    const bool stalled = LookLocked(*it->second, Clock::now());
    EraseIfIdle(gates, key);
    return stalled;
}

}  // namespace

bool MountStalled(const Mount& mount)
{
    return FileSystemStalled(FileSystemOf(mount));
}

bool MountStalled(MountId mount)
{
    return MountStalled(MountTable::Read().Find(mount));
}

bool AnsweredLately(const Mount& mount)
{
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    return gates.answered.count(FileSystemOf(mount)) != 0;
}

std::size_t StalledMounts()
{
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    const Clock::time_point now = Clock::now();
    std::size_t count = 0;
    for (auto& [key, state] : gates.fileSystems)
        count += LookLocked(*state, now);
    return count;
}

std::optional<Clock::duration> TurnWatch::HeldFor() const
{
    const std::int64_t since = since_.load();
    if (since == 0)
        return std::nullopt;
    return std::chrono::nanoseconds(Nanoseconds(Clock::now()) - since);
}

bool TurnWatch::Stalled() const
{
    const FileSystemKey key = fileSystem_.load();
    return key != 0 && FileSystemStalled(key);
}

Clock::time_point TurnWatch::NextLook() const
{
    const FileSystemKey key = fileSystem_.load();
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    const auto it = gates.fileSystems.find(key);
    return key == 0 || it == gates.fileSystems.end() ? Clock::time_point::max() : NextLookAt(*it->second);
}

void TurnWatch::WatchThisThread(std::shared_ptr<TurnWatch> watch)
{
    watched_turns = std::move(watch);
}

MountTable MountTable::Read()
{
    std::ifstream table("/proc/self/mountinfo");
    return Parse(table);
}

MountTable MountTable::Parse(std::istream& lines)
{
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(lines, line)) {
        // The mount id, the parent's, the device, the root within its file system, the mount
        // point, its options, optional fields up to "-", then the file system's type.
        std::istringstream fields(line);
        std::string field;
        Entry entry;
        int index = 0;
        bool typeNext = false;
        while (fields >> field) {
            if (index == 0)
                entry.id = std::strtoull(field.c_str(), nullptr, 10);
            else if (index == 1)
                entry.parent = std::strtoull(field.c_str(), nullptr, 10);
            else if (index == 2)
                entry.device = DeviceOf(field);
            else if (index == 4)
                entry.point = UnescapeMountField(field);
            else if (typeNext) {
                entry.type = field;
                break;
            } else if (index > 5 && field == "-")
                typeNext = true;
            ++index;
        }
        if (index >= 5)
            entries.push_back(std::move(entry));
    }
    return MountTable(std::move(entries));
}

MountTable::MountTable(std::vector<Entry> entries) : entries_(std::move(entries)) { }

std::optional<Mount> MountTable::MountAt(const std::string& point) const
{
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->point == point)
            return Mount{it->id, it->point, it->device};
    }
    return std::nullopt;
}

std::optional<MountTable::Entry> MountTable::ListedAt(const std::string& point, std::size_t index) const
{
    for (const Entry& entry : entries_) {
        if (entry.point == point && index-- == 0)
            return entry;
    }
    return std::nullopt;
}

std::optional<Mount> MountTable::MountNowAt(const std::string& point) const
{
    if (std::optional<Mount> mount = MountAt(point))
        return mount;
    return Read().MountAt(point);
}

Mount MountTable::MountOf(const std::string& path) const
{
    std::string prefix = path.empty() ? "/" : path;
    for (;;) {
        if (std::optional<Mount> mount = MountAt(prefix))
            return *mount;
        if (prefix == "/")
            return Mount{0, "/"};
        prefix = Parent(prefix);
    }
}

bool MountTable::IsMountPoint(const std::string& path) const
{
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.point == path; });
}

std::set<std::string> MountTable::MountPointsIn(const std::string& folder) const
{
    std::set<std::string> names;
    for (const Entry& entry : entries_) {
        if (entry.point != "/" && Parent(entry.point) == folder)
            names.insert(entry.point.substr(entry.point.rfind('/') + 1));
    }
    return names;
}

Mount MountTable::Find(MountId id) const
{
    const auto find = [id](const std::vector<Entry>& entries) -> std::optional<Mount> {
        for (const Entry& entry : entries) {
            if (entry.id == id)
                return Mount{entry.id, entry.point, entry.device};
        }
        return std::nullopt;
    };
    if (std::optional<Mount> mount = find(entries_))
        return *mount;
    // Mounted since this table was read, or of another mount namespace.
    if (std::optional<Mount> mount = find(Read().entries_))
        return *mount;
    return Mount{id, "", 0};
}

bool MountTable::IsProc(MountId id) const
{
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.id == id && entry.type == "proc"; });
}

bool MountTable::Covered(MountId id) const
{
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& one) { return one.id == id; });
    // Without what it stands on, nothing tells.
    if (entry == entries_.end() || entry->parent == 0)
        return false;
    const std::string& point = entry->point;
    // Whether the mount stands on `below`, through its parents (a walk no longer than the table).
    const auto standsOn = [&](MountId below) {
        MountId parent = entry->parent;
        for (std::size_t step = 0; step < entries_.size() && parent != 0; ++step) {
            if (parent == below)
                return true;
            const auto up =
                std::find_if(entries_.begin(), entries_.end(), [parent](const Entry& one) { return one.id == parent; });
            if (up == entries_.end() || up->parent == parent)
                return false;
            parent = up->parent;
        }
        return false;
    };
    for (auto later = entry + 1; later != entries_.end(); ++later) {
        const std::string& over = later->point;
        const bool above = over == point || over == "/" ||
            (point.size() > over.size() && point.compare(0, over.size(), over) == 0 && point[over.size()] == '/');
        if (above && !standsOn(later->id))
            return true;
    }
    return false;
}

std::optional<MountId> MountIdOf(int fd)
{
    const UniqueFd info(::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    if (info.Get() < 0)
        return std::nullopt;
    char text[1024];
    const ssize_t count = ::read(info.Get(), text, sizeof text - 1);
    if (count <= 0)
        return std::nullopt;
    text[count] = '\0';
    const char* field = std::strstr(text, "mnt_id:");
    if (!field)
        return std::nullopt;
    return std::strtoull(field + 7, nullptr, 10);
}

NameOnMount OpenOnMount(int folder, const std::string& name, MountId folderMount)
{
    // Set once the kernel (or a system call filter) turned openat2 down.
    static std::atomic<bool> withoutOpenat2{false};
    NameOnMount found;
    if (!withoutOpenat2.load()) {
        open_how how{};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_XDEV;
        const long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
        if (fd >= 0) {
            found.handle.Reset(static_cast<int>(fd));
            return found;
        }
        found.error = errno;
        if (found.error == EXDEV) {
            found.crosses = true;
            return found;
        }
        // An O_PATH open is never refused so otherwise.
        if (found.error != ENOSYS && found.error != EPERM)
            return found;
        withoutOpenat2 = true;
    }
    // Without openat2 the kernel crosses into the mount there, and the descriptor tells.
    found.handle.Reset(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (found.handle.Get() < 0) {
        found.error = errno;
        return found;
    }
    found.error = 0;
    const std::optional<MountId> id = MountIdOf(found.handle.Get());
    found.crosses = !id || *id != folderMount;
    return found;
}

PathWalk::PathWalk(std::string path, const ResolvedPath* base) : path_(std::move(path)), base_(base) { }

bool PathWalk::May(const Mount& mount)
{
    if (!*may_ || (*may_)(mount))
        return true;
    leftFor_ = mount;
    return false;
}

// Makes the call within the turn of the mount's file system, or none where the stage may not.
template <typename Call> PathWalk::Step PathWalk::Ask(const Mount& mount, Call&& call)
{
    if (!May(mount))
        return Step::LeftBefore;
    return calls_->Make(mount, std::forward<Call>(call)) ? Step::Made : Step::Failed;
}

// The mount named by the descriptor's identity, with the point the table gives it.
Mount PathWalk::MountNamed(MountId id, const std::optional<std::string>& path) const
{
    Mount mount = table_->Find(id);
    if (mount.point.empty() && path)
        mount.point = *path;
    return mount;
}

// Opening "/" or "." looks nothing up: no file system is asked.
bool PathWalk::Start(const char* where, std::optional<std::string> path)
{
    place_.handle.Reset(::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::optional<MountId> id = place_.handle.Get() >= 0 ? MountIdOf(place_.handle.Get()) : std::nullopt;
    if (!id)
        return false;
    place_.path = std::move(path);
    place_.mount = MountNamed(*id, place_.path);
    statted_ = false;
    return true;
}

// The name in the current folder (".." as any other), not followed: its descriptor and the mount it
// is on. Where the name leads onto another mount, the lookup is made again within the turn of the
// mount it leads to (`crossed` names it from the name's path), so that nothing of that mount is
// asked in the current mount's turn.
template <typename Crossed>
PathWalk::Step PathWalk::Open(const std::string& name, const std::optional<std::string>& path, Crossed&& crossed,
                              CountedFd& handle, Mount& mount)
{
    NameOnMount found;
    if (const Step step = Ask(place_.mount, [&] { found = OpenOnMount(place_.handle.Get(), name, place_.mount.id); });
        step != Step::Made)
        return step;
    if (!found.crosses) {
        if (found.handle.Get() < 0)
            return Step::Failed;
        handle = std::move(found.handle);
        mount = place_.mount;
        return Step::Made;
    }
    std::optional<Mount> over;
    if (path)
        over = crossed(*path);
    if (found.handle.Get() < 0) {
        // Where the path is not known (past a link of /proc), the mount cannot be named before the
        // lookup: it is made in the current mount's turn.
        int fd = -1;
        if (const Step step =
                Ask(over ? *over : place_.mount,
                    [&] { fd = ::openat(place_.handle.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
            step != Step::Made)
            return step;
        found.handle.Reset(fd);
        if (fd < 0)
            return Step::Failed;
    }
    // The mount there may have changed meanwhile: the descriptor tells.
    const std::optional<MountId> id = MountIdOf(found.handle.Get());
    if (!id)
        return Step::Failed;
    mount = over && over->id == *id ? *over : MountNamed(*id, path);
    handle = std::move(found.handle);
    return Step::Made;
}

PathWalk::Step PathWalk::Up()
{
    std::optional<std::string> path;
    if (place_.path)
        path = Parent(*place_.path);
    // Above a mount's root: the mount that holds the folder above.
    CountedFd handle;
    Mount mount;
    const Step step = Open(
        "..", path, [this](const std::string& folder) { return table_->MountOf(folder); }, handle, mount);
    if (step != Step::Made)
        return step;
    place_.handle = std::move(handle);
    place_.mount = std::move(mount);
    place_.path = std::move(path);
    statted_ = false;
    return Step::Made;
}

// The name in the current folder: where it is a link, its target's names are pushed to be walked.
PathWalk::Step PathWalk::Down(const std::string& name)
{
    ResolvedPath next;
    if (place_.path) {
        next.path = Join(*place_.path, name);
        // A crossing into a mount the stage may not call into is left before its lookup.
        if (*may_) {
            if (const std::optional<Mount> over = table_->MountAt(*next.path); over && !May(*over))
                return Step::LeftBefore;
        }
    }
    if (const Step step = Open(
            name, next.path, [this](const std::string& point) { return table_->MountNowAt(point); }, next.handle,
            next.mount);
        step != Step::Made)
        return step;
    if (!May(next.mount)) {
        // Crossed into by the kernel, unnamed before: a mount's root, never a link.
        place_ = std::move(next);
        statted_ = false;
        statusNext_ = true;
        return Step::LeftAfter;
    }
    bool statted = false;
    if (!calls_->Make(next.mount, [&] { statted = ::fstat(next.handle.Get(), &next.status) == 0; }) || !statted)
        return Step::Failed;
    if (!S_ISLNK(next.status.st_mode)) {
        place_ = std::move(next);
        statted_ = true;
        return Step::Made;
    }
    if (++links_ > kMaxLinksOnPath)
        return Step::Failed;
    if (table_->IsProc(next.mount.id)) {
        // The kernel's links (a process's root, cwd, exe, descriptors) lead where no text can: the
        // kernel follows them, asking nothing of where they lead.
        return Follow(name, next.mount);
    }
    std::string target(PATH_MAX, '\0');
    ssize_t length = -1;
    if (const Step step =
            Ask(next.mount, [&] { length = ::readlinkat(next.handle.Get(), "", target.data(), target.size()); });
        step != Step::Made)
        return step;
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return Step::Failed;
    target.resize(static_cast<std::size_t>(length));
    if (target[0] == '/' && !Start("/", std::string("/")))
        return Step::Failed;
    PushNames(pending_, target);
    return Step::Made;
}

// The kernel follows the link of /proc (within that mount's turn: it asks nothing of where the link
// leads); the status is asked of the mount it led to.
PathWalk::Step PathWalk::Follow(const std::string& name, const Mount& linkMount)
{
    int fd = -1;
    if (const Step step = Ask(linkMount, [&] { fd = ::openat(place_.handle.Get(), name.c_str(), O_PATH | O_CLOEXEC); });
        step != Step::Made)
        return step;
    CountedFd handle(fd);
    const std::optional<MountId> id = fd >= 0 ? MountIdOf(fd) : std::nullopt;
    if (!id)
        return Step::Failed;
    place_.handle = std::move(handle);
    place_.mount = MountNamed(*id, std::nullopt);
    place_.path.reset();
    statted_ = false;
    return StatPlace();
}

// The status of what the walk holds, asked of its mount.
PathWalk::Step PathWalk::StatPlace()
{
    statusNext_ = false;
    if (!May(place_.mount)) {
        statusNext_ = true;
        return Step::LeftAfter;
    }
    bool statted = false;
    if (!calls_->Make(place_.mount, [&] { statted = ::fstat(place_.handle.Get(), &place_.status) == 0; }) || !statted)
        return Step::Failed;
    statted_ = true;
    return Step::Made;
}

PathWalk::Stage PathWalk::Go(MountCalls& calls, const MountTable& table, const MayCall& may)
{
    calls_ = &calls;
    table_ = &table;
    may_ = &may;
    leftFor_.reset();
    if (resolved_)
        return Stage::Resolved;
    if (!started_) {
        started_ = true;
        PushNames(pending_, path_);
        if (!path_.empty() && path_[0] == '/') {
            if (!Start("/", std::string("/")))
                return Stage::Failed;
        } else if (base_) {
            place_.handle.Reset(::fcntl(base_->handle.Get(), F_DUPFD_CLOEXEC, 0));
            if (place_.handle.Get() < 0)
                return Stage::Failed;
            place_.mount = base_->mount;
            place_.status = base_->status;
            place_.path = base_->path;
            statted_ = true;
        } else if (!Start(".", WorkingFolderPath())) {
            return Stage::Failed;
        }
        base_ = nullptr;
    }
    const auto stage = [](Step step) { return step == Step::Failed ? Stage::Failed : Stage::Left; };
    if (statusNext_) {
        if (const Step step = StatPlace(); step != Step::Made)
            return stage(step);
    }
    while (!pending_.empty()) {
        std::string name = std::move(pending_.back());
        pending_.pop_back();
        // Only a folder has names below it, and "" or "." after a name asks for one.
        if (statted_ && !S_ISDIR(place_.status.st_mode))
            return Stage::Failed;
        if (name.empty() || name == ".")
            continue;
        const Step step = name == ".." ? Up() : Down(name);
        if (step == Step::LeftBefore)
            pending_.push_back(std::move(name));
        if (step != Step::Made)
            return stage(step);
    }
    if (!statted_) {
        if (const Step step = StatPlace(); step != Step::Made)
            return stage(step);
    }
    resolved_ = true;
    return Stage::Resolved;
}

MayCall OnTheWayTo(const MountTable& table, const Mount& mount)
{
    std::set<FileSystemKey> fileSystems{FileSystemOf(mount)};
    const std::vector<MountTable::Entry>& entries = table.Entries();
    const auto find = [&](MountId id) {
        return std::find_if(entries.begin(), entries.end(),
                            [id](const MountTable::Entry& entry) { return entry.id == id; });
    };
    auto at = find(mount.id);
    // Up the mounts each is mounted on, as far as the table names them (a loop ends there too).
    for (std::size_t steps = 0; at != entries.end() && steps < entries.size(); ++steps) {
        const auto parent = at->parent == at->id ? entries.end() : find(at->parent);
        if (parent == entries.end())
            break;
        fileSystems.insert(FileSystemOf(Mount{parent->id, parent->point, parent->device}));
        at = parent;
    }
    return [fileSystems = std::move(fileSystems)](const Mount& other) {
        return fileSystems.count(FileSystemOf(other)) != 0;
    };
}

std::optional<ResolvedPath> ResolvePath(MountCalls& calls, const MountTable& table, const std::string& path,
                                        const ResolvedPath* base, const Mount* stayOn, std::optional<Mount>* leftFor)
{
    PathWalk walk(path, base);
    MayCall may;
    if (stayOn)
        may = [stayOn](const Mount& mount) { return SameFileSystem(mount, *stayOn); };
    switch (walk.Go(calls, table, may)) {
    case PathWalk::Stage::Resolved:
        return walk.Take();
    case PathWalk::Stage::Left:
        if (leftFor)
            *leftFor = walk.LeftFor();
        break;
    case PathWalk::Stage::Failed:
        break;
    }
    return std::nullopt;
}

}  // namespace Util
