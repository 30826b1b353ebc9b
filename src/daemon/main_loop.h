// The main loop: a one-second tick with the publish step (registration and command intake),
// the configuration re-read, and the sleep of the refresh interval with its back-off; after the
// first pass the tick is slept together with the sleep before it.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>

#include "daemon/agent.h"

using FileTime = std::optional<std::chrono::system_clock::time_point>;

// What the loop does at each step. Empty steps are skipped.
struct MainLoopSteps {
    // The monotonic clock of the delays, the update check's period and the publish's length.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The wall clock of the "Start publish" line.
    std::function<std::time_t()> wallTime;
    // Sleeps so long, or less when a stop is requested.
    std::function<void(std::chrono::steady_clock::duration pause)> sleep;
    std::function<bool()> publish;
    std::function<FileTime()> configurationFileTime;
    // The configuration file changed: read it again and rebuild what depends on it.
    std::function<void()> configurationChanged;
    std::function<void()> startStatusReport;
    std::function<void()> sendStartupNotification;
    std::function<void(bool firstPass)> startUpdateCheck;
};

class MainLoop {
public:
    // startTime: when the service last answered at start-up (none when it did not: the delays
    // have passed). The agent's stop ends the loop; its registration state holds the refresh
    // intervals.
    MainLoop(Agent& agent, MainLoopSteps steps, std::optional<std::chrono::steady_clock::time_point> startTime,
             bool startupNotificationDone, FileTime configurationTime);

    // Runs passes while the agent's stop runs; the exit status: 0, or 1 when the configuration file
    // could no longer be read.
    int Run();
    // One pass; false when the loop ends.
    bool RunPass();

    int BackOff() const { return backOff_; }
    int ExitStatus() const { return exitStatus_; }

private:
    void StartOnceSteps(std::chrono::steady_clock::time_point now);
    // False when the configuration file could not be read while running.
    bool CheckConfiguration();
    void Sleep(std::chrono::steady_clock::time_point publishStart, bool published, bool threw);

    Agent& agent_;
    MainLoopSteps steps_;
    std::optional<std::chrono::steady_clock::time_point> startTime_;
    std::chrono::steady_clock::time_point lastUpdateCheck_;  // set on the first pass
    bool firstPass_ = true;
    bool tickTaken_ = false;  // the last sleep also held the next pass's tick
    bool startupNotificationDone_;
    bool statusReportStarted_ = false;
    int backOff_ = 0;
    int countdown_ = 6;
    FileTime configurationTime_;
    int exitStatus_ = 0;
};
