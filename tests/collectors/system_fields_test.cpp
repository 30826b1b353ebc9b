// The system fields: the documents of each section, the 10 s cache and the hash, with
// collectors and a package manager that answer what each test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "collectors/system_fields.h"
#include "platform/package_manager.h"
#include "support/child_process.h"
#include "support/data_fakes.h"
#include "support/fakes.h"

namespace {

using namespace std::chrono_literals;

class SystemFieldsTest : public ::testing::Test {
protected:
    void SetUp() override { UseReboot(false); }

    void UseReboot(std::optional<bool> reboot)
    {
        auto packages = std::make_shared<Fake::PackageManager::State>();
        packages->rebootRequired = reboot;
        factory_.makePackageManager = [packages] { return std::make_unique<Fake::PackageManager>(packages); };
    }
    std::unique_ptr<Core::SystemFields> Make()
    {
        return std::make_unique<Core::SystemFields>(factory_, source_, 10s, [this] { return now_; });
    }
    static Data::SessionData Session(const std::string& user, std::int32_t pid)
    {
        Data::SessionData session;
        session.userName = user;
        session.displayName = user + " (pts/0)";
        session.sessionName = "pts/0";
        session.sessionId = pid;
        return session;
    }

    Fake::UtilFactory factory_;
    Fake::DataSource source_;  // no drive or hardware collector
    Fake::NetworkCollector& network_ = source_.Use<Fake::NetworkCollector>();
    Fake::OsCollector& os_ = source_.Use<Fake::OsCollector>();
    Fake::SystemCollector& system_ = source_.Use<Fake::SystemCollector>();
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + 1000h;
};

TEST_F(SystemFieldsTest, RebootAloneHashesAsSha256SumOfItsNameAndDocument)
{
    const auto fields = Make();
    const std::vector<Core::SystemField> list = fields->GetFields();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(2, list[0].section);
    EXPECT_EQ(R"({"RebootType": 0})", list[0].json);

    const std::string sum =
        Support::ShellOutput(R"(printf '%s' 'Pending OS reboot, {"RebootType": 0}' | sha256sum)").substr(0, 64);
    ASSERT_EQ(64u, sum.size());
    std::string expected;
    for (std::size_t i = 0; i < 64; i += 2) {
        if (i)
            expected += '-';
        expected += static_cast<char>(std::toupper(sum[i]));
        expected += static_cast<char>(std::toupper(sum[i + 1]));
    }
    EXPECT_EQ(expected, fields->GetHash());
    EXPECT_EQ(95u, fields->GetHash().size());
}

TEST_F(SystemFieldsTest, RebootTypeFollowsThePackageTool)
{
    const std::pair<std::optional<bool>, const char*> cases[] = {
        {true, R"({"RebootType": 1})"}, {false, R"({"RebootType": 0})"}, {std::nullopt, R"({"RebootType": 0})"}};
    for (const auto& [reboot, json] : cases) {
        UseReboot(reboot);
        EXPECT_EQ(json, Make()->GetFields().at(0).json);
    }
    factory_.makePackageManager = [] { return std::unique_ptr<Util::IPackageManager>(); };
    EXPECT_EQ(R"({"RebootType": 0})", Make()->GetFields().at(0).json) << "no package manager";
}

TEST_F(SystemFieldsTest, SessionsAdaptersAndRebootInOrder)
{
    Data::SessionData known = Session("ana", 4242);
    known.logonTime = std::chrono::system_clock::from_time_t(1700000000);
    known.lastInputTime = std::chrono::system_clock::from_time_t(1700000600);
    os_.sessions = std::vector<Data::SessionData>{known, Session("bo\xff", 7)};
    Data::SystemData system;
    system.domain = "lab.example";
    system_.system = system;

    Data::NetworkInterfaceData eth;
    eth.name = "eth0";
    eth.isUp = true;
    eth.dhcpEnabled = true;
    eth.gateway = "10.0.0.1";
    eth.primaryDns = "10.0.0.53";
    eth.secondaryDns = "10.0.0.54";
    eth.addresses = {{"10.0.0.7", false, "255.255.255.0"}, {"fe80::1", true, ""}};
    Data::NetworkInterfaceData bare;
    bare.name = "wlan0";
    bare.isUp = true;
    bare.secondaryDns = "9.9.9.9";
    Data::NetworkInterfaceData down;
    down.name = "eth1";
    network_.adapters = std::vector<Data::NetworkInterfaceData>{eth, down, bare};
    network_.macs["eth0"] = "00:1a:2b:3c:4d:5e";

    const std::vector<Core::SystemField> list = Make()->GetFields();
    ASSERT_EQ(5u, list.size());
    EXPECT_EQ(1, list[0].section);
    EXPECT_EQ(R"j({"UserName": "ana", "Domain": "lab.example", "DisplayName": "ana (pts/0)", "SessionName": "pts/0", )j"
              R"j("LastInputTime": "2023-11-14T22:23:20+0000", "LogonTime": "2023-11-14T22:13:20+0000", "SessionId": 4242})j",
              list[0].json);
    EXPECT_EQ(R"j({"Domain": "lab.example", "SessionName": "pts/0", "LastInputTime": null, "LogonTime": null, "SessionId": 7})j",
              list[1].json)
        << "text that is not UTF-8 leaves its member out";
    EXPECT_EQ(2, list[2].section);
    EXPECT_EQ(3, list[3].section);
    EXPECT_EQ(R"({"Name": "eth0", "PhysicalAddress": "00:1a:2b:3c:4d:5e", "DhcpEnabled": true, "Gateways": ["10.0.0.1"], )"
              R"("DnsServers": ["10.0.0.53", "10.0.0.54"], "IpAddresses": [{"Address": "10.0.0.7", "SubnetMask": )"
              R"("255.255.255.0", "Ip6": false}, {"Address": "fe80::1", "SubnetMask": "", "Ip6": true}]})",
              list[3].json);
    EXPECT_EQ(R"({"Name": "wlan0", "DhcpEnabled": false, "Gateways": [], "DnsServers": [], "IpAddresses": []})",
              list[4].json)
        << "no MAC, no gateway, an empty first name server";
}

TEST_F(SystemFieldsTest, ListAndHashHoldForTenSecondsThenAreRebuilt)
{
    os_.sessions = std::vector<Data::SessionData>{};
    const auto fields = Make();
    const std::string before = fields->GetHash();

    os_.sessions = std::vector<Data::SessionData>{Session("late", 99)};
    now_ += 9999ms;
    EXPECT_EQ(before, fields->GetHash()) << "a session that came within the interval";
    EXPECT_EQ(1u, fields->GetFields().size());

    now_ += 1ms;
    EXPECT_NE(before, fields->GetHash());
    EXPECT_EQ(2u, fields->GetFields().size());
}

TEST(SystemFieldName, SectionsOneToThree)
{
    EXPECT_EQ(Core::system_field_name(0), "");
    EXPECT_EQ(Core::system_field_name(1), "Logged in users");
    EXPECT_EQ(Core::system_field_name(2), "Pending OS reboot");
    EXPECT_EQ(Core::system_field_name(3), "Network interfaces");
    EXPECT_EQ(Core::system_field_name(4), "");
}

}  // namespace
