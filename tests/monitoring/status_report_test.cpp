// The periodic status report: the settings it reads, the text it builds, one report on a
// loopback UDP socket.
#include "monitoring/status_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "monitoring/syslog_sender.h"
#include "platform/codecs.h"

namespace {

PingResponseStatus PingState(int status, const std::string& text)
{
    PingResponseStatus state;
    state.status = status;
    state.text = text;
    return state;
}

SyslogSettings AllSections()
{
    SyslogSettings settings;
    settings.EnableSyslog = true;
    settings.EnableSyslogReport = true;
    settings.EnableSyslogProcessorReport = true;
    settings.EnableSyslogMemoryReport = true;
    settings.EnableSyslogUsersReport = true;
    settings.EnableSyslogDiskReport = true;
    settings.EnableSyslogNetworkReport = true;
    settings.EnableSyslogPingReport = true;
    settings.EnableSyslogPingResponseReport = true;
    return settings;
}

MonitoredPingResponse Response(const std::string& alias, const std::string& address)
{
    MonitoredPingResponse response;
    response.Alias = alias;
    response.Address = address;
    response.Milliseconds = std::chrono::milliseconds(200);
    response.Minutes = std::chrono::minutes(5);
    return response;
}

StatusReportSources Sources()
{
    StatusReportSources sources;
    sources.computerName = [] { return std::string("pc1"); };
    sources.groupName = [] { return std::string("Lab"); };
    sources.uptime = [] { return std::string("2 days, 3 hours"); };
    sources.cpuUsage = [] { return 37; };
    sources.memory = [] { return std::make_pair(std::uint64_t{1500000000}, std::uint64_t{4000000000}); };
    sources.sessionCount = [] { return std::optional<std::size_t>(2); };
    sources.drives = [] {
        Data::DriveData root;
        root.mountPoint = "/";
        root.device = "/dev/sda1";
        root.fileSystemType = "ext4";
        root.freeBytes = 2500000000;
        root.totalBytes = 10000000000;
        return std::optional(std::vector{root});
    };
    sources.adapters = [] {
        Data::NetworkInterfaceData eth;
        eth.name = "eth0";
        eth.addresses = {{"fe80::1", true, ""}, {"192.168.1.5", false, "255.255.255.0"}};
        Data::NetworkInterfaceData v6;
        v6.name = "wg0";
        v6.addresses = {{"fd00::1", true, ""}};
        return std::optional(std::vector{eth, v6});
    };
    sources.traffic = [] {
        return std::optional(std::vector<Data::InterfaceTrafficData>{{"eth0", 2000, 1000}, {"wg0", 0, 0}});
    };
    sources.pingEnabled = [] { return true; };
    sources.pingTimes = [] {
        return PingTimes{{"a.example", {12, 14}}, {"b.example", {}}, {"c.example", {5, -1}}};
    };
    sources.pingResponses = [] {
        return PingResponseStates{{ping_response_key(Response("gw", "10.0.0.1")), PingState(2, "No response")}};
    };
    sources.configuredPingResponses = [] {
        return std::vector{Response("gw", "10.0.0.1"), Response("", "10.0.0.2")};
    };
    return sources;
}

std::string Size(std::uint64_t bytes)
{
    return Util::FormatByteSize(bytes, 1);
}

TEST(StatusReport, Settings)
{
    SyslogSettings settings;
    EXPECT_FALSE(status_report_wanted(settings));  // no syslog record
    settings.EnableSyslogReport = true;
    EXPECT_FALSE(status_report_wanted(settings));
    settings.EnableSyslog = false;  // present: its value does not count
    EXPECT_TRUE(status_report_wanted(settings));
    settings.EnableSyslogReport = false;
    EXPECT_FALSE(status_report_wanted(settings));

    const std::pair<int, int> intervals[] = {{0, 5}, {1, 5}, {5, 5}, {60, 60}};
    for (const auto& [minutes, expected] : intervals) {
        settings.SyslogReportIntervalMinutes = std::chrono::minutes(minutes);
        EXPECT_EQ(status_report_interval(settings), std::chrono::minutes(expected)) << minutes;
    }

    settings.SyslogServer = "logs.example";
    EXPECT_EQ(status_report_destination(settings), std::make_pair(std::string("logs.example"), 514));
    settings.SyslogPort = 1514;
    EXPECT_EQ(status_report_destination(settings), std::make_pair(std::string("logs.example"), 1514));
    settings.SyslogReportUseCustomServer = true;
    settings.SyslogReportCustomServer = "custom.example";
    EXPECT_EQ(status_report_destination(settings), std::make_pair(std::string("custom.example"), 514));
    settings.SyslogReportCustomServerPort = 6514;
    EXPECT_EQ(status_report_destination(settings), std::make_pair(std::string("custom.example"), 6514));
}

TEST(StatusReport, AllSectionsOffGiveTheHeaderAlone)
{
    SyslogSettings settings;
    settings.EnableSyslog = true;
    settings.EnableSyslogReport = true;
    EXPECT_EQ(build_status_report([&] { return settings; }, Sources()),
              "status report for computer 'pc1' in group 'Lab' (2 days, 3 hours uptime)\r\n\r\n");
}

TEST(StatusReport, EverySection)
{
    const SyslogSettings settings = AllSections();
    const std::string expected =
        "status report for computer 'pc1' in group 'Lab' (2 days, 3 hours uptime)\r\n\r\n"
        "CPU usage: 37%\r\n"
        "Available memory: " + Size(1500000000) + " of " + Size(4000000000) + "\r\n"
        "Logged in users count: 2\r\n"
        "Free disk space on / (/dev/sda1, ext4): " + Size(2500000000) + " of " + Size(10000000000) + "\r\n"
        "Network speed for eth0 (192.168.1.5): Receiving with " + Size(2000) + "/sec, Sending with " + Size(1000) +
        "/sec\r\n"
        "Network speed for wg0: Receiving with " + Size(0) + "/sec, Sending with " + Size(0) + "/sec\r\n"
        "Ping round trip time to a.example: 14 ms\r\n"
        "Ping round trip time to b.example: Error\r\n"
        "Ping round trip time to c.example: -1 ms\r\n"
        "Ping response for gw (10.0.0.1): No response\r\n"
        "Ping response for 10.0.0.2 (10.0.0.2): Checking...\r\n";
    EXPECT_EQ(build_status_report([&] { return settings; }, Sources()), expected);
}

TEST(StatusReport, MissingDataLeavesSectionsOut)
{
    StatusReportSources sources = Sources();
    sources.sessionCount = [] { return std::optional<std::size_t>(); };  // a failed read counts 0
    sources.drives = [] { return std::optional<std::vector<Data::DriveData>>(); };
    sources.traffic = [] { return std::optional<std::vector<Data::InterfaceTrafficData>>(); };
    sources.pingEnabled = [] { return false; };
    sources.configuredPingResponses = [] { return std::vector<MonitoredPingResponse>{}; };
    const SyslogSettings settings = AllSections();
    const std::string report = build_status_report([&] { return settings; }, sources);
    EXPECT_NE(report.find("Logged in users count: 0\r\n"), std::string::npos);
    for (const char* absent : {"Free disk", "Network speed", "Ping round trip", "Ping response"})
        EXPECT_EQ(report.find(absent), std::string::npos) << absent;

    // Without a data source (no session, drive or network sources) and without a ping monitor.
    StatusReportSources bare;
    bare.computerName = sources.computerName;
    const std::string header = build_status_report([&] { return settings; }, bare);
    EXPECT_EQ(header, "status report for computer 'pc1' in group '' ( uptime)\r\n\r\n");
}

TEST(StatusReport, SwitchesAreReadBeforeEachSection)
{
    // A switch turned off while the report is built takes effect for the later sections.
    int reads = 0;
    const auto settings = [&] {
        SyslogSettings current = AllSections();
        if (++reads > 1)
            current.EnableSyslogMemoryReport = false;
        return current;
    };
    const std::string report = build_status_report(settings, Sources());
    EXPECT_NE(report.find("CPU usage"), std::string::npos);
    EXPECT_EQ(report.find("Available memory"), std::string::npos);
    EXPECT_EQ(reads, 7);
}

TEST(StatusReport, OneReportOnALoopbackSocket)
{
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);

    SyslogSettings settings = AllSections();
    settings.SyslogReportUseCustomServer = true;
    settings.SyslogReportCustomServer = "127.0.0.1";
    settings.SyslogReportCustomServerPort = ntohs(address.sin_port);
    SyslogMessage message;
    message.text = build_status_report([&] { return settings; }, Sources());
    const auto [server, port] = status_report_destination(settings);
    send_syslog_message(server, port, message);

    pollfd ready{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    char buffer[4096];
    const ssize_t size = ::recv(receiver, buffer, sizeof buffer, 0);
    ::close(receiver);
    ASSERT_GT(size, 0);
    const std::string datagram(buffer, static_cast<std::size_t>(size));
    EXPECT_EQ(datagram.rfind("status report for computer 'pc1' in group 'Lab' (2 days, 3 hours uptime) \r\n\r\n", 0), 0u)
        << datagram;
    EXPECT_NE(datagram.find("CPU usage: 37%\r\n"), std::string::npos);
    EXPECT_NE(datagram.find("Ping response for 10.0.0.2 (10.0.0.2): Checking...\r\n"), std::string::npos);
}

}  // namespace
