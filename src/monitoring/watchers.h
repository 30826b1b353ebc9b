// The certificate, web-site and port watchers with their result tables, the web sites'
// response-time histories, and the alert checks that turn the results into notifications.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

extern ResultTable<MonitoredCertificate, SslCertificateCheck> certificate_results;
extern ResultTable<MonitoredWebSite, UrlCheckResult> website_results;
extern ResultTable<MonitoredPort, bool> port_results;  // true: open
extern ResponseHistory website_response_history;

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
// its watcher's latest results (no probe of their own). Their state belongs to the alert thread.
class WatchAlerts {
public:
    using AlertState = std::map<std::string, std::chrono::steady_clock::time_point>;
    static constexpr std::chrono::seconds kCertificateWait{30};

    WatchAlerts(AlertEnvironment environment, WatchAlertSettings settings);

    void CheckForClosedPorts();
    void CheckForUnavailableWebsites();
    void CheckForCertificateExpiration();

    AlertState portState;
    AlertState websiteState;
    AlertState certificateState;

private:
    AlertEnvironment env_;
    WatchAlertSettings settings_;
};
