// The probes against real peers on 127.0.0.1: socat listeners, openssl s_server with
// certificates made here, a listener that never answers, nginx, iputils ping, the magic packet,
// and Debian's nginx init script driven by the service monitor in private namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitoring/ping.h"
#include "monitoring/port_probes.h"
#include "monitoring/services.h"
#include "monitoring/ssl_certificate_check.h"
#include "monitoring/url_check.h"
#include "monitoring/watchers.h"
#include "platform/background_threads.h"
#include "platform/process.h"
#include "platform/scope_guard.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;

// A child process in its own group, killed with the group when the test ends.
class Peer {
public:
    explicit Peer(std::vector<std::string> argv)
    {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            std::vector<char*> args;
            for (std::string& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~Peer()
    {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

int FreePort(int type = SOCK_STREAM)
{
    return Support::PortForAProgram(type);
}

// Waits until the condition holds; false after a minute.
bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool WaitForTcp(int port)
{
    return WaitUntil([&] { return check_tcp_port("127.0.0.1", port) == 0; });
}

// A process name of this test run's own (the name is looked up among all of the host's).
std::string UniqueProgramName(const std::string& stem)
{
    return stem + std::to_string(::getpid());
}

// A certificate for the name, valid from `from` to `to` seconds from now, signed by the issuer
// (itself when none), written as PEM; the key is written beside it.
struct Pki {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~Pki()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

void MakeCertificate(Pki& out, const std::string& name, long from, long to, const Pki* issuer, bool ca)
{
    out.key = EVP_EC_gen("P-256");
    out.certificate = X509_new();
    X509_set_version(out.certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.certificate), std::rand() % 100000 + 1);
    X509_gmtime_adj(X509_getm_notBefore(out.certificate), from);
    X509_gmtime_adj(X509_getm_notAfter(out.certificate), to);
    X509_set_pubkey(out.certificate, out.key);
    X509_NAME* subject = X509_get_subject_name(out.certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(out.certificate, issuer ? X509_get_subject_name(issuer->certificate) : subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer->certificate : out.certificate, out.certificate, nullptr, nullptr, 0);
    const std::string extensions[] = {
        ca ? "critical,CA:TRUE" : "CA:FALSE",
        ca ? "" : "DNS:" + name,
    };
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, extensions[0].c_str())) {
        X509_add_ext(out.certificate, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!ca) {
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, extensions[1].c_str())) {
            X509_add_ext(out.certificate, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    X509_sign(out.certificate, issuer ? issuer->key : out.key, EVP_sha256());
}

void WritePem(const Pki& pki, const std::string& certFile, const std::string& keyFile)
{
    FILE* file = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(file, pki.certificate);
    std::fclose(file);
    if (keyFile.empty())
        return;
    file = std::fopen(keyFile.c_str(), "w");
    PEM_write_PrivateKey(file, pki.key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

std::unique_ptr<Peer> TlsServer(const std::string& cert, const std::string& key, int port)
{
    auto peer = std::make_unique<Peer>(std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept",
                                                                "127.0.0.1:" + std::to_string(port), "-cert", cert,
                                                                "-key", key, "-naccept", "100"});
    return WaitForTcp(port) ? std::move(peer) : nullptr;
}

TEST(PortPeers, TcpAndUdpAgainstSocat)
{
    const int tcp = FreePort();
    const Peer listener({"socat", "TCP-LISTEN:" + std::to_string(tcp) + ",bind=127.0.0.1,reuseaddr,fork", "SYSTEM:true"});
    ASSERT_TRUE(WaitForTcp(tcp));
    EXPECT_EQ(check_tcp_port("", tcp), 0);  // localhost
    EXPECT_EQ(check_tcp_port("localhost", tcp), 0);
    EXPECT_EQ(check_tcp_port("127.0.0.1", FreePort()), PORT_CONNECT_ERROR);
    EXPECT_EQ(check_tcp_port("no-such-host.invalid", tcp), PORT_UNRESOLVED);

    const int udp = FreePort(SOCK_DGRAM);
    EXPECT_EQ(check_udp_port(udp), PORT_FREE);
    const Peer receiver({"socat", "-u", "UDP-RECV:" + std::to_string(udp) + ",bind=127.0.0.1", "OPEN:/dev/null"});
    EXPECT_TRUE(WaitUntil([&] { return check_udp_port(udp) == 0; }));
}

TEST(CertificatePeers, ExpiryVerificationAndFailures)
{
    const Support::TempFolder dir;
    const std::string prefix = dir.Path() + "/";
    Pki soon, expired;
    MakeCertificate(soon, "localhost", -86400, 10 * 86400 + 3600, nullptr, false);
    MakeCertificate(expired, "localhost", -30 * 86400, -3 * 86400 - 3600, nullptr, false);
    WritePem(soon, prefix + "soon.pem", prefix + "soon.key");
    WritePem(expired, prefix + "expired.pem", prefix + "expired.key");

    const int soonPort = FreePort();
    const auto soonServer = TlsServer(prefix + "soon.pem", prefix + "soon.key", soonPort);
    ASSERT_TRUE(soonServer);
    Support::ClearLog();
    SslCertificateCheck result = check_ssl_certificate("localhost", std::to_string(soonPort).c_str());
    EXPECT_STREQ(result.status, "Valid");
    EXPECT_STREQ(result.warning, "Identity not verified");
    EXPECT_EQ(result.error, nullptr);
    EXPECT_EQ(result.daysUntilExpiry, 10);
    EXPECT_TRUE(Support::Logged(
        LOG_ERR, "Check SSL certificate: Identity for localhost not verified. Error: ERR_DEPTH_ZERO_SELF_SIGNED_CERT"));

    const int expiredPort = FreePort();
    const auto expiredServer = TlsServer(prefix + "expired.pem", prefix + "expired.key", expiredPort);
    ASSERT_TRUE(expiredServer);
    result = check_ssl_certificate("127.0.0.1", std::to_string(expiredPort).c_str());
    EXPECT_STREQ(result.status, "Valid");
    EXPECT_EQ(result.daysUntilExpiry, -3);

    result = check_ssl_certificate("127.0.0.1", std::to_string(FreePort()).c_str());
    EXPECT_STREQ(result.error, "Failed connection");
    EXPECT_EQ(result.status, nullptr);
    EXPECT_EQ(result.daysUntilExpiry, 0);

    const int plainPort = FreePort();
    const Peer plain({"socat", "TCP-LISTEN:" + std::to_string(plainPort) + ",bind=127.0.0.1,reuseaddr,fork",
                      "SYSTEM:echo not TLS"});
    ASSERT_TRUE(WaitForTcp(plainPort));
    result = check_ssl_certificate("127.0.0.1", std::to_string(plainPort).c_str());
    EXPECT_STREQ(result.error, "Error establishing SSL connection");
}

TEST(CertificatePeers, SilentServerReturnsWithinTheBound)
{
    const int port = FreePort();
    const Peer silent({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                       "SYSTEM:sleep 30"});
    ASSERT_TRUE(WaitForTcp(port));
    const auto start = std::chrono::steady_clock::now();
    const SslCertificateCheck result =
        check_ssl_certificate("127.0.0.1", std::to_string(port).c_str(), SslCheckLimits{1000ms, 1000ms});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_STREQ(result.error, "Error establishing SSL connection");
    // The bound is 2 s; the server stays silent for 30 s.
    EXPECT_LT(took, 20s);
}

TEST(CertificatePeers, TrustedChainChecksTheHostName)
{
    const Support::TempFolder dir;
    const std::string prefix = dir.Path() + "/";
    Pki ca, leaf;
    MakeCertificate(ca, "Test Root", -86400, 400 * 86400, nullptr, true);
    MakeCertificate(leaf, "localhost", -86400, 200 * 86400, &ca, false);
    ::mkdir((prefix + "cas").c_str(), 0755);
    WritePem(ca, prefix + "cas/root.pem", "");
    WritePem(leaf, prefix + "leaf.pem", prefix + "leaf.key");
    ASSERT_EQ(std::system(("openssl rehash '" + prefix + "cas' >/dev/null 2>&1").c_str()), 0);
    const int port = FreePort();
    const auto server = TlsServer(prefix + "leaf.pem", prefix + "leaf.key", port);
    ASSERT_TRUE(server);
    const Support::ChildResult child = Support::RunInChild(
        [&] {
            if (auto error = Support::PrivateMounts(); !error.empty())
                return error;
            if (::mount((prefix + "cas").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
                return Support::Errno("bind CA directory");
            return std::string();
        },
        [&] {
            const std::string text = std::to_string(port);
            std::ostringstream out;
            for (const char* host : {"localhost", "127.0.0.1"}) {
                const SslCertificateCheck check = check_ssl_certificate(host, text.c_str());
                out << host << "=" << (check.status ? check.status : "-") << "/"
                    << (check.warning ? check.warning : "-") << ";";
            }
            return out.str();
        });
    if (child.status == Support::ChildResult::Unsupported)
        GTEST_SKIP() << child.text;
    ASSERT_EQ(child.status, Support::ChildResult::Done) << child.text;
    // The name matches; the address is no name of the certificate.
    EXPECT_EQ(child.text, "localhost=Valid/-;127.0.0.1=Valid/Identity not verified;");
}

// A listener on 127.0.0.1 that never accepts: the kernel completes each connection, nobody
// answers; closing it resets them.
int SilentListener(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

// An expiring certificate listed after servers that accept and never answer: its result is
// stored and its alert goes out while their probes still wait.
TEST(CertificatePeers, ExpiringCertificateIsNotHeldBackBySilentServers)
{
    const Support::TempFolder dir;
    const std::string prefix = dir.Path() + "/";
    Pki soon;
    MakeCertificate(soon, "localhost", -86400, 5 * 86400 + 3600, nullptr, false);
    WritePem(soon, prefix + "soon.pem", prefix + "soon.key");
    const int tlsPort = FreePort();
    const auto server = TlsServer(prefix + "soon.pem", prefix + "soon.key", tlsPort);
    ASSERT_TRUE(server);

    std::vector<MonitoredCertificate> list;
    std::vector<int> listeners;
    for (int i = 0; i < 3; ++i) {
        int port = 0;
        listeners.push_back(SilentListener(port));
        ASSERT_GE(listeners.back(), 0);
        list.push_back(MonitoredCertificate{});
        list.back().Server = "127.0.0.1";
        list.back().Port = static_cast<std::uint16_t>(port);
    }
    list.push_back(MonitoredCertificate{});
    list.back().Server = "localhost";
    list.back().Port = static_cast<std::uint16_t>(tlsPort);

    std::mutex mutex;
    std::vector<std::string> ended;
    Util::BackgroundThreads threads;
    WatcherEnvironment env;
    env.certificates = [&list] { return list; };
    env.startThread = [&threads](std::function<void()> body) { return threads.Start(std::move(body)); };
    env.checkCertificate = [&](const std::string& host, const std::string& port) {
        // Bounds past the test's own: only closing the listeners ends a silent probe.
        const SslCertificateCheck check = check_ssl_certificate(host.c_str(), port.c_str(), SslCheckLimits{600s, 600s});
        std::lock_guard lock(mutex);
        ended.push_back(host + ":" + port);
        return check;
    };
    const auto endedSoFar = [&] {
        std::lock_guard lock(mutex);
        return ended;
    };
    certificate_results.Clear();
    std::thread run([&env] { run_certificate_watcher(env); });
    const auto cleanUp = Util::MakeScopeGuard([&] {
        for (const int fd : listeners)
            ::close(fd);
        run.join();
        EXPECT_TRUE(threads.WaitIdle(60s));
        certificate_results.Clear();
    });

    ASSERT_TRUE(WaitUntil([&] { return certificate_results.Copy().count(list.back()) == 1; }));
    const SslCertificateCheck stored = certificate_results.Copy().at(list.back()).result;
    EXPECT_STREQ(stored.status, "Valid");
    EXPECT_EQ(stored.daysUntilExpiry, 5);
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::vector<std::string> fired;
    AlertEnvironment alertEnv;
    alertEnv.now = [&now] { return now; };
    alertEnv.wallTime = [] { return std::time(nullptr); };
    alertEnv.computerIdentifier = [] { return std::string("id-1"); };
    alertEnv.fire = [&fired](const Notification& notification) { fired.push_back(notification.identifier); };
    WatchAlertSettings settings;
    settings.certificateEnabled = [] { return true; };
    settings.certificateInterval = [] { return std::chrono::hours(30 * 24); };
    settings.certificatePriority = [] { return NotificationPriority::Critical; };
    WatchAlerts alerts(alertEnv, settings);
    alerts.CheckForCertificateExpiration();
    now += 30s;
    alerts.CheckForCertificateExpiration();
    EXPECT_EQ(fired, (std::vector<std::string>{"SSL_CERTIFICATE_WILL_EXPIRE_localhost_" + std::to_string(tlsPort)}));
    // All of this before any silent server's probe ended.
    EXPECT_EQ(endedSoFar(), (std::vector<std::string>{"localhost:" + std::to_string(tlsPort)}));

    // Each silent server's probe has connected (its connection waits in the listener's queue)
    // before they close: on a busy machine a probe's thread may still be on its way to it.
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(listeners.begin(), listeners.end(), [](int fd) {
            pollfd queued{fd, POLLIN, 0};
            return ::poll(&queued, 1, 0) == 1;
        });
    }));
    for (int& fd : listeners) {
        ::close(fd);
        fd = -1;
    }
    ASSERT_TRUE(WaitUntil([&] { return endedSoFar().size() == list.size(); }));
    const auto table = certificate_results.Copy();
    EXPECT_EQ(table.size(), list.size());
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        EXPECT_STREQ(table.at(list[i]).result.error, "Error establishing SSL connection");
}

TEST(WebSitePeers, NginxAnswers)
{
    const Support::TempFolder dir;
    const std::string prefix = dir.Path() + "/";
    Pki expired;
    MakeCertificate(expired, "localhost", -30 * 86400, -86400, nullptr, false);
    WritePem(expired, prefix + "tls.pem", prefix + "tls.key");
    const int http = FreePort();
    const int https = FreePort();
    std::ofstream(prefix + "nginx.conf")
        << "worker_processes 1;\npid " << prefix << "nginx.pid;\nerror_log " << prefix << "error.log;\n"
        << "events { worker_connections 16; }\n"
        << "http {\n access_log off;\n client_body_temp_path " << prefix << ";\n"
        << " server {\n  listen 127.0.0.1:" << http << ";\n"
        << "  location = /ok { return 200 'ok'; }\n"
        << "  location = /moved { return 302 /ok; }\n"
        << "  location = /loop { return 302 /loop; }\n"
        << "  location = /down { return 503; }\n"
        << " }\n"
        << " server {\n  listen 127.0.0.1:" << https << " ssl;\n  ssl_certificate " << prefix
        << "tls.pem;\n  ssl_certificate_key " << prefix << "tls.key;\n"
        << "  location / { return 200 'secure'; }\n }\n}\n";
    const Peer nginx({"nginx", "-p", dir.Path(), "-c", prefix + "nginx.conf", "-g", "daemon off;"});
    ASSERT_TRUE(WaitForTcp(http));
    ASSERT_TRUE(WaitForTcp(https));
    const std::string base = "http://127.0.0.1:" + std::to_string(http);

    UrlCheckResult result = check_url((base + "/ok").c_str(), false);
    EXPECT_EQ(result.httpCode, 200);
    EXPECT_EQ(result.statusText, "Success (200 OK)");
    EXPECT_FALSE(result.errorText);
    EXPECT_GT(result.responseTimeMs, 0);

    result = check_url((base + "/moved").c_str(), true);
    EXPECT_EQ(result.httpCode, 200);  // followed

    result = check_url((base + "/missing").c_str(), false);
    EXPECT_EQ(result.httpCode, 404);
    EXPECT_EQ(result.statusText, "Client Error (404 Not Found)");
    EXPECT_FALSE(result.errorText);

    result = check_url((base + "/down").c_str(), false);
    EXPECT_EQ(result.statusText, "Server Error (503 Service Unavailable)");

    result = check_url((base + "/loop").c_str(), false);
    EXPECT_EQ(result.httpCode, 0);
    EXPECT_EQ(result.responseTimeMs, 0);
    ASSERT_TRUE(result.errorText);
    EXPECT_EQ(*result.errorText, "Number of redirects hit maximum amount");
    EXPECT_EQ(result.statusText, *result.errorText);

    result = check_url(("https://localhost:" + std::to_string(https) + "/").c_str(), false);
    EXPECT_EQ(result.httpCode, 200);

    result = check_url("http://no-such-host.invalid/", false);
    EXPECT_EQ(result.httpCode, 0);
    ASSERT_TRUE(result.errorText);
    EXPECT_EQ(*result.errorText, "Couldn't resolve host name");
}

PingEnvironment QuietPing()
{
    PingEnvironment env;
    env.pingSettings = [] { return std::vector<PingSettings>{}; };
    env.pingResponses = [] { return std::vector<MonitoredPingResponse>{}; };
    env.computerName = [] { return std::string(); };
    env.groupName = [] { return std::string(); };
    env.fire = [](const Notification&) { return 0; };
    env.now = [] { return std::chrono::steady_clock::now(); };
    return env;
}

TEST(PingPeers, LoopbackUnknownHostAndShellText)
{
    const Support::TempFolder dir;
    Monitoring::Ping ping(std::make_unique<Util::ProcessFactory>(), QuietPing());
    EXPECT_GE(ping.PingHost("127.0.0.1"), 0);
    EXPECT_EQ(ping.PingHost("no-such-host.invalid"), -2);
    const std::string marker = dir.Path() + "/p";
    EXPECT_LT(ping.PingHost("127.0.0.1;touch " + marker), 0);
    EXPECT_LT(ping.PingHost("-c 5"), 0);
    struct stat info {};
    EXPECT_NE(::stat(marker.c_str(), &info), 0);
}

TEST(ProcessPeers, FindsProcessesByCommandName)
{
    const Support::TempFolder dir;
    const std::string name = UniqueProgramName("vxhpeer");
    const std::string program = dir.Path() + "/" + name;
    ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
    const Peer first({program, "30"});
    const Peer second({program, "30"});
    std::optional<std::vector<int>> pids;
    WaitUntil([&] {
        pids = find_pids_by_name(name.c_str());
        return pids && pids->size() == 2;
    });
    ASSERT_TRUE(pids);
    std::sort(pids->begin(), pids->end());
    std::vector<int> expected{first.pid(), second.pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*pids, expected);
    pids = find_pids_by_name("vxh-no-such-process");
    ASSERT_TRUE(pids);
    EXPECT_TRUE(pids->empty());
}

// Without a readable /proc the lookup finds nothing and prints why, as perror does.
TEST(ProcessPeers, UnreadableProcIsReportedOnStandardError)
{
    const Support::ChildResult child = Support::RunInChild(
        [] {
            if (auto error = Support::PrivateMounts(); !error.empty())
                return error;
            if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k,mode=0700") != 0)
                return Support::Errno("mount /proc");
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                return Support::Errno("setuid");
            return std::string();
        },
        [] {
            int ends[2];
            if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0)
                return std::string("no pipe");
            ::close(ends[1]);
            const bool found = find_pids_by_name("init").has_value();
            ::close(STDERR_FILENO);
            char buffer[256] = {};
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer - 1);
            return std::string(found ? "found;" : "none;") + std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        });
    if (child.status == Support::ChildResult::Unsupported)
        GTEST_SKIP() << child.text;
    ASSERT_EQ(child.status, Support::ChildResult::Done) << child.text;
    EXPECT_EQ(child.text, "none;Fail: Permission denied\n");
}

ServiceEnvironment RealServiceEnvironment()
{
    ServiceEnvironment env;
    env.policies = [] { return std::vector<ServiceNotificationSettings>{}; };
    env.configured = [] { return std::vector<MonitoredService>{}; };
    env.stoppedEnabled = [] { return false; };
    env.stoppedMinutes = [] { return std::chrono::minutes(5); };
    env.stoppedPriority = [] { return NotificationPriority::Normal; };
    env.computerName = [] { return std::string(); };
    env.groupName = [] { return std::string(); };
    env.fire = [](const Notification&) {};
    env.findPids = [](const std::string& name) { return find_pids_by_name(name.c_str()); };
    env.terminate = [](int) { return false; };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.toolPath = init_tool_path;
    return env;
}

// The pids in ascending order, each followed by a space.
std::string PidText(std::vector<int> pids)
{
    std::sort(pids.begin(), pids.end());
    std::string text;
    for (const int pid : pids)
        text += std::to_string(pid) + " ";
    return text;
}

std::string Pgrep(const std::string& name)
{
    Util::ProcessFactory factory;
    const auto process = factory.CreateProcess("/usr/bin/pgrep", {"-x", name});
    std::vector<int> pids;
    std::istringstream in(process ? process->GetOutput() : "");
    for (int pid; in >> pid;)
        pids.push_back(pid);
    return PidText(std::move(pids));
}

// Debian's nginx init script through `service`, in a private mount and network namespace whose
// /run, /var/log/nginx and /var/lib/nginx are fresh, so the computer's own nginx is untouched.
TEST(ServicePeers, InitScriptStatusStartStop)
{
    if (::access("/etc/init.d/nginx", X_OK) != 0 || ::access("/usr/sbin/service", X_OK) != 0)
        GTEST_SKIP() << "nginx's init script or service is not installed";
    for (int i = 0; i < 100 && !Pgrep("nginx").empty(); ++i)  // the web-site test's nginx ending
        std::this_thread::sleep_for(20ms);
    if (!Pgrep("nginx").empty())
        GTEST_SKIP() << "an nginx runs already";
    const Support::TempFolder dir;
    const std::string marker = dir.Path() + "/ran";
    const Support::ChildResult child = Support::RunInChild(
        [] {
            if (auto error = Support::PrivateMounts(); !error.empty())
                return error;
            if (auto error = Support::PrivateNetwork(); !error.empty())
                return error;
            for (const char* path : {"/run", "/var/log/nginx", "/var/lib/nginx"}) {
                ::mkdir(path, 0755);
                if (::mount("tmpfs", path, "tmpfs", 0, "size=8m,mode=0755") != 0)
                    return Support::Errno(path);
            }
            if (std::system("ip link set lo up") != 0)
                return std::string("lo not up");
            return std::string();
        },
        [&] {
            Monitoring::Services monitor(Data::InitSystem::SYSVINIT, std::make_unique<Util::ProcessFactory>(),
                                         RealServiceEnvironment());
            std::ostringstream out;
            out << service_status_text(monitor.GetDaemonStatus(Data::InitSystem::SYSVINIT, "nginx")) << ";";
            monitor.StartService("nginx");
            out << service_status_text(monitor.GetDaemonStatus(Data::InitSystem::SYSVINIT, "nginx")) << ";";
            // nginx may still be starting or replacing a worker between the two reads: they must
            // agree once it has settled.
            std::string found;
            std::string listed;
            const bool matches = WaitUntil([&] {
                const auto pids = find_pids_by_name("nginx");
                found = pids ? PidText(*pids) : "";
                listed = Pgrep("nginx");
                return !found.empty() && found == listed;
            });
            out << (matches ? "lookup matches" : "lookup differs: " + found + "/ " + listed) << ";";
            monitor.StopService("nginx");
            out << service_status_text(monitor.GetDaemonStatus(Data::InitSystem::SYSVINIT, "nginx")) << ";";
            for (const std::string& name : {"nginx;touch " + marker, "../../../usr/bin/touch " + marker,
                                           "nginx$(touch " + marker + ")"}) {
                out << service_status_text(monitor.GetDaemonStatus(Data::InitSystem::SYSVINIT, name)) << ",";
                monitor.StartService(name);
                monitor.StopService(name);
            }
            // Whatever is left of this namespace's nginx goes.
            std::system("start-stop-daemon --stop --quiet --pidfile /run/nginx.pid --retry 5 >/dev/null 2>&1");
            return out.str();
        });
    if (child.status == Support::ChildResult::Unsupported)
        GTEST_SKIP() << child.text;
    ASSERT_EQ(child.status, Support::ChildResult::Done) << child.text;
    EXPECT_EQ(child.text, "stopped;running;lookup matches;stopped;unknown,unknown,unknown,");
    struct stat info {};
    EXPECT_NE(::stat(marker.c_str(), &info), 0);
    // The master has gone; on a busy machine its workers may take a moment longer.
    EXPECT_TRUE(WaitUntil([] { return Pgrep("nginx").empty(); })) << Pgrep("nginx");
}

TEST(ServicePeers, StartingAProcessReturnsWhileItRuns)
{
    const Support::TempFolder dir;
    const std::string name = UniqueProgramName("vxhstart");
    const std::string program = dir.Path() + "/" + name;
    ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
    ServiceEnvironment env = RealServiceEnvironment();
    env.configured = [&] {
        MonitoredService service;
        service.Name = name;
        service.Path = program;
        service.StartParameters = program + " 30";
        return std::vector<MonitoredService>{service};
    };
    Monitoring::Services monitor(Data::InitSystem::NONE, std::make_unique<Util::ProcessFactory>(), env);
    const auto start = std::chrono::steady_clock::now();
    monitor.StartService(program);
    // The process runs for 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    std::optional<std::vector<int>> pids;
    WaitUntil([&] {
        pids = find_pids_by_name(name.c_str());
        return pids && !pids->empty();
    });
    ASSERT_TRUE(pids);
    EXPECT_EQ(pids->size(), 1u);
    for (const int pid : *pids)
        ::kill(pid, SIGKILL);
}

}  // namespace
