#include "monitoring/watchers.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <set>

#include "monitoring/port_probes.h"
#include "platform/log.h"
#include "platform/scope_guard.h"

ResultTable<MonitoredCertificate, Watched<SslCertificateCheck>> certificate_results;
ResultTable<MonitoredWebSite, Watched<UrlCheckResult>> website_results;
ResultTable<MonitoredPort, Watched<bool>> port_results;
ResponseHistory website_response_history;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

void add_headline(Notification& notification, const NotificationMessage& message)
{
    notification.AddTitle(message);
    notification.AddMessage(message);
}

const char* protocol(int type)
{
    return type == 1 ? "UDP" : "TCP";
}

std::string address_text(const MonitoredPort& port)
{
    return port.Address.empty() ? "local" : port.Address;
}

std::int64_t whole_milliseconds(double value)
{
    if (!(value > -9.2e18 && value < 9.2e18))
        return 0;
    return static_cast<std::int64_t>(value);
}

bool keep_going(const WatcherEnvironment& env)
{
    return !env.running || env.running();
}

TimePoint probe_time(const WatcherEnvironment& env)
{
    return env.now ? env.now() : std::chrono::steady_clock::now();
}

// An item's result from a probe that started at `probed`, with what the earlier probes found (the
// item's last entry): a failing one keeps the span of the last when that failed too, else starts
// one at its probe; a good one has none and is the latest good one; one that tells neither
// (nullopt) changes nothing.
template <typename Key, typename Result>
Watched<Result> with_span(const std::map<Key, Watched<Result>>& last, const Key& key, Result result,
                          std::optional<bool> failed, TimePoint probed)
{
    Watched<Result> watched{std::move(result), std::nullopt, std::nullopt};
    const auto found = last.find(key);
    if (found != last.end()) {
        watched.failingSince = found->second.failingSince;
        watched.lastGood = found->second.lastGood;
    }
    if (!failed.has_value())
        return watched;
    if (!*failed) {
        watched.failingSince.reset();
        watched.lastGood = probed;
    } else if (!watched.failingSince) {
        watched.failingSince = probed;
    }
    return watched;
}

bool Stopping(const AlertEnvironment& env)
{
    return env.running && !env.running();
}

// One certificate run shared with its helpers: the next server to probe, the results of the
// last run and the helpers still running.
struct CertificateRun {
    std::vector<MonitoredCertificate> list;
    ResultTable<MonitoredCertificate, Watched<SslCertificateCheck>>::Map last;
    std::mutex mutex;
    std::condition_variable helpersDone;
    std::size_t next = 0;
    std::size_t helpers = 0;
};

// Probes the servers not yet taken, one at a time, storing each result as its probe ends.
void probe_certificates(const WatcherEnvironment& env, CertificateRun& run)
{
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(run.mutex);
            if (run.next >= run.list.size())
                return;
            index = run.next++;
        }
        if (!keep_going(env))
            return;
        const MonitoredCertificate& certificate = run.list[index];
        const TimePoint probed = probe_time(env);
        SslCertificateCheck result = env.checkCertificate(certificate.Server, std::to_string(certificate.Port));
        result.host = certificate.Server;
        if (result.error)
            Log::Debug("Check SSL certificate: url: %s, error: %s", certificate.Server.c_str(), result.error);
        else if (result.warning)
            Log::Debug("Check SSL certificate: url: %s, days until expire: %d, warrning: %s",
                       certificate.Server.c_str(), result.daysUntilExpiry, result.warning);
        else if (result.status)
            Log::Debug("Check SSL certificate: url: %s, days until expire: %d, status: %s", certificate.Server.c_str(),
                       result.daysUntilExpiry, result.status);
        // A failed check tells nothing about the expiry.
        std::optional<bool> expiring;
        if (!result.error)
            expiring = env.certificateExpiring && env.certificateExpiring(result);
        certificate_results.Store(certificate, with_span(run.last, certificate, std::move(result), expiring, probed));
    }
}

}  // namespace

void ResponseHistory::Append(const std::string& key, std::int64_t milliseconds)
{
    std::lock_guard lock(mutex_);
    push_capped(history_[key], milliseconds, kLimit);
}

std::vector<std::int64_t> ResponseHistory::Get(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    const auto found = history_.find(key);
    return found == history_.end() ? std::vector<std::int64_t>{} : found->second;
}

std::map<std::string, std::vector<std::int64_t>> ResponseHistory::Copy() const
{
    std::lock_guard lock(mutex_);
    return history_;
}

void ResponseHistory::Clear()
{
    std::lock_guard lock(mutex_);
    history_.clear();
}

bool website_failed(const UrlCheckResult& result)
{
    return result.responseTimeMs == 0 || result.httpCode <= 100 || result.httpCode >= 400;
}

int certificate_days(const SslCertificateCheck& check, std::time_t now)
{
    return check.expiresAt != 0 ? days_until_expiry(check.expiresAt, now) : check.daysUntilExpiry;
}

bool certificate_expiring(const SslCertificateCheck& check, std::chrono::hours interval, std::time_t now)
{
    return static_cast<long long>(certificate_days(check, now)) * 24 <= interval.count();
}

std::string website_history_key(const MonitoredWebSite& site)
{
    return site.Name + "_" + site.Url + "_" + (site.Type == 0 ? "GET" : "HEAD");
}

std::string port_alert_key(const MonitoredPort& port)
{
    return std::to_string(port.Number) + "_" + address_text(port) + "_" + protocol(port.Type);
}

std::string website_alert_key(const MonitoredWebSite& site)
{
    return site.Name + "_" + site.Url;
}

std::string certificate_alert_key(const MonitoredCertificate& certificate)
{
    return certificate.Server + "_" + std::to_string(certificate.Port);
}

WatcherEnvironment real_probes()
{
    WatcherEnvironment env;
    env.checkCertificate = [](const std::string& host, const std::string& port) {
        return check_ssl_certificate(host.c_str(), port.c_str());
    };
    env.checkUrl = [](const std::string& url, bool head) { return check_url(url.c_str(), head); };
    env.checkTcp = [](const std::string& host, int port) { return check_tcp_port(host.c_str(), port); };
    env.checkUdp = [](int port) { return check_udp_port(port); };
    return env;
}

void run_certificate_watcher(const WatcherEnvironment& env)
{
    const auto run = std::make_shared<CertificateRun>();
    run->list = env.certificates();
    Log::Debug("Found %zu monitored certificates", run->list.size());
    // A server no longer configured goes at once; the others keep their last result until their
    // probe ends, so that one slow server holds back nobody else's.
    certificate_results.KeepOnly(std::set<MonitoredCertificate>(run->list.begin(), run->list.end()));
    run->last = certificate_results.Copy();
    // The helpers have returned before the run does, also when it unwinds.
    const auto waitForHelpers = Util::MakeScopeGuard([&run] {
        std::unique_lock lock(run->mutex);
        run->helpersDone.wait(lock, [&run] { return run->helpers == 0; });
    });
    const auto finished = [](CertificateRun& shared) {
        std::lock_guard lock(shared.mutex);
        --shared.helpers;
        shared.helpersDone.notify_all();
    };
    const std::size_t probesAtOnce = std::min(run->list.size(), kCertificateProbesAtOnce);
    for (std::size_t helper = 1; helper < probesAtOnce && env.startThread; ++helper) {
        {
            std::lock_guard lock(run->mutex);
            ++run->helpers;
        }
        const bool started = env.startThread([run, env, finished] {
            const auto done = Util::MakeScopeGuard([&] { finished(*run); });
            probe_certificates(env, *run);
        });
        if (!started) {
            finished(*run);
            break;
        }
    }
    probe_certificates(env, *run);
}

void run_website_watcher(const WatcherEnvironment& env)
{
    ResultTable<MonitoredWebSite, Watched<UrlCheckResult>>::Map fresh;
    const auto last = website_results.Copy();
    const std::vector<MonitoredWebSite> list = env.websites();
    Log::Debug("Found %zu monitored sites", list.size());
    for (const MonitoredWebSite& site : list) {
        if (!keep_going(env))
            return;
        const TimePoint probed = probe_time(env);
        UrlCheckResult result = env.checkUrl(site.Url, site.Type != 0);
        result.url = site.Url;
        const std::int64_t time = whole_milliseconds(result.responseTimeMs);
        website_response_history.Append(website_history_key(site), time);
        Log::Debug("Website name: %s, url %s, status %s, time %" PRId64 " ms", site.Name.c_str(), site.Url.c_str(),
                   result.statusText.c_str(), time);
        const bool failed = website_failed(result);
        fresh[site] = with_span(last, site, std::move(result), failed, probed);
    }
    website_results.Replace(std::move(fresh));
}

void run_port_watcher(const WatcherEnvironment& env)
{
    const std::vector<MonitoredPort> list = env.ports();
    const auto last = port_results.Copy();
    ResultTable<MonitoredPort, Watched<bool>>::Map fresh;
    if (!list.empty())
        Log::Debug("port_watcher_thread");
    for (const MonitoredPort& port : list) {
        if (!keep_going(env))
            return;
        const TimePoint probed = probe_time(env);
        errno = 0;
        const int code = port.Type == 1 ? env.checkUdp(port.Number) : env.checkTcp(port.Address, port.Number);
        const int error = errno;
        fresh[port] = with_span(last, port, code == 0, code != 0, probed);
        if (code != 0 && Log::Debugging()) {
            char buffer[128];
            const char* text = strerror_r(error, buffer, sizeof buffer);
            Log::Debug("%s(%d,%d,%s) while checking %s port %s:%d", port_check_error_text(code), code, error, text,
                       protocol(port.Type), address_text(port).c_str(), port.Number);
        }
    }
    port_results.Replace(std::move(fresh));
}

WatchAlerts::WatchAlerts(AlertEnvironment environment, WatchAlertSettings settings)
    : env_(std::move(environment)), settings_(std::move(settings))
{
}

void WatchAlerts::CheckForClosedPorts()
{
    const auto ports = port_results.Copy();
    const TimePoint now = env_.now();
    for (const ResourceNotificationSettings& settings : env_.resourceSettings()) {
        if (Stopping(env_))
            return;
        if (!settings.SendNotificationOnPortNotAccessible.value_or(false))
            continue;
        const std::chrono::minutes wait = settings.PortInterval.value_or(std::chrono::minutes(5));
        const NotificationPriority priority =
            settings.PrioritySendNotificationOnPortNotAccessible.value_or(NotificationPriority::Normal);
        for (const auto& [port, watched] : ports) {
            if (Stopping(env_))
                return;
            // Open, or not closed long enough since its first failing probe after the last good one.
            if (watched.result || !watched.failingSince || !held_for(now - *watched.failingSince, wait))
                continue;
            const std::string key = port_alert_key(port);
            Notification notification(NotificationType::PORT_NOT_AVAILABLE, key, priority, env_.computerIdentifier());
            notification.SetParameters("{\"portNumber\" : " + json_string(std::to_string(port.Number)) +
                                       ",\"ipAddress\" : " + json_string(address_text(port)) + "}");
            const std::string label =
                port.Name + " (" + protocol(port.Type) + " " + std::to_string(port.Number) + ")";
            add_headline(notification, message_line(NotificationTemplate::PortClosed, 0,
                                            {label, env_.computerName(), env_.groupName()}));
            env_.fire(notification);
        }
    }
}

void WatchAlerts::CheckForUnavailableWebsites()
{
    if (!settings_.websiteEnabled())
        return;
    const auto sites = website_results.Copy();
    const TimePoint now = env_.now();
    const std::chrono::minutes wait = settings_.websiteMinutes();
    for (const auto& [site, watched] : sites) {
        if (Stopping(env_))
            return;
        // Available, or not failing long enough since its first failed probe after the last good one.
        if (!website_failed(watched.result) || !watched.failingSince || !held_for(now - *watched.failingSince, wait))
            continue;
        const std::string key = website_alert_key(site);
        Notification notification(NotificationType::WEB_SITE_ERROR, key, settings_.websitePriority(),
                                  env_.computerIdentifier());
        notification.SetParameters("{\"url\" : " + json_string(site.Url) + "}");
        add_headline(
            notification,
            message_line(NotificationTemplate::WebsiteUnavailable, 0,
                         {site.Name, site.Url, env_.computerName(), env_.groupName(), watched.result.statusText}));
        env_.fire(notification);
    }
}

void WatchAlerts::CheckForCertificateExpiration()
{
    if (!settings_.certificateEnabled())
        return;
    const long long intervalHours = settings_.certificateInterval().count();
    const auto certificates = certificate_results.Copy();
    std::set<std::string> seen;
    for (const auto& [certificate, watched] : certificates) {
        if (Stopping(env_))
            return;
        const SslCertificateCheck& result = watched.result;
        const std::string key = certificate_alert_key(certificate);
        seen.insert(key);
        // A failed check changes nothing.
        if (result.error)
            continue;
        const std::time_t wallNow = env_.wallTime();
        const int days = certificate_days(result, wallNow);
        const NotificationType type =
            days < 0 ? NotificationType::SSL_CERTIFICATE_HAS_EXPIRED : NotificationType::SSL_CERTIFICATE_WILL_EXPIRE;
        Log::Debug("Certificate daydiff :%d, NotificationOnCertificateExpirationInterval days: %lld", days,
                   intervalHours / 24);
        const bool holds = certificate_expiring(result, std::chrono::hours(intervalHours), wallNow);
        const auto found = certificateState.find(key);
        if (!holds) {
            if (found != certificateState.end())
                certificateState.erase(found);
            continue;
        }
        const TimePoint now = env_.now();
        if (found == certificateState.end()) {
            certificateState.emplace(key, now);
            continue;
        }
        // A probe found it not expiring since a pass first saw it expiring: the wait starts again
        // at the first probe that found it expiring after that one, or here.
        if (watched.lastGood && *watched.lastGood > found->second)
            found->second = watched.failingSince.value_or(now);
        if (!held_for(now - found->second, kCertificateWait))
            continue;
        certificateState.erase(found);
        Log::Debug("Send certificate expiration notification for '%s'", certificate.Server.c_str());
        Notification notification(type, key, settings_.certificatePriority(), env_.computerIdentifier());
        const std::string& host = certificate.Server;
        NotificationMessage message;
        if (days >= 2)
            message = message_line(NotificationTemplate::SSLExpires, 0, {host, std::to_string(days)});
        else if (days == 1)
            message = message_line(NotificationTemplate::SSLExpiresTomorrow, 0, {host});
        else if (days == 0)
            message = message_line(NotificationTemplate::SSLExpiredToday, 0, {host});
        else if (days == -1)
            message = message_line(NotificationTemplate::SSLExpiredYesterday, 0, {host});
        else
            message = message_line(NotificationTemplate::SSLExpired, 0, {host, std::to_string(-static_cast<long long>(days))});
        add_headline(notification, message);
        env_.fire(notification);
    }
    for (auto it = certificateState.begin(); it != certificateState.end();)
        it = seen.count(it->first) ? std::next(it) : certificateState.erase(it);
}
