#include "daemon/agent.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/background_threads.h"
#include "platform/live_groups.h"
#include "platform/stop_line.h"

int Agent::Start(std::vector<Stage> stages)
{
    stages_ = std::move(stages);
    started_ = 0;
    failStatus = 1;
    for (const Stage& stage : stages_) {
        if (!stage.start()) {
            const int status = failStatus;
            Stop(status);
            return status;
        }
        ++started_;
    }
    return -1;
}

void Agent::Stop(int status)
{
    stopStatus = status;
    // The loop may also end on an unreadable configuration: every waiting thread wakes now.
    stop.Request();
    DropWaitingRuns();
    // What the daemon started ends first (SIGTERM, the grace, SIGKILL); no group starts after.
    // The tools of collections whose answers are on their way (a process list's ps) are spared:
    // each ends its own as the delivery grace ends.
    Util::LiveGroups::EndAll(Util::kStopGrace, true);
    for (std::size_t i = started_; i-- > 0;) {
        if (stages_[i].halt)
            stages_[i].halt();
    }
    for (std::size_t i = started_; i-- > 0;) {
        if (stages_[i].release)
            stages_[i].release();
    }
    started_ = 0;
}

void Agent::DropWaitingRuns()
{
    const std::vector<std::string> dropped =
        Util::BackgroundThreads::Instance().CloseLane(Util::BackgroundThreads::Lane::Runs);
    Util::StopLine::NameAll(std::to_string(dropped.size()) + " automation runs waiting for a slot were dropped",
                            dropped);
}

void Agent::DropWaitingCommands()
{
    const std::vector<std::string> dropped = Util::BackgroundThreads::Instance().Close();
    Util::StopLine::NameAll(std::to_string(dropped.size()) + " commands waiting for a slot were dropped", dropped);
}

void Agent::WaitForBackgroundThreads(std::chrono::steady_clock::duration bound)
{
    Util::BackgroundThreads& threads = Util::BackgroundThreads::Instance();
    DropWaitingCommands();
    if (threads.WaitIdle(bound))
        return;
    syslog(LOG_WARNING, "%zu background thread(s) still running; exiting", threads.Running());
    Abandon();
}

void Agent::Abandon()
{
    // The groups had their grace when the stop began: what is left of them is killed.
    Util::LiveGroups::EndAll(std::chrono::milliseconds(0));
    for (std::size_t i = started_; i-- > 0;) {
        if (stages_[i].abandon)
            stages_[i].abandon();
    }
    std::fflush(nullptr);
    ::_exit(stopStatus);
}
