// The certificate, web-site and port watchers with their result tables, the web sites'
// response-time histories, and the alert checks that turn the results into notifications.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/monitored_items.h"
#include "monitoring/resource_alerts.h"
#include "monitoring/ssl_certificate_check.h"
#include "monitoring/url_check.h"

// A watcher's latest results: replaced whole at the end of a run, or stored item by item as
// each probe ends; readers copy.
template <typename Key, typename Value>
class ResultTable {
public:
    using Map = std::map<Key, Value>;

    void Replace(Map fresh)
    {
        std::lock_guard lock(mutex_);
        map_.swap(fresh);
    }
    void Store(const Key& key, Value value)
    {
        std::lock_guard lock(mutex_);
        map_.insert_or_assign(key, std::move(value));
    }
    // Drops the results of every key not listed.
    void KeepOnly(const std::set<Key>& keys)
    {
        std::lock_guard lock(mutex_);
        for (auto it = map_.begin(); it != map_.end();)
            it = keys.count(it->first) ? std::next(it) : map_.erase(it);
    }
    Map Copy() const
    {
        std::lock_guard lock(mutex_);
        return map_;
    }
    void Clear() { Replace({}); }

private:
    mutable std::mutex mutex_;
    Map map_;
};

// Response times in whole milliseconds per web-site history key, at most 50 each, oldest first.
class ResponseHistory {
public:
    static constexpr std::size_t kLimit = 50;

    void Append(const std::string& key, std::int64_t milliseconds);
    std::vector<std::int64_t> Get(const std::string& key) const;
    std::map<std::string, std::vector<std::int64_t>> Copy() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::int64_t>> history_;
};

// What a watcher keeps of an item: its latest result, and what its probes found of it over time.
// The alert pass counts a condition's span from them, so that a good probe between two passes
// starts the span again though no pass read it.
template <typename Result> struct Watched {
    Result result{};
    // The start of the first probe that found it failing after the last one that found it good;
    // none while the latest probe found it good.
    std::optional<std::chrono::steady_clock::time_point> failingSince;
    // The start of the latest probe that found it good; none before one.
    std::optional<std::chrono::steady_clock::time_point> lastGood;
};

extern ResultTable<MonitoredCertificate, Watched<SslCertificateCheck>> certificate_results;
extern ResultTable<MonitoredWebSite, Watched<UrlCheckResult>> website_results;
extern ResultTable<MonitoredPort, Watched<bool>> port_results;  // true: open
extern ResponseHistory website_response_history;

// The latest results of a table's copy, without their spans.
template <typename Key, typename Result>
std::map<Key, Result> latest_results(const std::map<Key, Watched<Result>>& table)
{
    std::map<Key, Result> results;
    for (const auto& [key, watched] : table)
        results.emplace_hint(results.end(), key, watched.result);
    return results;
}

// A web site that did not answer, or answered with a code of 100 or less, or of 400 or more.
bool website_failed(const UrlCheckResult& result);
// Whole days from the wall-clock time given until the certificate a check read expires (negative
// once it has).
int certificate_days(const SslCertificateCheck& check, std::time_t now);
// Whether it expires within the interval then (expired ones included).
bool certificate_expiring(const SslCertificateCheck& check, std::chrono::hours interval, std::time_t now);

// "<Name>_<Url>_GET" or "..._HEAD".
std::string website_history_key(const MonitoredWebSite& site);
// "<Number>_<Address or local>_<TCP or UDP>".
std::string port_alert_key(const MonitoredPort& port);
// "<Name>_<Url>".
std::string website_alert_key(const MonitoredWebSite& site);
// "<Server>_<Port>".
std::string certificate_alert_key(const MonitoredCertificate& certificate);

// Certificate probes under way at once: the run's own and those of its helper threads.
inline constexpr std::size_t kCertificateProbesAtOnce = 8;
// The thread name of the certificate run's helpers.
inline constexpr char kCertificateProbeThreadName[] = "cert_probe";

struct WatcherEnvironment {
    // False once a stop was requested: the run ends between probes; the port and web-site runs
    // then store nothing.
    std::function<bool()> running;
    // The monotonic clock of the probes' spans (absent: the steady clock).
    std::function<std::chrono::steady_clock::time_point()> now;
    // Whether a certificate check found the certificate expiring within the configured interval
    // (certificate_expiring; absent: never). A failed check is not asked about: it changes nothing.
    std::function<bool(const SslCertificateCheck&)> certificateExpiring;
    // Starts a counted detached thread for the certificate run's helpers; false when none
    // started. Without it the run probes one server after the other.
    std::function<bool(std::function<void()>)> startThread;
    std::function<std::vector<MonitoredCertificate>()> certificates;
    std::function<std::vector<MonitoredWebSite>()> websites;
    std::function<std::vector<MonitoredPort>()> ports;
    std::function<SslCertificateCheck(const std::string& host, const std::string& port)> checkCertificate;
    std::function<UrlCheckResult(const std::string& url, bool head)> checkUrl;
    std::function<int(const std::string& host, int port)> checkTcp;
    std::function<int(int port)> checkUdp;
};

// The real probes in the probe fields; the rest left empty.
WatcherEnvironment real_probes();

// One run of each watcher (the thread bodies). The certificate run first drops the servers no
// longer configured, then probes up to kCertificateProbesAtOnce servers at a time in list order
// and stores each result as its probe ends; it returns once its helpers have.
void run_certificate_watcher(const WatcherEnvironment& env);
void run_website_watcher(const WatcherEnvironment& env);
void run_port_watcher(const WatcherEnvironment& env);

struct WatchAlertSettings {
    std::function<bool()> websiteEnabled;
    std::function<std::chrono::minutes()> websiteMinutes;
    std::function<NotificationPriority()> websitePriority;
    std::function<bool()> certificateEnabled;
    std::function<std::chrono::hours()> certificateInterval;
    std::function<NotificationPriority()> certificatePriority;
};

// The closed-port, unavailable-site and certificate-expiry checks of the alert pass, each over
// its watcher's latest results (no probe of their own). A closed port and a failed site have held
// since their first failing probe after the last good one (Watched::failingSince). A certificate
// counts from the pass that first saw it expiring (its state, the alert thread's own), and again
// from a later probe that found it not expiring.
class WatchAlerts {
public:
    using AlertState = std::map<std::string, std::chrono::steady_clock::time_point>;
    static constexpr std::chrono::seconds kCertificateWait{30};

    WatchAlerts(AlertEnvironment environment, WatchAlertSettings settings);

    void CheckForClosedPorts();
    void CheckForUnavailableWebsites();
    void CheckForCertificateExpiration();

    AlertState certificateState;

private:
    AlertEnvironment env_;
    WatchAlertSettings settings_;
};
