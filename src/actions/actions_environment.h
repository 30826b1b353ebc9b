// What the remote actions need of the daemon: connections, the identifier in force, stop-aware
// pauses, counted threads and a process runner. The daemon fills it; tests give their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/mount_gates.h"
#include "platform/process.h"
#include "platform/stop_token.h"

class Connection;

namespace Actions {

struct Environment {
    // A connection with the settings in force; null when none could be made.
    std::function<std::unique_ptr<Connection>()> connect;
    // The device identifier in force when a request is built.
    std::function<std::string()> computerIdentifier;
    // Pauses for the duration; false when the daemon is stopping (the caller then ends).
    std::function<bool(std::chrono::milliseconds)> pause;
    // The daemon's stop: asked whether the daemon stops, and waited on with descriptors that a
    // stop must end (its Event); none in tests that need no stop.
    const Util::StopToken* stop = nullptr;
    // Starts a counted long-lived thread; false when none could be started.
    std::function<bool(std::function<void()>)> startThread;
    // The runner of the interactive actions' helper commands.
    std::function<std::unique_ptr<Util::IProcessFactory>()> processes;
    // Hands the rest of the view that runs on this thread on to the file system of the mount its
    // path leads to, to run once that file system has a place for it, in the view's turn; false
    // when it cannot (the view moved too often). None: views are not placed, and ask every file
    // system from where they run.
    std::function<bool(const Util::Mount& to, std::function<void()> rest)> moveView;
};

// Why no run thread took a run: every slot and the whole queue were taken, or no thread could be
// made (the process limit reached).
enum class RunRefusal { TooManyRuns, NoThread };

// A run registered when its command arrives, so that a stop finds it from then on: the body that
// fetches and runs it, for a run thread, and what is done instead when no run thread takes it
// (the run is refused: logged and reported as failed, with the reason). An empty body: nothing to
// run.
struct PreparedRun {
    std::function<void()> body;
    std::function<void(RunRefusal)> refuse;
};

// Bytes of a run's output kept in memory; the rest is read and dropped, the result trimmed.
inline constexpr std::size_t kKeptOutputBytes = 16u << 20;
// Bytes of all ad-hoc executions kept for later requests: past it the oldest finished ones
// lose their output first (their summary stays), then their summary.
inline constexpr std::size_t kKeptResultBytes = 64u << 20;
// Bytes of the results (and of the task progress records) waiting for upload: past it the
// oldest lose their output first, then their place in the queue; each is logged.
inline constexpr std::size_t kQueuedResultBytes = 64u << 20;

// A service limit in bytes (64-bit on the wire) as the runs use it: 0 to INT32_MAX.
unsigned ClampOutputLimit(long long limit);

// 100-nanosecond ticks since 0001-01-01 UTC (decimal text, read as strtoll reads it) to Unix seconds.
long long TicksToUnixSeconds(const std::string& ticks);

// A decimal id: the whole text as a 64-bit number; throws std::invalid_argument otherwise.
long long ParseId(const std::string& text);

}  // namespace Actions
