#include "daemon/main_loop.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "config/effective_settings.h"
#include "platform/log.h"
#include "self_update/self_update.h"

namespace {

constexpr int kPassesBeforeBackOff = 6;
constexpr std::chrono::seconds kTick{1};
constexpr std::chrono::seconds kStartupNotificationDelay{5};
constexpr std::chrono::seconds kStatusReportDelay{10};

void log_publish_start(std::time_t start)
{
    struct tm local;
    char text[32];
    if (localtime_r(&start, &local) && asctime_r(&local, text))
        Log::Debug("Start publish: %s", text);
}

// True when the syslog settings in force ask for the periodic status report.
bool status_report_enabled()
{
    const SyslogSettings syslog = Core::EffectiveSettings::Instance().GetSyslogSettings();
    return syslog.EnableSyslog.has_value() && syslog.EnableSyslogReport;
}

}  // namespace

MainLoop::MainLoop(Agent& agent, MainLoopSteps steps, std::optional<std::chrono::steady_clock::time_point> startTime,
                   bool startupNotificationDone, FileTime configurationTime)
    : agent_(agent),
      steps_(std::move(steps)),
      startTime_(startTime),
      startupNotificationDone_(startupNotificationDone),
      configurationTime_(configurationTime)
{
}

int MainLoop::Run()
{
    while (RunPass()) {
    }
    return exitStatus_;
}

bool MainLoop::RunPass()
{
    if (!agent_.stop.Running())
        return false;
    // After the first pass the tick was slept with the pass before's refresh sleep.
    if (!tickTaken_)
        steps_.sleep(kTick);
    tickTaken_ = false;
    // A stop requested during the tick ends the loop before another registration.
    if (!agent_.stop.Running())
        return false;
    StartOnceSteps(steps_.now());

    const std::chrono::steady_clock::time_point publishStart = steps_.now();
    bool published = true;
    bool threw = true;
    if (Log::Debugging())
        log_publish_start(steps_.wallTime());
    try {
        published = steps_.publish();
        threw = false;
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "%s", error.what());
    }

    if (!CheckConfiguration()) {
        exitStatus_ = 1;
        return false;
    }
    if (agent_.stop.Running())
        Sleep(publishStart, published, threw);
    firstPass_ = false;
    return true;
}

void MainLoop::StartOnceSteps(std::chrono::steady_clock::time_point now)
{
    const std::chrono::steady_clock::duration sinceStart =
        startTime_ ? now - *startTime_ : std::chrono::steady_clock::duration::max();
    if (!statusReportStarted_ && sinceStart > kStatusReportDelay && steps_.startStatusReport &&
        status_report_enabled()) {
        statusReportStarted_ = true;
        steps_.startStatusReport();
    }
    if (!startupNotificationDone_ && sinceStart > kStartupNotificationDelay) {
        startupNotificationDone_ = true;
        if (steps_.sendStartupNotification)
            steps_.sendStartupNotification();
    }
    if (firstPass_ || now - lastUpdateCheck_ >= kUpdateCheckPeriod) {
        lastUpdateCheck_ = now;
        if (steps_.startUpdateCheck)
            steps_.startUpdateCheck(firstPass_);
    }
}

bool MainLoop::CheckConfiguration()
{
    const FileTime time = steps_.configurationFileTime();
    if (!time) {
        // After a stop request (the configuration may have been erased) the loop ends in order.
        if (!agent_.stop.Running())
            return true;
        syslog(LOG_ERR, "Failed to access config");
        return false;
    }
    if (time != configurationTime_) {
        configurationTime_ = time;
        steps_.configurationChanged();
    }
    return true;
}

void MainLoop::Sleep(std::chrono::steady_clock::time_point publishStart, bool published, bool threw)
{
    const std::chrono::steady_clock::duration publishLength = steps_.now() - publishStart;
    // The lines and the back-off count whole seconds; the pause is the exact rest of the interval.
    const int took = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(publishLength).count());
    if (!published) {
        if (countdown_ > 0)
            --countdown_;
    } else {
        backOff_ = 0;
        countdown_ = kPassesBeforeBackOff;
    }
    const RegistrationState& registration = agent_.registration;
    int sleep = registration.minRefreshInterval + backOff_;
    if (took > 0)
        sleep -= took;
    // From the publish's start to the next one's: the interval and the tick, however long the
    // publish took within it; never more than the maximum, never less than nothing.
    const std::chrono::steady_clock::duration pause = std::clamp<std::chrono::steady_clock::duration>(
        std::chrono::seconds(registration.minRefreshInterval + backOff_) - publishLength,
        std::chrono::steady_clock::duration::zero(), std::chrono::seconds(registration.maxRefreshInterval));
    if (!threw)
        Log::Debug("Publish took: %gs", static_cast<double>(took));
    if (sleep > 0) {
        if (sleep > registration.maxRefreshInterval) {
            sleep = registration.maxRefreshInterval;
            Log::Debug("Publish will sleep for: %d", sleep);
        }
    } else if (sleep < 0) {
        Log::Debug("Publish will not sleep  because: %d", sleep);
    }
    if (sleep < registration.maxRefreshInterval && countdown_ == 0) {
        ++backOff_;
        countdown_ = kPassesBeforeBackOff;
    }
    // The next pass's tick joins this sleep: one wake-up per pass.
    steps_.sleep(pause + kTick);
    tickTaken_ = true;
}
