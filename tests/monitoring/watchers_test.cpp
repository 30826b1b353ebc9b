// The watchers' pure parts and state machines: status texts, verification names, time and
// address parsing, the watcher runs over injected probes, the port, site and certificate alert
// machines with a settable clock, and the ping monitor over recorded ping output.
#include "monitoring/watchers.h"

#include <openssl/asn1.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "monitoring/ping.h"
#include "monitoring/port_probes.h"
#include "platform/background_threads.h"
#include "platform/scope_guard.h"
#include "support/config_test_support.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

TEST(StatusText, TableAndIrregularTexts)
{
    const std::pair<int, const char*> cases[] = {
        {200, "Success (200 OK)"},
        {302, "Redirection (302 Found)"},
        {404, "Client Error (404 Not Found)"},
        {406, "Client Error (406 Not Acceptable)"},
        {598, "Server Error (598 Network read timeout error)"},
        {102, "Informational (102 Processing )"},
        {454, "Client Error (454  Session Not Found)"},
        {455, "Client Error (455  Method Not Valid in This State)"},
        {456, "Client Error (456  Header Field Not Valid for Resource)"},
        {502, "Server Error (502 502 Bad Gateway)"},
        {511, "Server Error (511  Network Authentication Required)"},
        {299, ""},
        {600, ""},
        {0, ""},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(http_status_text(code), text) << code;
}

TEST(VerifyNames, KnownAndUnknownCodes)
{
    EXPECT_STREQ(x509_verify_error_name(18), "ERR_DEPTH_ZERO_SELF_SIGNED_CERT");
    EXPECT_STREQ(x509_verify_error_name(10), "ERR_CERT_HAS_EXPIRED");
    EXPECT_STREQ(x509_verify_error_name(62), "ERR_HOSTNAME_MISMATCH");
    EXPECT_STREQ(x509_verify_error_name(50), "ERR_APPLICATION_VERIFICATION");
    EXPECT_STREQ(x509_verify_error_name(1), "ERR_UNKNOWN");
    EXPECT_STREQ(x509_verify_error_name(33), "ERR_UNKNOWN");
}

TEST(Asn1Time, UtcAndGeneralizedForms)
{
    struct Case {
        const char* text;
        int type;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"491231235959Z", V_ASN1_UTCTIME, 2524607999LL},  // beyond a 32-bit time_t
        {"500101000000Z", V_ASN1_UTCTIME, -631152000LL},
        {"700101000000Z", V_ASN1_UTCTIME, 0},
        {"7001010000Z", V_ASN1_UTCTIME, 0},
        {"700101010000+0100", V_ASN1_UTCTIME, 0},
        {"20491231235959Z", V_ASN1_GENERALIZEDTIME, 2524607999LL},
        {"20240229120000.123Z", V_ASN1_GENERALIZEDTIME, 1709208000LL},
        {"20240229120000-0130", V_ASN1_GENERALIZEDTIME, 1709213400LL},
        {"2401011200Z", V_ASN1_UTCTIME, 1704110400LL},
        // Refused forms.
        {"49123123595", V_ASN1_UTCTIME, 0},
        {"4912312359Z1234567", V_ASN1_UTCTIME, 0},
        {"491231235959", V_ASN1_UTCTIME, 0},
        {"491231235959X", V_ASN1_UTCTIME, 0},
        {"2049123123Z", V_ASN1_GENERALIZEDTIME, 0},
        {"491331235959Z", V_ASN1_UTCTIME, 0},
        {"49123123595aZ", V_ASN1_UTCTIME, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(asn1_text_to_time(c.text, std::strlen(c.text), c.type), c.seconds) << c.text;
    ASN1_TIME* time = ASN1_TIME_new();
    ASSERT_TRUE(ASN1_TIME_set_string(time, "491231235959Z"));
    EXPECT_EQ(asn1_time_to_time(time), 2524607999LL);
    ASN1_TIME_free(time);
    EXPECT_EQ(asn1_time_to_time(nullptr), 0);
    EXPECT_EQ(utc_time_text(2524607999LL), "Fri Dec 31 23:59:59 2049");
    EXPECT_EQ(utc_time_text(0), "Thu Jan  1 00:00:00 1970");
}

TEST(PortProbes, TextsAndDigits)
{
    EXPECT_STREQ(port_check_error_text(0), "Unknown error");
    EXPECT_STREQ(port_check_error_text(-1), "Unknown error");
    EXPECT_STREQ(port_check_error_text(-8), "Unknown error");
    EXPECT_STREQ(port_check_error_text(-3), "Could not resolve hostname");
    EXPECT_STREQ(port_check_error_text(-5), "Connect error");
    EXPECT_TRUE(is_all_digits("123"));
    EXPECT_FALSE(is_all_digits("12a"));
    EXPECT_FALSE(is_all_digits(""));
}

MonitoredPort Port(int type, std::uint16_t number, const std::string& name, const std::string& address)
{
    MonitoredPort port;
    port.Type = type;
    port.Number = number;
    port.Name = name;
    port.Address = address;
    return port;
}

MonitoredWebSite Site(int type, const std::string& url, const std::string& name)
{
    MonitoredWebSite site;
    site.Type = type;
    site.Url = url;
    site.Name = name;
    return site;
}

MonitoredCertificate Certificate(const std::string& server, std::uint16_t port)
{
    MonitoredCertificate certificate;
    certificate.Server = server;
    certificate.Port = port;
    return certificate;
}

UrlCheckResult Answer(int code, double time)
{
    UrlCheckResult result;
    result.httpCode = code;
    result.responseTimeMs = time;
    result.statusText = http_status_text(code);
    return result;
}

// A result as a table holds it when no probe found the item failing.
template <typename Result> Watched<Result> Latest(Result result)
{
    return {std::move(result), std::nullopt, std::nullopt};
}

class WatcherTest : public ::testing::Test {
protected:
    Support::TestConfiguration testSettings;  // debug on; first, so that it outlives the rest
    void SetUp() override
    {
        Support::ClearLog();
        certificate_results.Clear();
        website_results.Clear();
        port_results.Clear();
        website_response_history.Clear();
        env.running = [this] { return running; };
        env.now = [this] { return At(now); };
        env.ports = [this] { return ports; };
        env.websites = [this] { return sites; };
        env.certificates = [this] { return certificates; };
        env.checkTcp = [this](const std::string& host, int port) {
            probed.push_back("tcp " + host + ":" + std::to_string(port));
            return tcpCode;
        };
        env.checkUdp = [this](int port) {
            probed.push_back("udp " + std::to_string(port));
            return udpCode;
        };
        env.checkUrl = [this](const std::string& url, bool head) {
            probed.push_back(std::string(head ? "HEAD " : "GET ") + url);
            return urlAnswer;
        };
        env.checkCertificate = [this](const std::string& host, const std::string& port) {
            probed.push_back("tls " + host + ":" + port);
            SslCertificateCheck check = certificateAnswer;
            check.host = "dies with the probe";
            return check;
        };

        alertEnv.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now)); };
        alertEnv.wallTime = [this] { return Wall(); };
        alertEnv.computerName = [] { return std::string("pc"); };
        alertEnv.groupName = [] { return std::string("grp"); };
        alertEnv.computerIdentifier = [] { return std::string("id-1"); };
        alertEnv.resourceSettings = [this] { return resource; };
        alertEnv.fire = [this](const Notification& notification) { fired.push_back(notification); };
        settings.websiteEnabled = [] { return true; };
        settings.websiteMinutes = [] { return std::chrono::minutes(2); };
        settings.websitePriority = [] { return NotificationPriority::Elevated; };
        settings.certificateEnabled = [] { return true; };
        settings.certificateInterval = [] { return std::chrono::hours(30 * 24); };
        settings.certificatePriority = [] { return NotificationPriority::Critical; };
    }

    WatcherEnvironment env;
    AlertEnvironment alertEnv;
    WatchAlertSettings settings;
    bool running = true;
    bool stopOnFire = false;
    std::vector<MonitoredPort> ports;
    std::vector<MonitoredWebSite> sites;
    std::vector<MonitoredCertificate> certificates;
    std::vector<ResourceNotificationSettings> resource;
    int tcpCode = 0;
    int udpCode = -1;
    UrlCheckResult urlAnswer = Answer(200, 12.7);
    SslCertificateCheck certificateAnswer;
    std::vector<std::string> probed;
    std::vector<Notification> fired;
    // The monotonic clock, in seconds; probes on other threads read it while a test moves it on.
    std::atomic<long long> now{1000000};
    std::time_t wallOffset = 1699000000;  // the wall clock's lead on it; a step changes it

    std::time_t Wall() const { return static_cast<std::time_t>(now + wallOffset); }
    static std::chrono::steady_clock::time_point At(long long seconds)
    {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds));
    }
    // A failing result whose first failing probe started now.
    template <typename Result> Watched<Result> FailingNow(Result result) const
    {
        return {std::move(result), At(now), std::nullopt};
    }
};

TEST_F(WatcherTest, PortRunProbesInOrderAndSwapsWholeTable)
{
    ports = {Port(0, 22, "ssh", ""), Port(1, 53, "dns", "10.0.0.9"), Port(0, 80, "web", "example.test")};
    tcpCode = -5;
    udpCode = 0;
    port_results.Replace({{Port(0, 1, "old", ""), Latest(true)}});
    run_port_watcher(env);
    EXPECT_EQ(probed, (std::vector<std::string>{"tcp :22", "udp 53", "tcp example.test:80"}));
    auto table = port_results.Copy();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.at(ports[0]).result);
    EXPECT_TRUE(table.at(ports[1]).result);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connect error(-5,0,Success) while checking TCP port local:22"));

    // Each port's span: a closed one keeps the start of its first failing probe, an open one has
    // none and is the latest good one; a port that opens and closes again starts anew.
    const long long first = now;
    now += 15;
    run_port_watcher(env);
    table = port_results.Copy();
    EXPECT_EQ(table.at(ports[0]).failingSince, At(first));
    EXPECT_EQ(table.at(ports[0]).lastGood, std::nullopt);
    EXPECT_EQ(table.at(ports[1]).failingSince, std::nullopt);
    EXPECT_EQ(table.at(ports[1]).lastGood, At(now));
    tcpCode = 0;
    now += 15;
    run_port_watcher(env);
    EXPECT_EQ(port_results.Copy().at(ports[0]).lastGood, At(now));
    tcpCode = -5;
    now += 15;
    run_port_watcher(env);
    table = port_results.Copy();
    EXPECT_EQ(table.at(ports[0]).failingSince, At(now));
    EXPECT_EQ(table.at(ports[0]).lastGood, At(now - 15));
}

TEST_F(WatcherTest, StopRequestEndsRunBetweenProbesWithoutStoring)
{
    ports = {Port(0, 22, "a", ""), Port(0, 23, "b", "")};
    port_results.Replace({{Port(0, 1, "old", ""), Latest(true)}});
    env.checkTcp = [this](const std::string&, int) {
        running = false;
        return 0;
    };
    run_port_watcher(env);
    EXPECT_EQ(port_results.Copy().size(), 1u);
}

TEST_F(WatcherTest, SiteRunKeepsHistoriesPerMethodCappedAt50)
{
    sites = {Site(0, "http://a.test/", "A"), Site(1, "http://a.test/", "A")};
    for (int i = 0; i < 52; ++i)
        run_website_watcher(env);
    const auto history = website_response_history.Copy();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history.at("A_http://a.test/_GET").size(), 50u);
    EXPECT_EQ(history.at("A_http://a.test/_HEAD").front(), 12);
    EXPECT_EQ(probed[0], "GET http://a.test/");
    EXPECT_EQ(probed[1], "HEAD http://a.test/");
    const auto table = website_results.Copy();
    EXPECT_EQ(table.at(sites[0]).result.url, "http://a.test/");
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Website name: A, url http://a.test/, status Success (200 OK), time 12 ms"));
}

TEST_F(WatcherTest, CertificateRunStoresTheKeysHost)
{
    certificates = {Certificate("tls.test", 443)};
    certificateAnswer.status = "Valid";
    certificateAnswer.warning = "Identity not verified";
    certificateAnswer.daysUntilExpiry = 9;
    run_certificate_watcher(env);
    EXPECT_EQ(probed, (std::vector<std::string>{"tls tls.test:443"}));
    EXPECT_EQ(certificate_results.Copy().at(certificates[0]).result.host, "tls.test");
    EXPECT_TRUE(Support::Logged(
        LOG_DEBUG, "Check SSL certificate: url: tls.test, days until expire: 9, warrning: Identity not verified"));
}

// Certificate probes that end only when the test lets them, except those of fast.test; they
// record the order in which they start and end and how many ran at once.
class HeldProbes {
public:
    SslCertificateCheck Probe(const std::string& host, const std::string& port)
    {
        std::unique_lock lock(mutex_);
        started_.push_back(host + ":" + port);
        most_ = std::max(most_, ++running_);
        changed_.notify_all();
        if (host != "fast.test")
            changed_.wait(lock, [this] { return released_; });
        --running_;
        ended_.push_back(host + ":" + port);
        SslCertificateCheck check;
        check.status = "Valid";
        check.daysUntilExpiry = host == "fast.test" ? 5 : 300;
        return check;
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Waits up to a minute for so many probes to be held.
    bool WaitForHeld(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return running_ == count; });
    }
    std::vector<std::string> Started()
    {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<std::string> Ended()
    {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    int Most()
    {
        std::lock_guard lock(mutex_);
        return most_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::vector<std::string> ended_;
    int most_ = 0;
    int running_ = 0;
    bool released_ = false;
};

// A server listed after slow ones has its result stored, and its alert out, while they still
// probe; a removed server is gone at the run's start, the others keep their last result.
TEST_F(WatcherTest, CertificateResultArrivesWhileSlowServersStillProbe)
{
    HeldProbes held;
    Util::BackgroundThreads threads;
    env.startThread = [&threads](std::function<void()> body) { return threads.Start(std::move(body)); };
    env.checkCertificate = [&held](const std::string& host, const std::string& port) { return held.Probe(host, port); };
    certificates = {Certificate("slow.test", 1), Certificate("slow.test", 2), Certificate("slow.test", 3),
                    Certificate("fast.test", 443)};
    SslCertificateCheck last;
    last.status = "Valid";
    last.daysUntilExpiry = 100;
    certificate_results.Replace(
        {{Certificate("slow.test", 1), Latest(last)}, {Certificate("gone.test", 443), Latest(last)}});
    WatchAlerts alerts(alertEnv, settings);

    std::thread run([this] { run_certificate_watcher(env); });
    const auto end = Util::MakeScopeGuard([&] {
        held.Release();
        if (run.joinable())
            run.join();
    });
    ASSERT_TRUE(Support::WaitUntil([] { return certificate_results.Copy().count(Certificate("fast.test", 443)) == 1; }));
    auto table = certificate_results.Copy();
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(Certificate("slow.test", 1)).result.daysUntilExpiry, 100);
    EXPECT_EQ(table.at(Certificate("fast.test", 443)).result.daysUntilExpiry, 5);
    alerts.CheckForCertificateExpiration();
    now += 30;
    alerts.CheckForCertificateExpiration();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].identifier, "SSL_CERTIFICATE_WILL_EXPIRE_fast.test_443");
    // All of this while the slow probes are still held.
    EXPECT_TRUE(held.WaitForHeld(3));
    EXPECT_EQ(held.Ended(), (std::vector<std::string>{"fast.test:443"}));

    held.Release();
    run.join();
    table = certificate_results.Copy();
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.at(Certificate("slow.test", 1)).result.daysUntilExpiry, 300);
    // The fast probe may end before the last slow one starts: three or four at once.
    EXPECT_GE(held.Most(), 3);
    EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(60)));
}

TEST_F(WatcherTest, CertificateRunProbesAtMostEightAtOnceInListOrder)
{
    HeldProbes held;
    Util::BackgroundThreads threads;
    env.startThread = [&threads](std::function<void()> body) { return threads.Start(std::move(body)); };
    env.checkCertificate = [&held](const std::string& host, const std::string& port) { return held.Probe(host, port); };
    std::vector<std::string> order;
    for (std::uint16_t port = 1; port <= 12; ++port) {
        certificates.push_back(Certificate("slow.test", port));
        order.push_back("slow.test:" + std::to_string(port));
    }
    std::thread run([this] { run_certificate_watcher(env); });
    const auto end = Util::MakeScopeGuard([&] {
        held.Release();
        if (run.joinable())
            run.join();
    });
    ASSERT_TRUE(held.WaitForHeld(static_cast<int>(kCertificateProbesAtOnce)));
    std::vector<std::string> started = held.Started();
    std::sort(started.begin(), started.end());
    std::vector<std::string> first(order.begin(), order.begin() + kCertificateProbesAtOnce);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(started, first);
    held.Release();
    run.join();
    EXPECT_EQ(held.Most(), static_cast<int>(kCertificateProbesAtOnce));
    started = held.Started();
    std::sort(started.begin(), started.end());
    std::sort(order.begin(), order.end());
    EXPECT_EQ(started, order);
    EXPECT_EQ(certificate_results.Copy().size(), 12u);
    EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(60)));
}

TEST_F(WatcherTest, ClosedPortWaitsIntervalThenFiresEveryPassUntilOpen)
{
    ResourceNotificationSettings profile;
    profile.SendNotificationOnPortNotAccessible = true;
    profile.PortInterval = std::chrono::minutes(2);
    resource = {profile};
    const MonitoredPort port = Port(1, 53, "dns", "");
    port_results.Replace({{port, FailingNow(false)}});
    WatchAlerts alerts(alertEnv, settings);
    alerts.CheckForClosedPorts();
    EXPECT_TRUE(fired.empty());
    now += 119;
    alerts.CheckForClosedPorts();
    EXPECT_TRUE(fired.empty());
    now += 1;
    alerts.CheckForClosedPorts();
    now += 15;
    alerts.CheckForClosedPorts();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].identifier, "PORT_NOT_AVAILABLE_53_local_UDP");
    EXPECT_EQ(fired[0].priority, NotificationPriority::Normal);
    EXPECT_EQ(fired[0].parameters, "{\"portNumber\" : \"53\",\"ipAddress\" : \"local\"}");
    EXPECT_EQ(fired[0].messages[0].parameters, (std::vector<std::string>{"dns (UDP 53)", "pc", "grp"}));
    port_results.Replace({{port, Latest(true)}});
    alerts.CheckForClosedPorts();
    // Without a profile that enables them, no port is alerted.
    port_results.Replace({{port, FailingNow(false)}});
    now += 600;
    resource.clear();
    alerts.CheckForClosedPorts();
    EXPECT_EQ(fired.size(), 2u);
}

// A port and a site found down a second before the wall clock steps a day forward, then two
// days back, are alerted after their two minutes of the monotonic clock; a certificate's days
// count on the wall clock, its 30 s wait on the monotonic one.
TEST_F(WatcherTest, WallClockStepsNeitherAgeNorHoldBackTheWatchersAlerts)
{
    constexpr std::time_t kDay = 24 * 60 * 60;
    ResourceNotificationSettings profile;
    profile.SendNotificationOnPortNotAccessible = true;
    profile.PortInterval = std::chrono::minutes(2);
    resource = {profile};
    port_results.Replace({{Port(0, 8080, "app", ""), FailingNow(false)}});
    website_results.Replace({{Site(0, "http://s.test/", "S"), FailingNow(Answer(503, 3))}});
    certificateAnswer.expiresAt = Wall() + 10 * kDay + 60;
    certificate_results.Replace({{Certificate("tls.test", 443), Latest(certificateAnswer)}});
    WatchAlerts alerts(alertEnv, settings);
    const auto pass = [&] {
        fired.clear();
        alerts.CheckForClosedPorts();
        alerts.CheckForUnavailableWebsites();
        alerts.CheckForCertificateExpiration();
        std::vector<std::string> identifiers;
        for (const Notification& notification : fired)
            identifiers.push_back(notification.identifier);
        return identifiers;
    };
    EXPECT_TRUE(pass().empty());
    now += 1;
    wallOffset += kDay;
    EXPECT_TRUE(pass().empty());
    now += 29;
    const std::vector<std::string> certificate = pass();
    EXPECT_EQ(certificate, std::vector<std::string>{"SSL_CERTIFICATE_WILL_EXPIRE_tls.test_443"});
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].messages[0].parameters, (std::vector<std::string>{"tls.test", "9"})) << "10 days less the step";
    now += 89;
    wallOffset -= 2 * kDay;
    EXPECT_TRUE(pass().empty()) << "119 s";
    now += 1;
    EXPECT_EQ(pass(),
              (std::vector<std::string>{"PORT_NOT_AVAILABLE_8080_local_TCP", "WEB_SITE_ERROR_S_http://s.test/"}));
}

// A closed port, a failing site and an expiring certificate are alerted on the pass where their
// wait has passed though it looks 10 ms sooner than the one that first saw them; a second or a
// pass short of it, none is.
TEST_F(WatcherTest, ASpanAMomentShortOfItsWaitCountsAsHeld)
{
    ResourceNotificationSettings profile;
    profile.SendNotificationOnPortNotAccessible = true;
    profile.PortInterval = std::chrono::minutes(2);
    resource = {profile};
    certificateAnswer.status = "Valid";
    certificateAnswer.daysUntilExpiry = 5;
    certificate_results.Replace({{Certificate("tls.test", 443), Latest(certificateAnswer)}});
    long long nowMs = 0;
    alertEnv.now = [&nowMs] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs)); };
    // The port and the site have failed since the pass that looks first.
    const auto failingFromNow = [&nowMs] {
        const auto since = std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs));
        port_results.Replace({{Port(0, 22, "ssh", ""), {false, since, std::nullopt}}});
        website_results.Replace({{Site(0, "http://s.test/", "S"), {Answer(503, 3), since, std::nullopt}}});
    };
    struct Kind {
        const char* identifier;
        long long waitMs;
        void (WatchAlerts::*check)();
    };
    const Kind kinds[] = {
        {"PORT_NOT_AVAILABLE_22_local_TCP", 120000, &WatchAlerts::CheckForClosedPorts},
        {"WEB_SITE_ERROR_S_http://s.test/", 120000, &WatchAlerts::CheckForUnavailableWebsites},
        {"SSL_CERTIFICATE_WILL_EXPIRE_tls.test_443", 30000, &WatchAlerts::CheckForCertificateExpiration},
    };
    const std::pair<long long, bool> shortBy[] = {{10, true}, {1000, false}, {15000, false}};
    for (const Kind& kind : kinds) {
        for (const auto& [shortMs, held] : shortBy) {
            SCOPED_TRACE(std::string(kind.identifier) + ", " + std::to_string(shortMs) + " ms short");
            WatchAlerts alerts(alertEnv, settings);
            failingFromNow();
            (alerts.*kind.check)();
            nowMs += kind.waitMs - shortMs;
            fired.clear();
            (alerts.*kind.check)();
            ASSERT_EQ(fired.size(), held ? 1u : 0u);
            if (held) {
                EXPECT_EQ(fired[0].identifier, kind.identifier);
            }
        }
    }
}

TEST_F(WatcherTest, SiteCountsFailuresByCodeAndTime)
{
    sites = {Site(0, "http://s.test/", "S")};
    const std::pair<UrlCheckResult, bool> cases[] = {
        {Answer(302, 5), false}, {Answer(101, 5), false}, {Answer(399, 5), false}, {Answer(404, 5), true},
        {Answer(100, 5), true},  {Answer(200, 0), true},  {Answer(0, 0), true},
    };
    for (const auto& [answer, failed] : cases) {
        website_results.Clear();
        urlAnswer = answer;
        run_website_watcher(env);
        EXPECT_EQ(website_failed(answer), failed) << answer.httpCode;
        EXPECT_EQ(website_results.Copy().at(sites[0]).failingSince.has_value(), failed) << answer.httpCode;
    }
}

TEST_F(WatcherTest, FailingSiteFiresAfterMinutesAndKeepsFiring)
{
    WatchAlerts alerts(alertEnv, settings);
    const MonitoredWebSite site = Site(1, "http://s.test/", "S");
    website_results.Replace({{site, FailingNow(Answer(503, 3))}});
    alerts.CheckForUnavailableWebsites();
    now += 119;
    alerts.CheckForUnavailableWebsites();
    EXPECT_TRUE(fired.empty());
    now += 1;
    alerts.CheckForUnavailableWebsites();
    now += 15;
    alerts.CheckForUnavailableWebsites();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].identifier, "WEB_SITE_ERROR_S_http://s.test/");
    EXPECT_EQ(fired[0].priority, NotificationPriority::Elevated);
    EXPECT_EQ(fired[0].parameters, "{\"url\" : \"http://s.test/\"}");
    EXPECT_EQ(fired[0].messages[0].parameters,
              (std::vector<std::string>{"S", "http://s.test/", "pc", "grp", "Server Error (503 Service Unavailable)"}));
    website_results.Replace({{site, Latest(Answer(200, 3))}});
    alerts.CheckForUnavailableWebsites();
    EXPECT_EQ(fired.size(), 2u);
}

// Pass times from the first, every step, up to the last (milliseconds).
std::vector<long long> Every(long long first, long long step, long long last)
{
    std::vector<long long> times;
    for (long long time = first; time <= last; time += step)
        times.push_back(time);
    return times;
}

// Probes every 15 s and passes that keep step with them or not: a good probe that no pass read
// still starts the span again, and an alert held a minute comes on the first pass at or after a
// minute of failed probes, for a closed port and a failing site alike.
TEST_F(WatcherTest, AGoodProbeNoPassReadStartsTheSpanAgain)
{
    ResourceNotificationSettings profile;
    profile.SendNotificationOnPortNotAccessible = true;
    profile.PortInterval = std::chrono::minutes(1);
    resource = {profile};
    settings.websiteMinutes = [] { return std::chrono::minutes(1); };
    ports = {Port(0, 22, "ssh", "")};
    sites = {Site(0, "http://s.test/", "S")};
    testSettings.SetDebug(false);
    long long nowMs = 0;
    const auto at = [&nowMs] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs)); };
    env.now = at;
    alertEnv.now = at;
    struct Case {
        const char* name;
        std::set<long long> good;  // the probes (every 15 s from 0 to 240 s) that find it good, in seconds
        std::vector<long long> passes;
        std::vector<long long> fires;  // the passes that fire
    };
    const Case cases[] = {
        {"failing throughout", {}, Every(500, 20000, 80500), {60500, 80500}},
        {"a pass a moment short of the minute", {}, {59600}, {59600}},
        {"a pass a second short of it", {}, {58500}, {}},
        // Passes every 20 s: the one good probe is read by none, and the closing after it has
        // its own minute.
        {"good once, between two passes",
         {105},
         Every(500, 20000, 240000),
         {60500, 80500, 100500, 180500, 200500, 220500}},
        {"good once, read by a pass",
         {105},
         Every(7500, 15000, 240000),
         {67500, 82500, 97500, 187500, 202500, 217500, 232500}},
        {"good at every other probe", {0, 30, 60, 90, 120, 150, 180, 210, 240}, Every(500, 20000, 240000), {}},
    };
    for (const Case& c : cases) {
        for (const bool site : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (site ? ", site" : ", port"));
            port_results.Clear();
            website_results.Clear();
            WatchAlerts alerts(alertEnv, settings);
            std::map<long long, bool> events;  // time -> a pass (else a probe)
            for (long long time = 0; time <= 240000; time += 15000)
                events[time] = false;
            for (const long long time : c.passes)
                events[time] = true;
            std::vector<long long> fires;
            for (const auto& [time, pass] : events) {
                nowMs = time;
                if (!pass) {
                    const bool good = c.good.count(time / 1000) != 0;
                    tcpCode = good ? 0 : -5;
                    urlAnswer = good ? Answer(200, 5) : Answer(503, 3);
                    site ? run_website_watcher(env) : run_port_watcher(env);
                    continue;
                }
                fired.clear();
                site ? alerts.CheckForUnavailableWebsites() : alerts.CheckForClosedPorts();
                if (!fired.empty())
                    fires.push_back(time);
            }
            EXPECT_EQ(fires, c.fires);
        }
    }
}

// A certificate counts from the pass that first saw it expiring; a probe after that which found it
// not expiring starts the 30 s wait again, also when no pass read it. A probe before that pass
// (the expiry came within the interval since) does not.
TEST_F(WatcherTest, ACertificateFoundNotExpiringAfterAPassSawItWaitsAgain)
{
    constexpr long long kDay = 24 * 60 * 60;
    certificates = {Certificate("tls.test", 443)};
    certificateAnswer.status = "Valid";
    env.certificateExpiring = [this](const SslCertificateCheck& check) {
        return certificate_expiring(check, std::chrono::hours(30 * 24), Wall());
    };
    struct Probe {
        long long at;  // seconds from the start
        int days;
        long long expiresIn;  // seconds from the probe; 0: unknown, the days count
    };
    struct Case {
        const char* name;
        std::vector<Probe> probes;
        std::vector<long long> passes;
        std::vector<long long> fires;
    };
    const Case cases[] = {
        {"expiring throughout", {{0, 5, 0}}, {5, 20, 35}, {35}},
        {"not expiring at a probe no pass read", {{0, 5, 0}, {10, 300, 0}, {20, 5, 0}}, {5, 25, 40, 55}, {55}},
        {"not expiring at a probe a pass read", {{0, 5, 0}, {10, 300, 0}, {20, 5, 0}}, {5, 15, 25, 40, 55}, {55}},
        {"came within the interval after its last probe", {{0, 0, 31 * kDay + 5}}, {10, 25, 40}, {40}},
    };
    const long long start = now;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        certificate_results.Clear();
        WatchAlerts alerts(alertEnv, settings);
        std::map<long long, const Probe*> events;  // seconds -> a probe (null: a pass)
        for (const Probe& probe : c.probes)
            events[probe.at] = &probe;
        for (const long long time : c.passes)
            events[time] = nullptr;
        std::vector<long long> fires;
        for (const auto& [time, probe] : events) {
            now = start + time;
            if (probe) {
                certificateAnswer.daysUntilExpiry = probe->days;
                certificateAnswer.expiresAt = probe->expiresIn == 0 ? 0 : Wall() + probe->expiresIn;
                run_certificate_watcher(env);
                continue;
            }
            fired.clear();
            alerts.CheckForCertificateExpiration();
            if (!fired.empty())
                fires.push_back(time);
        }
        EXPECT_EQ(fires, c.fires);
    }
}

TEST_F(WatcherTest, CertificateExpiryRecordsWaitsThirtySecondsAndTemplatesByDays)
{
    const MonitoredCertificate certificate = Certificate("tls.test", 8443);
    certificateAnswer.status = "Valid";
    struct Case {
        int days;
        std::int64_t expiresIn;  // seconds from now; 0: unknown, the stored days count
        NotificationType type;
        NotificationTemplate templateId;
        std::vector<std::string> parameters;
    };
    const Case cases[] = {
        {10, 0, NotificationType::SSL_CERTIFICATE_WILL_EXPIRE, NotificationTemplate::SSLExpires, {"tls.test", "10"}},
        {1, 0, NotificationType::SSL_CERTIFICATE_WILL_EXPIRE, NotificationTemplate::SSLExpiresTomorrow, {"tls.test"}},
        {0, 0, NotificationType::SSL_CERTIFICATE_WILL_EXPIRE, NotificationTemplate::SSLExpiredToday, {"tls.test"}},
        {-1, 0, NotificationType::SSL_CERTIFICATE_HAS_EXPIRED, NotificationTemplate::SSLExpiredYesterday, {"tls.test"}},
        {-3, 0, NotificationType::SSL_CERTIFICATE_HAS_EXPIRED, NotificationTemplate::SSLExpired, {"tls.test", "3"}},
        // The days count from the stored expiry to the pass, not to the watcher's check.
        {2, 2 * 86400 - 10, NotificationType::SSL_CERTIFICATE_WILL_EXPIRE, NotificationTemplate::SSLExpiresTomorrow,
         {"tls.test"}},
        {0, -86400 - 40, NotificationType::SSL_CERTIFICATE_HAS_EXPIRED, NotificationTemplate::SSLExpiredYesterday,
         {"tls.test"}},
    };
    for (const Case& c : cases) {
        fired.clear();
        certificateAnswer.daysUntilExpiry = c.days;
        certificateAnswer.expiresAt = c.expiresIn == 0 ? 0 : Wall() + 30 + c.expiresIn;
        certificate_results.Replace({{certificate, Latest(certificateAnswer)}});
        WatchAlerts alerts(alertEnv, settings);
        alerts.CheckForCertificateExpiration();
        now += 29;
        alerts.CheckForCertificateExpiration();
        EXPECT_TRUE(fired.empty());
        now += 1;
        alerts.CheckForCertificateExpiration();
        ASSERT_EQ(fired.size(), 1u) << c.days;
        EXPECT_EQ(fired[0].type, c.type);
        EXPECT_EQ(fired[0].priority, NotificationPriority::Critical);
        EXPECT_EQ(fired[0].messages[0].templateId, static_cast<int>(c.templateId));
        EXPECT_EQ(fired[0].messages[0].parameters, c.parameters);
        EXPECT_EQ(alerts.certificateState.size(), 0u);
        alerts.CheckForCertificateExpiration();
        EXPECT_EQ(alerts.certificateState.size(), 1u);  // records again
    }
    EXPECT_TRUE(probed.empty());
}

TEST_F(WatcherTest, CertificateFarFromExpiryFailingOrRemovedNeverFires)
{
    const MonitoredCertificate certificate = Certificate("tls.test", 443);
    certificateAnswer.status = "Valid";
    certificateAnswer.daysUntilExpiry = 31;
    certificate_results.Replace({{certificate, Latest(certificateAnswer)}});
    WatchAlerts alerts(alertEnv, settings);
    alerts.certificateState["tls.test_443"] = alertEnv.now() - std::chrono::seconds(100);
    alerts.CheckForCertificateExpiration();
    EXPECT_TRUE(alerts.certificateState.empty());
    SslCertificateCheck failed;
    failed.error = "Failed connection";
    certificate_results.Replace({{certificate, Latest(failed)}});
    alerts.certificateState["tls.test_443"] = alertEnv.now() - std::chrono::seconds(100);
    alerts.CheckForCertificateExpiration();
    EXPECT_EQ(alerts.certificateState.size(), 1u);
    // No longer watched: its entry goes.
    certificate_results.Clear();
    alerts.CheckForCertificateExpiration();
    EXPECT_TRUE(alerts.certificateState.empty());
    EXPECT_TRUE(fired.empty());
}

// The alert pass over tables where many servers never answered: it probes nothing, so every
// other alert fires on its pass; a stop request ends it between items.
TEST_F(WatcherTest, SilentServersInTheCertificateTableHoldNoOtherAlert)
{
    ResourceNotificationSettings profile;
    profile.SendNotificationOnPortNotAccessible = true;
    profile.PortInterval = std::chrono::minutes(1);
    resource = {profile};
    SslCertificateCheck silent;
    silent.error = "Error establishing SSL connection";
    SslCertificateCheck expiring;
    expiring.status = "Valid";
    expiring.daysUntilExpiry = 5;
    ResultTable<MonitoredCertificate, Watched<SslCertificateCheck>>::Map table;
    for (std::uint16_t port = 1; port <= 30; ++port)
        table[Certificate("silent.test", port)] = Latest(silent);
    table[Certificate("tls.test", 443)] = Latest(expiring);
    certificate_results.Replace(table);
    port_results.Replace({{Port(0, 22, "ssh", ""), FailingNow(false)}});
    website_results.Replace({{Site(0, "http://a.test/", "A"), FailingNow(Answer(503, 3))}});
    settings.websiteMinutes = [] { return std::chrono::minutes(1); };

    alertEnv.memory = [] { return MemoryFigures{}; };
    alertEnv.cpuUsage = [] { return 0; };
    alertEnv.storageSettings = [] { return std::vector<StorageNotificationSettings>{}; };
    alertEnv.localDiskSettings = [] { return std::vector<LowHddSpaceNotification>{}; };
    alertEnv.running = [this] { return running; };
    alertEnv.fire = [this](const Notification& notification) {
        fired.push_back(notification);
        running = !stopOnFire;
    };

    WatchAlerts alerts(alertEnv, settings);
    AlertChecker checker(alertEnv);
    checker.laterChecks = {[&] { alerts.CheckForClosedPorts(); }, [&] { alerts.CheckForCertificateExpiration(); },
                           [&] { alerts.CheckForUnavailableWebsites(); }};
    for (int pass = 0; pass < 5; ++pass) {  // at 0, 15, 30, 45 and 60 s
        checker.Check();
        now += 15;
    }
    std::vector<std::string> identifiers;
    for (const Notification& notification : fired)
        identifiers.push_back(notification.identifier);
    EXPECT_EQ(identifiers, (std::vector<std::string>{"SSL_CERTIFICATE_WILL_EXPIRE_tls.test_443",
                                                     "PORT_NOT_AVAILABLE_22_local_TCP",
                                                     "WEB_SITE_ERROR_A_http://a.test/"}));
    EXPECT_TRUE(probed.empty());

    // A stop request while the port alert goes out: the pass ends there.
    fired.clear();
    stopOnFire = true;
    checker.Check();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].identifier, "PORT_NOT_AVAILABLE_22_local_TCP");
}

TEST_F(WatcherTest, WatcherRunsAndAlertPassShareTheTables)
{
    ports = {Port(0, 22, "a", ""), Port(1, 53, "b", "")};
    sites = {Site(0, "http://a.test/", "A")};
    ResourceNotificationSettings profile;
    profile.SendNotificationOnPortNotAccessible = true;
    resource = {profile};
    testSettings.SetDebug(false);
    env.checkTcp = [](const std::string&, int) { return -5; };
    env.checkUdp = [](int) { return 0; };
    env.checkUrl = [](const std::string&, bool) { return Answer(500, 1); };
    alertEnv.fire = [](const Notification&) {};
    WatchAlerts alerts(alertEnv, settings);
    std::thread watcher([this] {
        for (int i = 0; i < 200; ++i) {
            run_port_watcher(env);
            run_website_watcher(env);
        }
    });
    for (int i = 0; i < 200; ++i) {
        alerts.CheckForClosedPorts();
        alerts.CheckForUnavailableWebsites();
        (void)website_response_history.Get("A_http://a.test/_GET");
    }
    watcher.join();
    EXPECT_EQ(port_results.Copy().size(), 2u);
    EXPECT_EQ(website_response_history.Get("A_http://a.test/_GET").size(), 50u);
}

// The ping monitor over recorded ping output.
class PingTest : public ::testing::Test {
protected:
    Support::TestConfiguration testSettings;  // debug on; first, so that it outlives the rest
    void SetUp() override
    {
        Support::ClearLog();
        auto factory = std::make_unique<Fake::ProcessFactory>();
        processes = factory.get();
        PingEnvironment env;
        env.pingSettings = [this] { return profiles; };
        env.pingResponses = [this] { return responses; };
        env.computerName = [] { return std::string("pc"); };
        env.groupName = [] { return std::string("grp"); };
        env.fire = [this](const Notification& notification) {
            fired.push_back(notification);
            return accept ? 1 : 0;
        };
        env.now = [this] { return now; };
        ping = std::make_unique<Monitoring::Ping>(std::move(factory), env);
    }

    static std::string Command(const std::string& host) { return "/usr/bin/ping -c 1 -- " + host; }

    void Reply(const std::string& host, int code, const std::string& output)
    {
        processes->Expect(Command(host), code, output);
    }

    MonitoredPingResponse Response(const std::string& host, int ms, int minutes)
    {
        MonitoredPingResponse response;
        response.Alias = "gw";
        response.Address = host;
        response.Milliseconds = std::chrono::milliseconds(ms);
        response.Minutes = std::chrono::minutes(minutes);
        response.PriorityOnNoResponse = NotificationPriority::Critical;
        response.PriorityOnSlowResponse = NotificationPriority::Elevated;
        return response;
    }

    PingResponseStatus Status(std::int64_t result)
    {
        PingResponseStatus status;
        status.status = result < 0 ? 2 : 0;
        status.text = result == -2 ? "No packets received, 100.0% packet loss" : "Error";
        return status;
    }

    Fake::ProcessFactory* processes = nullptr;
    std::unique_ptr<Monitoring::Ping> ping;
    std::vector<PingSettings> profiles;
    std::vector<MonitoredPingResponse> responses;
    std::vector<Notification> fired;
    bool accept = true;
    std::chrono::steady_clock::time_point now{std::chrono::hours(500000)};
};

TEST_F(PingTest, ParsesReplyTimeAndFailures)
{
    EXPECT_EQ(parse_ping_time("PING x\n64 bytes from x: icmp_seq=1 ttl=64 time=0.423 ms\n"), 0);
    EXPECT_EQ(parse_ping_time("64 bytes: time=12.9 ms\n"), 12);
    EXPECT_EQ(parse_ping_time("1 packets transmitted, 0 received\n"), -1);
    EXPECT_EQ(parse_ping_time("time=. ms\n"), -1);
    Reply("a.test", 0, "64 bytes from a.test: time=7.5 ms\n");
    Reply("lost.test", 1, "1 packets transmitted, 0 received\n");
    Reply("bad.test", 2, "ping: bad.test: Name or service not known\n");
    EXPECT_EQ(ping->PingHost("a.test"), 7);
    EXPECT_EQ(ping->PingHost("lost.test"), -1);
    EXPECT_EQ(ping->PingHost("bad.test"), -2);
    processes->ExpectStartFailure(Command("none.test"));
    EXPECT_EQ(ping->PingHost("none.test"), -1);
    ASSERT_FALSE(processes->state().options.empty());
    EXPECT_TRUE(processes->state().options.back().standardOutputOnly);
    // A ping that never comes back is ended.
    EXPECT_GT(processes->state().options.back().timeLimit.count(), 0);
}

TEST_F(PingTest, CollectsPerHostAndForgetsUnconfiguredHosts)
{
    PingSettings one;
    one.ProfileId = 1;
    one.MonitorPing = true;
    one.PingServer = "h.test";
    PingSettings two = one;
    two.ProfileId = 2;
    PingSettings off;
    off.MonitorPing = false;
    off.PingServer = "off.test";
    profiles = {one, two, off};
    Reply("h.test", 0, "time=3.2 ms\n");
    EXPECT_TRUE(ping->HasEnabledMonitors());
    ping->CollectData();
    EXPECT_EQ(ping->GetPingHistory().at("h.test"), (std::vector<std::int64_t>{3, 3}));
    EXPECT_EQ(ping->GetPingHistory().count("off.test"), 0u);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Ping round trip time 'h.test': 3 ms"));
    profiles = {off};
    EXPECT_FALSE(ping->HasEnabledMonitors());
    ping->CollectData();
    EXPECT_TRUE(ping->GetPingHistory().empty());
}

TEST_F(PingTest, ResponseStatusesAndThresholdIsNotSlow)
{
    responses = {Response("r.test", 100, 5)};
    Reply("r.test", 0, "time=100.9 ms\n");
    ping->CheckForPingResponses("id");
    const auto statuses = ping->GetPingResponses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses.begin()->second.status, 0);
    EXPECT_EQ(statuses.begin()->second.text, "100 ms");
    EXPECT_EQ(ping->GetPingResponseHistory().begin()->second, (std::vector<std::int64_t>{100}));
}

TEST_F(PingTest, PassesAndReadersRunTogether)
{
    PingSettings profile;
    profile.MonitorPing = true;
    profile.PingServer = "h.test";
    profiles = {profile};
    responses = {Response("r.test", 100, 1)};
    Reply("h.test", 0, "time=3.2 ms\n");
    Reply("r.test", 1, "");
    std::thread collector([this] {
        for (int i = 0; i < 100; ++i)
            ping->CollectData();
    });
    std::thread checker([this] {
        for (int i = 0; i < 100; ++i)
            ping->CheckForPingResponses("id");
    });
    for (int i = 0; i < 100; ++i) {
        (void)ping->GetPingHistory();
        (void)ping->GetPingResponses();
        (void)ping->GetPingResponseHistory();
    }
    collector.join();
    checker.join();
    EXPECT_EQ(ping->GetPingHistory().at("h.test").size(), 50u);
}

TEST_F(PingTest, MinutesZeroNeverFires)
{
    const MonitoredPingResponse response = Response("r.test", 10, 0);
    for (int i = 0; i < 5; ++i) {
        ping->EvaluatePingResponse(response, -1, Status(-1), "id");
        ping->EvaluatePingResponse(response, 50, Status(50), "id");
        now += std::chrono::minutes(10);
    }
    EXPECT_TRUE(fired.empty());
}

TEST_F(PingTest, ErrorThenRecoveryOnlyAfterAcceptedError)
{
    const MonitoredPingResponse response = Response("r.test", 100, 5);
    // Recovery never fires without an accepted error.
    ping->EvaluatePingResponse(response, 10, Status(10), "id");
    now += std::chrono::minutes(2);
    ping->EvaluatePingResponse(response, 10, Status(10), "id");
    EXPECT_TRUE(fired.empty());

    ping->EvaluatePingResponse(response, -2, Status(-2), "id");
    now += std::chrono::minutes(5);
    accept = false;  // refused: offered again on the next pass
    ping->EvaluatePingResponse(response, -2, Status(-2), "id");
    accept = true;
    now += std::chrono::seconds(15);
    ping->EvaluatePingResponse(response, -2, Status(-2), "id");
    ASSERT_EQ(fired.size(), 2u);
    const Notification& error = fired[1];
    EXPECT_EQ(error.identifier, "PING_ERROR_r.test_100_5");
    EXPECT_EQ(error.priority, NotificationPriority::Critical);
    EXPECT_EQ(error.parameters, "{\"pingUrl\" : \"gw (r.test)\"}");
    ASSERT_EQ(error.messages.size(), 3u);  // title, its message line, the error line
    EXPECT_EQ(error.messages[0].parameters, (std::vector<std::string>{"gw (r.test)", "pc", "grp", "5"}));
    EXPECT_EQ(error.messages[0].controlValue, 5);
    EXPECT_EQ(error.messages[2].templateId, static_cast<int>(NotificationTemplate::ErrorMessage));
    EXPECT_EQ(error.messages[2].parameters[0], "No packets received, 100.0% packet loss");

    ping->EvaluatePingResponse(response, 20, Status(20), "id");
    now += std::chrono::seconds(59);
    ping->EvaluatePingResponse(response, 21, Status(21), "id");
    EXPECT_EQ(fired.size(), 2u);
    now += std::chrono::seconds(1);
    ping->EvaluatePingResponse(response, 22, Status(22), "id");
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[2].type, NotificationType::PING_RECOVERY);
    EXPECT_EQ(fired[2].messages[0].parameters, (std::vector<std::string>{"gw (r.test)", "pc", "grp", "22"}));
    now += std::chrono::minutes(3);
    ping->EvaluatePingResponse(response, 22, Status(22), "id");
    EXPECT_EQ(fired.size(), 3u);
}

// A ping response failing, slow, or answering again after an accepted error is alerted on the
// pass where its minute has passed though it looks 10 ms sooner than the one that first saw it;
// a second or a pass short of it, none is.
TEST_F(PingTest, ASpanAMomentShortOfItsMinuteCountsAsHeld)
{
    struct Kind {
        const char* name;
        NotificationType type;
        std::int64_t first, later;
        bool afterError;  // an accepted PING_ERROR first
    };
    const Kind kinds[] = {
        {"error", NotificationType::PING_ERROR, -1, -1, false},
        {"slow", NotificationType::HIGH_PING_TIME, 150, 160, false},
        {"recovery", NotificationType::PING_RECOVERY, 20, 21, true},
    };
    const std::pair<std::chrono::milliseconds, bool> shortBy[] = {{std::chrono::milliseconds(10), true},
                                                                  {std::chrono::seconds(1), false},
                                                                  {std::chrono::seconds(15), false}};
    int hosts = 0;
    for (const Kind& kind : kinds) {
        for (const auto& [gap, held] : shortBy) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(gap.count()) + " ms short");
            const MonitoredPingResponse response = Response("r" + std::to_string(++hosts) + ".test", 100, 1);
            fired.clear();
            if (kind.afterError) {
                ping->EvaluatePingResponse(response, -1, Status(-1), "id");
                now += std::chrono::minutes(1);
                ping->EvaluatePingResponse(response, -1, Status(-1), "id");
                ASSERT_EQ(fired.size(), 1u);
            }
            fired.clear();
            ping->EvaluatePingResponse(response, kind.first, Status(kind.first), "id");
            now += std::chrono::minutes(1) - gap;
            ping->EvaluatePingResponse(response, kind.later, Status(kind.later), "id");
            ASSERT_EQ(fired.size(), held ? 1u : 0u);
            if (held) {
                EXPECT_EQ(fired[0].type, kind.type);
            }
        }
    }
}

TEST_F(PingTest, SlowRunFiresHighPingOnceAndRecordsAnew)
{
    const MonitoredPingResponse response = Response("r.test", 100, 1);
    ping->EvaluatePingResponse(response, 150, Status(150), "id");
    now += std::chrono::minutes(1);
    ping->EvaluatePingResponse(response, 160, Status(160), "id");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].type, NotificationType::HIGH_PING_TIME);
    ASSERT_EQ(fired[0].messages.size(), 4u);
    EXPECT_EQ(fired[0].messages[0].parameters, (std::vector<std::string>{"gw (r.test)", "pc", "grp", "100", "1"}));
    EXPECT_EQ(fired[0].messages[2].parameters, (std::vector<std::string>{"160"}));
    EXPECT_EQ(fired[0].messages[3].templateId, static_cast<int>(NotificationTemplate::HighPingNote));
    now += std::chrono::seconds(30);
    ping->EvaluatePingResponse(response, 160, Status(160), "id");
    EXPECT_EQ(fired.size(), 1u);
}

}  // namespace
