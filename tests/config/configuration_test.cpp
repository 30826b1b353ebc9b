// The configuration store: reading the file's three parts, repairs, setters and their file
// updates, file time and reset, and concurrent use. Every test works on a temporary file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/configuration.h"
#include "platform/codecs.h"
#include "support/config_test_support.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using P = NotificationPriority;

std::string Encrypted(const std::string& plain, const std::string& passphrase)
{
    std::string text;
    EXPECT_TRUE(Util::EncryptString(text, plain, passphrase));
    return text;
}

// A valid file that needs no repair, with body added inside the root.
std::string ValidFile(const std::string& body = "", const std::string& account = "<Account Token='tok'/>",
                      const std::string& information = "<ComputerInformation Name='good-host' Group='g'/>")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n\t<!-- kept -->\n\t" + account + "\n\t" +
           information + "\n\t<FileBrowsing Enabled='true'/>\n" + body + "</config>\n";
}

std::string Named(const std::string& name)
{
    return "<ComputerInformation Name='" + name + "' Group='g'/>";
}

class Store : public ::testing::Test {
protected:
    void SetUp() override { Support::ClearLog(); }
    void Write(const std::string& text) { Support::WriteText(path, text); }
    std::string Text() { return Support::ReadText(path); }

    Support::TempFolder dir;
    std::string path = dir.File("config.xml");
    Util::UtilFactory factory;
    Core::Configuration config{factory, path};
};

TEST_F(Store, MinimalFileIsRepairedOnceThenLeftAlone)
{
    Write(Support::Fixture("minimal.xml"));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(config.Read());

    const std::string stored = Encrypted("secret-pw", "operator");
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(Text(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<!-- Vexholm agent configuration -->\n"
              "<config>\n"
              "\t<!-- Account used to sign in -->\n"
              "\t<Account Username=\"operator\" Password=\"" + stored + "\" Token=\"\"/>\n"
              "\t<ComputerInformation Name=\"host-1\" Group=\"Lab\"/>\n"
              "\t<!--File Browsing-->\n"
              "\t<FileBrowsing Enabled=\"false\"/>\n"
              "</config>\n");
    EXPECT_TRUE(Support::XmlLintAccepts(path));
    EXPECT_EQ(Support::StatOf(path).st_mode & 07777, 0640u);

    EXPECT_EQ(config.GetToken(), "");
    EXPECT_EQ(config.GetUsername(), "operator");
    EXPECT_EQ(config.GetPassword(), "secret-pw");
    EXPECT_EQ(config.GetComputerName(), "host-1");
    EXPECT_EQ(config.GetGroupName(), "Lab");
    EXPECT_FALSE(config.GetFileBrowsingEnabled());
    EXPECT_TRUE(config.GetAutoUpdate());
    EXPECT_FALSE(config.GetProxyEnabled());
    EXPECT_EQ(config.GetProxyPort(), 8080);
    EXPECT_FALSE(config.GetDebug());

    const struct stat before = Support::StatOf(path);
    ASSERT_TRUE(config.Read());
    EXPECT_TRUE(Support::Unchanged(path, before));
    EXPECT_EQ(config.GetPassword(), "secret-pw");
}

TEST_F(Store, CompleteFileFillsEveryValue)
{
    Write(Support::Fixture("complete.xml"));
    const struct stat before = Support::StatOf(path);
    ASSERT_TRUE(config.Read());
    EXPECT_TRUE(Support::Unchanged(path, before));

    // Local part.
    EXPECT_TRUE(config.GetDebug());
    EXPECT_TRUE(config.GetLogTraffic());
    EXPECT_FALSE(config.GetMaintenanceMode());
    EXPECT_EQ(config.GetToken(), "tok-123");
    EXPECT_EQ(config.GetUsername(), "");  // a token leaves the rest of the account unread
    EXPECT_EQ(config.GetPassword(), "");
    EXPECT_FALSE(config.GetUseCustomServer());
    EXPECT_EQ(config.GetCustomServerAddress(), "");
    EXPECT_EQ(config.GetComputerName(), "web-01");
    EXPECT_EQ(config.GetGroupName(), "Servers");
    EXPECT_TRUE(config.GetProxyEnabled());
    EXPECT_EQ(config.GetProxyHost(), "proxy.lan");
    EXPECT_EQ(config.GetProxyPort(), 3128);
    EXPECT_EQ(config.GetProxyUser(), "puser");
    EXPECT_EQ(config.GetProxyPassword(), "p&ss");
    EXPECT_TRUE(config.GetFileBrowsingEnabled());
    EXPECT_FALSE(config.GetAutoUpdate());

    // Monitored items.
    const std::vector<MonitoredService> services = config.GetMonitoredServices();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].Name, "sshd");
    EXPECT_EQ(services[0].DisplayName, "sshd");
    EXPECT_EQ(services[0].Path, "/usr/sbin/sshd");
    EXPECT_EQ(services[0].StartParameters, "-D");
    EXPECT_EQ(services[0].DaemonType, Data::InitSystem::SYSTEMD);
    EXPECT_TRUE(services[0].IsDaemon);
    EXPECT_FALSE(services[0].CanBeStopped);
    EXPECT_TRUE(services[0].Pids.empty());
    EXPECT_EQ(services[1].Name, "cron");  // an element of another name inside the list
    EXPECT_EQ(services[1].DaemonType, Data::InitSystem::NONE);

    const std::vector<MonitoredPort> ports = config.GetMonitoredPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].Number, 8080);
    EXPECT_EQ(ports[0].Type, 0);
    EXPECT_EQ(ports[0].Name, "Port 8080");
    EXPECT_EQ(ports[0].Address, "");
    EXPECT_EQ(ports[1].Type, 1);
    EXPECT_EQ(ports[1].Name, "DNS");
    EXPECT_EQ(ports[1].Address, "10.0.0.1");
    EXPECT_EQ(config.GetNetworkInterfaces(), std::vector<std::string>{"eth0"});
    EXPECT_TRUE(config.GetWoWanEnabled());
    EXPECT_EQ(config.GetWoWanPort(), 9);

    const std::vector<MonitoredCertificate> certificates = config.GetCertificates();
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0].Server, "example.org");
    EXPECT_EQ(certificates[0].Port, 443);
    EXPECT_EQ(certificates[1].Port, 8443);
    const std::vector<MonitoredWebSite> sites = config.GetWebSites();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].Url, "https://example.org/");
    EXPECT_EQ(sites[0].Name, "https://example.org/");
    EXPECT_EQ(sites[0].Type, 1);
    EXPECT_EQ(sites[1].Type, 0);
    EXPECT_EQ(sites[1].Name, "A & B");

    const std::vector<LowHddSpaceNotification> disks = config.GetLowHddSpaceNotifications();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].Path, "/");
    EXPECT_EQ(disks[0].Percentage, 10.0);
    EXPECT_EQ(disks[0].Priority, P::Critical);
    EXPECT_EQ(disks[1].Priority, P::Low);
    const std::vector<MonitoredPingResponse> pings = config.GetPingResponses();
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].Alias, "GW");
    EXPECT_EQ(pings[0].Milliseconds, 200ms);
    EXPECT_EQ(pings[0].Minutes, 300s);
    EXPECT_EQ(pings[0].PriorityOnNoResponse, P::Critical);
    EXPECT_EQ(pings[0].PriorityOnSlowResponse, P::Normal);
    EXPECT_EQ(pings[1].Milliseconds, 300ms);  // "Miliseconds" out of range falls back
    EXPECT_EQ(pings[1].PriorityOnNoResponse, P::Low);

    EXPECT_TRUE(config.GetSslCertificateExpirationEnabled());
    EXPECT_EQ(config.GetSslCertificateExpirationDays(), 720h);
    EXPECT_EQ(config.GetSslCertificateExpirationPriority(), P::Elevated);
    EXPECT_TRUE(config.GetWebSiteNotAvailableEnabled());
    EXPECT_EQ(config.GetWebSiteNotAvailableMinutes(), 15min);
    EXPECT_EQ(config.GetWebSiteNotAvailablePriority(), P::Low);
    EXPECT_FALSE(config.GetServiceStoppedEnabled());
    EXPECT_EQ(config.GetServiceStoppedMinutes(), 0min);

    // Overridable part.
    const AgentSettings agent = config.GetAgentSettings();
    EXPECT_EQ(agent.GeneralSettings.AllowRestart, false);
    EXPECT_EQ(agent.GeneralSettings.AllowShutDown, true);
    EXPECT_EQ(agent.GeneralSettings.AllowSuspend, std::nullopt);
    EXPECT_EQ(agent.GeneralSettings.AllowHibernate, true);
    EXPECT_EQ(agent.GeneralSettings.AllowPowerOff, std::nullopt);
    EXPECT_EQ(agent.GeneralSettings.AllowLogin, std::nullopt);
    EXPECT_EQ(agent.PingSettings.MonitorPing, true);
    EXPECT_EQ(agent.PingSettings.PingServer, "8.8.8.8");

    const SyslogSettings& syslog = agent.SyslogSettings;
    EXPECT_EQ(syslog.EnableSyslog, true);
    EXPECT_EQ(syslog.SyslogServer, "log.lan");
    EXPECT_EQ(syslog.SyslogPort, 514);
    EXPECT_TRUE(syslog.EnableSyslogReport);
    EXPECT_EQ(syslog.SyslogReportIntervalMinutes, 60min);
    EXPECT_TRUE(syslog.EnableSyslogProcessorReport);
    EXPECT_TRUE(syslog.EnableSyslogMemoryReport);
    EXPECT_FALSE(syslog.EnableSyslogDiskReport);
    EXPECT_FALSE(syslog.EnableSyslogPingResponseReport);
    EXPECT_TRUE(syslog.SyslogReportUseCustomServer);
    EXPECT_EQ(syslog.SyslogReportCustomServer, "report.lan");
    EXPECT_EQ(syslog.SyslogReportCustomServerPort, 1514);

    const EventNotificationSettings& events = agent.EventNotificationSettings;
    EXPECT_EQ(events.SendNotificationOnStartUp, true);
    EXPECT_EQ(events.PrioritySendNotificationOnStartUp, P::Critical);
    EXPECT_EQ(events.SendNotificationOnShutDown, false);
    EXPECT_EQ(events.PrioritySendNotificationOnShutDown, std::nullopt);
    EXPECT_EQ(events.SendNotificationOnUserLogin, true);
    EXPECT_EQ(events.PrioritySendNotificationOnUserLogin, std::nullopt);
    EXPECT_EQ(events.SendNotificationOnUserLogout, std::nullopt);
    EXPECT_EQ(events.SendNotificationWhenIPChanged, true);
    EXPECT_EQ(events.PrioritySendNotificationWhenIPChanged, P::Normal);
    EXPECT_EQ(events.SendNotificationWhenOffline, std::nullopt);

    const ResourceNotificationSettings& resources = agent.ResourceNotificationSettings;
    EXPECT_EQ(resources.SendNotificationOnLowMemory, true);
    EXPECT_EQ(resources.LowMemoryPercentage, 15);
    EXPECT_EQ(resources.LowMemoryTimeInterval, 10min);
    EXPECT_EQ(resources.PrioritySendNotificationOnLowMemory, P::Elevated);
    EXPECT_EQ(resources.SendNotificationOnBelowCPUUsage, false);
    EXPECT_EQ(resources.BelowCPUUsagePercentage, std::nullopt);
    EXPECT_EQ(resources.SendNotificationOnCPUUsage, true);
    EXPECT_EQ(resources.CPUUsagePercentage, 95);
    EXPECT_EQ(resources.CPUUsageTimeInterval, 10min);
    EXPECT_EQ(resources.PrioritySendNotificationOnCPUUsage, std::nullopt);
    EXPECT_EQ(resources.SendNotificationOnPortNotAccessible, false);
    EXPECT_EQ(resources.PortInterval, std::nullopt);
    EXPECT_EQ(agent.StorageNotificationSettings.ProfileId, -1);
}

TEST_F(Store, FileWithoutOverridableElementsGivesDefaultAgentSettings)
{
    Write(ValidFile());
    ASSERT_TRUE(config.Read());
    const AgentSettings agent = config.GetAgentSettings();
    EXPECT_EQ(agent.GeneralSettings.AllowRestart, std::nullopt);
    EXPECT_EQ(agent.PingSettings.MonitorPing, std::nullopt);
    EXPECT_EQ(agent.SyslogSettings.EnableSyslog, std::nullopt);
    EXPECT_EQ(agent.EventNotificationSettings.SendNotificationOnStartUp, std::nullopt);
    EXPECT_EQ(agent.ResourceNotificationSettings.SendNotificationOnLowMemory, std::nullopt);
}

TEST_F(Store, InvalidFilesAreRefusedWithTheirReasonAndTheOldValuesStay)
{
    struct Case {
        std::string file;
        std::string error;
    };
    const std::string port = "Values for 'Port' attribute 'SyslogServer' node should be between 1 and 65535";
    const Case cases[] = {
        {ValidFile("", "<Account Token=''/>"), "Invalid Token found in configuration"},
        {ValidFile("", "<Account Username='abc'/>"), "Invalid Username found in configuration"},
        {ValidFile("", "<Account Token='' Username=''/>"), "Invalid Username found in configuration"},
        {ValidFile("", "<Account Token='' Username='operator' Password='abc'/>"),
         "Invalid Password found in configuration"},
        {ValidFile("", "<Account Token='' Username='operator' Password='secret-pw' UseCustomServer='true'/>"),
         "No 'CustomServerAddress' attribute found for 'Account' node"},
        {ValidFile("", "<Other/>"), "No 'Account' node found"},
        {"<config><Account Token='t'/></config>", "No 'ComputerInformation' node found"},
        {"<settings/>", "No 'config' node found"},
        {ValidFile("<Proxy Enabled='true' Host=''/>"), "Attribute 'Host' for 'Proxy' node is invalid"},
        {ValidFile("<MonitoredServices><Service Enabled='true' Name='sshd' IsDaemon='true' CanBeStopped='false' "
                   "DaemonType='launchd'/></MonitoredServices>"),
         "Value 'DaemonType' attribute found for 'Service' node sshd is invalid. Should be NONE, SYSVINIT, BSD, "
         "UPSTART or SYSTEMD"},
        {ValidFile("<MonitoredServices><Service Enabled='true' Name='sshd'/></MonitoredServices>"),
         "No 'IsDaemon' attribute found for 'Service' node"},
        {ValidFile("<Network><MonitoredPorts><Port Enabled='true' Number='70000' Type='tcp'/></MonitoredPorts>"
                   "</Network>"),
         "Values for 'Number' attribute 'Port' node should be between 1 and 65535"},
        {ValidFile("<Network><MonitoredPorts><Port Enabled='true' Number='25' Type='sctp'/></MonitoredPorts>"
                   "</Network>"),
         "Value 'Type' attribute found for 'Port' node 25 is invalid. Should be TCP or UDP"},
        {ValidFile("<Network><NetworkInterfaces><Interface Enabled='true'/></NetworkInterfaces></Network>"),
         "No 'Name' attribute found for 'Interface' node"},
        {ValidFile("<Network><WoWAN Enabled='true' Port='0'/></Network>"),
         "Values for 'Port' attribute 'WoWAN' node should be between 1 and 65535"},
        {ValidFile("<Web><WebSites><WebSite Enabled='true' Url=' http://x ' Type='POST'/></WebSites></Web>"),
         "Value 'Type' attribute found for 'WebSite' node is invalid: 'http://x'. Should be GET or HEAD"},
        {ValidFile("<Notifications><LowHDDSpace><Hdd Enabled='true' Path='/' Percentage='95'/></LowHDDSpace>"
                   "</Notifications>"),
         "Values for 'Percentage' attribute 'Hdd' node should be between 1 and 90"},
        {ValidFile("<Notifications><LowHDDSpace><Hdd Enabled='true' Path='/' Percentage='5' Priority='4'/>"
                   "</LowHDDSpace></Notifications>"),
         "Values for 'Priority' attribute 'Hdd' node should be between 0 and 3"},
        {ValidFile("<Notifications><PingResponses><PingResponse Enabled='true' Address='a' Minutes='5'/>"
                   "</PingResponses></Notifications>"),
         "No 'Milliseconds' attribute found for 'PingResponse' node"},
        {ValidFile("<Notifications><PingResponses><PingResponse Enabled='true' Address='a' Milliseconds='9' "
                   "Minutes='121'/></PingResponses></Notifications>"),
         "Values for 'Minutes' attribute 'PingResponse' node should be between 1 and 120"},
        {ValidFile("<Notifications><SSLCertificateExpiration Enabled='true' Days='0'/></Notifications>"),
         "Values for 'Days' attribute 'SSLCertificateExpiration' node should be between 1 and 365"},
        {ValidFile("<Notifications><ServiceStopped Enabled='true'/></Notifications>"),
         "No 'Minutes' attribute found for 'ServiceStopped' node"},
        {ValidFile("<Network><Ping Enabled='true'/></Network>"), "No 'Server' attribute found for 'Ping' node"},
        {ValidFile("<SyslogServer Enabled='true' Server='s' Port='0'/>"), port},
        {ValidFile("<SyslogServer Enabled='true' Server='s' Port='514'><SendStatusReport Enabled='true' "
                   "ReportInterval='4'/></SyslogServer>"),
         "Values for 'ReportInterval' attribute 'SendStatusReport' node should be between 5 and 43200"},
        {ValidFile("<SyslogServer Enabled='true' Server='s' Port='514'><SendStatusReport Enabled='true' "
                   "ReportInterval='5'><StatusReportUseCustomServer Enabled='true' Port='1'/></SendStatusReport>"
                   "</SyslogServer>"),
         "No 'Server' attribute found for 'StatusReportUseCustomServer' node"},
        {ValidFile("<Notifications><HighCpuUsage Enabled='true' Percentage='5' Minutes='1'/></Notifications>"),
         "Values for 'Percentage' attribute 'HighCpuUsage' node should be between 10 and 99"},
        {ValidFile("<Notifications><OnOnline Enabled='true' Priority='4'/></Notifications>"),
         "Values for 'Priority' attribute 'OnOnline' node should be between 0 and 3"},
        {ValidFile("<Notifications><MemoryLow Enabled='TRUE' Percentage='50' Minutes='x'/></Notifications>"),
         "Value for 'Minutes' attribute 'MemoryLow' node is not a valid number"},
    };
    for (const Case& c : cases) {
        Write(ValidFile("<debug>true</debug>"));
        ASSERT_TRUE(config.Read());
        Support::ClearLog();
        Write(c.file);
        EXPECT_FALSE(config.Read()) << c.file;
        EXPECT_TRUE(Support::Logged(LOG_ERR, "Error reading config: " + c.error)) << c.file;
        EXPECT_EQ(config.GetComputerName(), "good-host");
        EXPECT_TRUE(config.GetDebug());
    }

    Write("<config><Account");
    EXPECT_FALSE(config.Read());
    ASSERT_FALSE(Support::LoggedLines().empty());
    EXPECT_EQ(Support::LoggedLines().back().text.rfind("Error reading config: ", 0), 0u);
}

TEST_F(Store, SettingsThatNeedNoValuesAreNotErrors)
{
    struct Case {
        std::string body;
        std::function<void(const Core::Configuration&)> check;
    };
    const Case cases[] = {
        {"<MaintenanceMode>TRUE</MaintenanceMode>", [](auto& c) { EXPECT_TRUE(c.GetMaintenanceMode()); }},
        {"<MaintenanceMode Enabled='True'>true</MaintenanceMode>",
         [](auto& c) { EXPECT_TRUE(c.GetMaintenanceMode()); }},
        {"<MaintenanceMode Enabled='false'>TRUE</MaintenanceMode>",
         [](auto& c) { EXPECT_FALSE(c.GetMaintenanceMode()); }},
        {"", [](auto& c) { EXPECT_TRUE(c.GetAutoUpdate()); }},
        {"<AutoUpdate Enabled='false'/>", [](auto& c) { EXPECT_FALSE(c.GetAutoUpdate()); }},
        {"<Proxy Enabled='true' Host='p' Port='0'/>", [](auto& c) { EXPECT_EQ(c.GetProxyPort(), 8080); }},
        {"<Proxy Enabled='True' Host=''/>", [](auto& c) { EXPECT_FALSE(c.GetProxyEnabled()); }},
        {"<Proxy Enabled='true' Host='p' User=''/>", [](auto& c) { EXPECT_EQ(c.GetProxyUser(), ""); }},
        {"<Web><Certificates><Certificate Enabled='true' Server='s' Port='99999'/></Certificates></Web>",
         [](auto& c) { EXPECT_EQ(c.GetCertificates().at(0).Port, 443); }},
        {"<Notifications><SSLCertificateExpiration Enabled='yes' Days='0'/></Notifications>",
         [](auto& c) { EXPECT_FALSE(c.GetSslCertificateExpirationEnabled()); }},
        {"<Notifications><PingResponses><PingResponse Enabled='true' Address='a' Miliseconds='200' "
         "Minutes='1'/></PingResponses></Notifications>",
         [](auto& c) { EXPECT_EQ(c.GetPingResponses().at(0).Milliseconds, 200ms); }},
        {"<MonitoredServices><Service Enabled='false'/><Service Enabled='TRUE'/></MonitoredServices>",
         [](auto& c) { EXPECT_TRUE(c.GetMonitoredServices().empty()); }},
        {"<SyslogServer Enabled='True' Server='' Port='0'><SendStatusReport Enabled='true'/></SyslogServer>",
         [](auto& c) { EXPECT_EQ(c.GetAgentSettings().SyslogSettings.EnableSyslog, std::nullopt); }},
        {"<SyslogServer Enabled='true' Server='s' Port='514'><SendStatusReport Enabled='true' "
         "ReportInterval='5'/></SyslogServer>",
         [](auto& c) { EXPECT_FALSE(c.GetAgentSettings().SyslogSettings.EnableSyslogProcessorReport); }},
        {"<Notifications><PortClosed Enabled='false' Minutes='0'/></Notifications>",
         [](auto& c) {
             EXPECT_EQ(c.GetAgentSettings().ResourceNotificationSettings.SendNotificationOnPortNotAccessible, false);
         }},
    };
    for (const Case& c : cases) {
        Write(ValidFile(c.body));
        ASSERT_TRUE(config.Read()) << c.body;
        SCOPED_TRACE(c.body);
        c.check(config);
    }
}

TEST_F(Store, AccountForms)
{
    const std::string stored = Encrypted("secret-pw", "operator");
    std::string corrupt = stored;
    corrupt.back() = 'g';
    struct Case {
        std::string account;
        std::string token, username, password;
        std::string storedPassword;  // the Password attribute afterwards, if any
    };
    const Case cases[] = {
        {"<Account Token='tok' Password='abc'/>", "tok", "", "", "abc"},
        {"<Account Token='' Username='operator8'/>", "", "operator8", "", ""},
        {"<Account Token='' Username='operator' Password='" + stored + "'/>", "", "operator", "secret-pw", stored},
        {"<Account Token='' Username='operator' Password='" + corrupt + "'/>", "", "operator", "", corrupt},
        // No user name, no key: the password stays as written.
        {"<Account Token='' Password='secret-pw'/>", "", "", "secret-pw", "secret-pw"},
    };
    for (const Case& c : cases) {
        Write(ValidFile("", c.account));
        ASSERT_TRUE(config.Read()) << c.account;
        EXPECT_EQ(config.GetToken(), c.token) << c.account;
        EXPECT_EQ(config.GetUsername(), c.username) << c.account;
        EXPECT_EQ(config.GetPassword(), c.password) << c.account;
        const std::string text = Text();
        EXPECT_TRUE(c.storedPassword.empty() || text.find("Password=\"" + c.storedPassword + "\"") != std::string::npos ||
                    text.find("Password='" + c.storedPassword + "'") != std::string::npos)
            << text;
    }

    Write(ValidFile("", "<Account Token='' Username='operator' Password='secret-pw' UseCustomServer='true' "
                        "CustomServerAddress='custom.example'/>"));
    ASSERT_TRUE(config.Read());
    EXPECT_TRUE(config.GetUseCustomServer());
    EXPECT_EQ(config.GetCustomServerAddress(), "custom.example");
    Write(ValidFile("", "<Account Token='' Username='operator' Password='secret-pw' UseCustomServer='True'/>"));
    ASSERT_TRUE(config.Read());
    EXPECT_FALSE(config.GetUseCustomServer());
}

// An account without any credentials gets no empty Token, which would make the next read fail.
TEST_F(Store, AccountWithoutCredentialsReadsAgain)
{
    Write(ValidFile("", "<Account/>"));
    ASSERT_TRUE(config.Read());
    EXPECT_EQ(Text().find("Token"), std::string::npos) << Text();
    ASSERT_TRUE(config.Read());
}

TEST_F(Store, RepairIsKeptWhenTheOverridablePartFails)
{
    Write(ValidFile("<SyslogServer Enabled='true' Server='s' Port='0'/>",
                    "<Account Token='' Username='operator' Password='secret-pw'/>"));
    EXPECT_FALSE(config.Read());
    EXPECT_TRUE(Support::Logged(
        LOG_ERR, "Error reading config: Values for 'Port' attribute 'SyslogServer' node should be between 1 and 65535"));
    EXPECT_NE(Text().find(Encrypted("secret-pw", "operator")), std::string::npos);
    EXPECT_EQ(config.GetUsername(), "");
}

TEST_F(Store, ComputerNameIsCutTo100Bytes)
{
    const std::string euro = "\xE2\x82\xAC";
    std::string sixtyEuros, eightyEuros;
    for (int i = 0; i < 60; ++i)
        sixtyEuros += euro;
    for (int i = 0; i < 80; ++i)
        eightyEuros += euro;

    Write(ValidFile());
    config.SetComputerName(std::string(150, 'n'));
    EXPECT_EQ(config.GetComputerName(), std::string(100, 'n'));
    EXPECT_NE(Text().find("Name=\"" + std::string(100, 'n') + "\""), std::string::npos);
    config.SetComputerName(sixtyEuros);
    EXPECT_EQ(config.GetComputerName(), sixtyEuros.substr(0, 99));

    Write(ValidFile("", "<Account Token='tok'/>", Named(eightyEuros)));
    ASSERT_TRUE(config.Read());
    const struct stat before = Support::StatOf(path);
    config.TruncateComputerName();
    EXPECT_EQ(config.GetComputerName(), eightyEuros);
    EXPECT_TRUE(Support::Unchanged(path, before));

    config.SetComputerName(std::string(100, 'x'));
    Write(ValidFile("", "<Account Token='tok'/>", Named(std::string(101, 'y'))));
    ASSERT_TRUE(config.Read());
    config.TruncateComputerName();
    EXPECT_EQ(config.GetComputerName(), std::string(100, 'y'));
    ASSERT_TRUE(config.Read());
    EXPECT_EQ(config.GetComputerName(), std::string(100, 'y'));
}

// Names set by the service may hold control characters: config.xml stays a document every XML
// tool reads.
TEST_F(Store, NamesReachTheFileAsValidText)
{
    Write(ValidFile());
    ASSERT_TRUE(config.Read());
    config.SetComputerName("box\x01\x1b[31m\xe2\x82\xac-1");
    config.SetGroupName(std::string("La\x00" "b\x0c" "\x1f", 6));
    EXPECT_TRUE(Support::XmlLintAccepts(path)) << Text();
    EXPECT_EQ(std::string::npos, config.GetComputerName().find('\x01'));
    EXPECT_EQ(std::string::npos, config.GetGroupName().find('\x0c'));
    ASSERT_TRUE(config.Read());
    EXPECT_EQ(0u, config.GetComputerName().rfind("box", 0));
}

TEST_F(Store, SettersRewriteOneValueAndKeepTheRest)
{
    Write(ValidFile("\t<!-- maintenance -->\n\t<MaintenanceMode>false</MaintenanceMode>\n\t<Extra a='1'/>\n",
                    "<Account Username='operator' Password='secret-pw' UseCustomServer='true' "
                    "CustomServerAddress='c.example'/>"));
    ASSERT_TRUE(config.Read());

    config.SetGroupName("Group & Co");
    config.SetMaintenanceMode(true);
    config.SetPassword("new-secret");
    EXPECT_EQ(config.GetGroupName(), "Group & Co");
    EXPECT_TRUE(config.GetMaintenanceMode());
    EXPECT_EQ(config.GetPassword(), "new-secret");

    const std::string text = Text();
    EXPECT_NE(text.find("Group=\"Group &amp; Co\""), std::string::npos) << text;
    EXPECT_NE(text.find("\t<MaintenanceMode>true</MaintenanceMode>\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Password=\"" + Encrypted("new-secret", "operator") + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("<!-- maintenance -->"), std::string::npos);
    EXPECT_NE(text.find("<!-- kept -->"), std::string::npos);
    EXPECT_NE(text.find("<Extra a=\"1\"/>"), std::string::npos);
    EXPECT_TRUE(Support::XmlLintAccepts(path));

    ASSERT_TRUE(config.Read());
    EXPECT_EQ(config.GetPassword(), "new-secret");
    EXPECT_EQ(config.GetGroupName(), "Group & Co");
    EXPECT_TRUE(config.GetMaintenanceMode());

    config.SetToken("new-token");
    EXPECT_NE(Text().find("<Account Username=\"\" Password=\"\" UseCustomServer=\"false\" "
                          "CustomServerAddress=\"\" Token=\"new-token\"/>"),
              std::string::npos)
        << Text();
    EXPECT_EQ(config.GetUsername(), "operator");  // memory keeps the rest until the next read
    ASSERT_TRUE(config.Read());
    EXPECT_EQ(config.GetToken(), "new-token");
    EXPECT_EQ(config.GetUsername(), "");
    EXPECT_FALSE(config.GetUseCustomServer());

    Write(ValidFile("<MaintenanceMode Enabled='false'>false</MaintenanceMode>"));
    config.SetMaintenanceMode(true);
    EXPECT_NE(Text().find("<MaintenanceMode Enabled=\"true\">false</MaintenanceMode>"), std::string::npos);
    ASSERT_TRUE(config.Read());
    EXPECT_TRUE(config.GetMaintenanceMode());
}

// config.xml as a link (here a relative one to another link): a setter replaces the file at the
// end of the chain, in its own folder, and the links stay.
TEST_F(Store, SetterThroughASymbolicLinkKeepsTheLink)
{
    ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0700), 0);
    Support::WriteText(dir.File("real/agent.xml"), ValidFile());
    ASSERT_EQ(::symlink("agent.xml", dir.File("real/current.xml").c_str()), 0);
    ASSERT_EQ(::symlink("real/current.xml", path.c_str()), 0);
    ASSERT_TRUE(config.Read());

    config.SetGroupName("linked");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("real/current.xml")));
    EXPECT_NE(Support::ReadText(dir.File("real/agent.xml")).find("Group=\"linked\""), std::string::npos);
    EXPECT_EQ(Support::Listing(dir.Path()), "config.xml real");
    EXPECT_EQ(Support::Listing(dir.File("real")), "agent.xml current.xml");
    ASSERT_TRUE(config.Read());
    EXPECT_EQ(config.GetGroupName(), "linked");

}

TEST_F(Store, PasswordWithoutUserNameIsWrittenAsItIs)
{
    Write(ValidFile("", "<Account Token='' Password='secret-pw'/>"));
    ASSERT_TRUE(config.Read());
    config.SetPassword("other-pw");
    EXPECT_NE(Text().find("Password=\"other-pw\""), std::string::npos);
}

TEST_F(Store, FailedUpdatesAreLoggedAndLeaveTheFile)
{
    Write(ValidFile("<debug>true</debug>", "<Account Token='tok'/>", "<ComputerInformation Group='g'/>"));
    ASSERT_TRUE(config.Read());
    const std::string before = Text();
    config.SetComputerName("renamed");
    EXPECT_TRUE(Support::Logged(
        LOG_ERR, "Exception during WriteComputerName: No 'Name' attribute found in 'ComputerInformation'"));
    EXPECT_EQ(config.GetComputerName(), "renamed");
    config.SetPassword("new-secret");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Exception during WritePassword: No 'Password' attribute found in 'Account'"));
    config.SetMaintenanceMode(true);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Exception during WriteMaintenanceMode: No 'MaintenanceMode' node found"));
    EXPECT_EQ(Text(), before);

    config.SetGroupName("g2");
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Updated configuration file with the new group."));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Configuration file successfully updated."));
}

TEST_F(Store, RemovingTheAccount)
{
    Write(ValidFile("", "<Account Token='tok' Username='operator'/>"));
    ASSERT_TRUE(config.Read());
    config.RemoveAccount();
    EXPECT_EQ(config.GetToken(), "");
    EXPECT_EQ(Text().find("<Account"), std::string::npos);
    EXPECT_NE(Text().find("<!-- kept -->"), std::string::npos);
    EXPECT_FALSE(config.Read());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error reading config: No 'Account' node found"));

    ASSERT_EQ(::unlink(path.c_str()), 0);
    config.RemoveAccount();
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Remove account: No file " + path));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Exception during RemoveAccountFromConfig: cannot open file " + path));
}

TEST_F(Store, FileTimeAndReset)
{
    EXPECT_EQ(config.GetFileTime(), std::nullopt);
    EXPECT_FALSE(config.Read());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Read config: Doesn't exist " + path));

    Write(ValidFile("<Proxy Enabled='true' Host='p' Port='3128'/>"));
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(config.GetFileTime(), std::chrono::system_clock::from_time_t(1000000000));
    ASSERT_TRUE(config.Read());
    config.SetGroupName("later");
    ASSERT_TRUE(config.GetFileTime().has_value());
    EXPECT_GT(*config.GetFileTime(), std::chrono::system_clock::from_time_t(1000000000));

    config.Reset();
    EXPECT_EQ(Support::Listing(dir.Path()), "");
    EXPECT_EQ(config.GetProxyPort(), 8080);
    EXPECT_FALSE(config.GetProxyEnabled());
    EXPECT_FALSE(config.GetAutoUpdate());
    EXPECT_EQ(config.GetGroupName(), "");
    EXPECT_EQ(config.GetAgentSettings().SyslogSettings.ProfileId, -1);
    EXPECT_EQ(config.GetFileTime(), std::nullopt);
    config.Reset();  // a missing file is no error
}

TEST_F(Store, GettersRunWhileTheFileIsReadAndChanged)
{
    Write(Support::Fixture("complete.xml"));
    ASSERT_TRUE(config.Read());
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                EXPECT_FALSE(config.GetComputerName().empty());
                EXPECT_EQ(config.GetMonitoredServices().size(), 2u);
                EXPECT_EQ(config.GetAgentSettings().PingSettings.PingServer, "8.8.8.8");
                config.GetFileTime();
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
            config.SetComputerName("host-" + std::to_string(i));
            config.SetMaintenanceMode(i % 2 == 0);
        }
    });
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(config.Read());
    writer.join();
    done = true;
    for (std::thread& reader : readers)
        reader.join();
}

TEST(StoreInstance, IsOneObjectThatReadsNothingOnCreation)
{
    Core::Configuration& instance = Core::Configuration::Instance();
    EXPECT_EQ(&instance, &Core::Configuration::Instance());
    EXPECT_EQ(instance.GetProxyPort(), 8080);
}

}  // namespace
