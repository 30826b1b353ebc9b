#include "collectors/dmi_decode.h"

#include "collectors/system_collector.h"

#include <gtest/gtest.h>

#include "dmi_fixtures.h"
#include "support/collector_fakes.h"
#include "support/fakes.h"

namespace {

using Data::DmiDecode;
using Data::DmiType;

constexpr char kPath[] = "/usr/sbin/dmidecode";

class DmiDecodeTest : public ::testing::Test {
protected:
    DmiDecodeTest() {
        factory.makePackageManager = [this] { return std::make_unique<Fake::PackageManager>(packages); };
    }
    void Install() {
        processes.AddExecutable("dmidecode", kPath);
        processes.Expect(std::string(kPath) + " --version", 0, "3.4\n");
    }
    int Count(const std::string& command) {
        const auto commands = processes.Commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), command));
    }

    Fake::UtilFactory factory;
    Fake::ProcessFactory processes{factory.processes};
    std::shared_ptr<Fake::PackageManager::State> packages = std::make_shared<Fake::PackageManager::State>();
};

TEST(DmiParse, FirstRecordOnlyWithLowerCaseKeys) {
    const auto record = DmiDecode::ParseRecord(DmiFixtures::kProcessors);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("socket designation"), "CPU1");
    EXPECT_EQ(record->at("version"), "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
    EXPECT_EQ(record->at("core count"), "16");
    EXPECT_EQ(record->at("signature"), "Type 0, Family 6, Model 85, Stepping 4");
    EXPECT_EQ(record->count("characteristics"), 0u);  // "Characteristics:" has no value
    EXPECT_EQ(record->count("flags"), 0u);
}

TEST(DmiParse, ValueWithColonStaysWhole) {
    const auto record = DmiDecode::ParseRecord(DmiFixtures::kSystem);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("product name"), "Rackmaster 640: Rev B");
    EXPECT_EQ(record->at("uuid"), "4c4c4544-0058-4b10-8031-b4c04f4c4d32");
}

TEST(DmiParse, LinesAndEdgeCases) {
    struct Case {
        const char* output;
        std::optional<Data::DmiRecord> expected;
    };
    const Case cases[] = {
        {"Handle 0x0001, DMI type 1, 27 bytes\n\tManufacturer: Raspberry Pi\n", Data::DmiRecord{{"manufacturer", "Raspberry Pi"}}},
        {"Handle 0x0001, DMI type 1\n\tKey: first\n\tKEY: second\n", Data::DmiRecord{{"key", "second"}}},
        {"Handle 0x0001, DMI type 1\n\tA:\tb\n\n\tC: d\n", Data::DmiRecord{{"a", "b"}}},
        {"\n\nHandle 0x0001, DMI type 1\n\tA: b\n", Data::DmiRecord{{"a", "b"}}},
        {"Handle 0x0001, DMI type 1\n\tCharacteristics:\n\t: no key\n\tNo value:   \n", std::nullopt},
        {DmiFixtures::kNoTables, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DmiDecode::ParseRecord(c.output), c.expected) << c.output;
}

TEST(DmiParse, ValuesAreValidUtf8) {
    const auto record = DmiDecode::ParseRecord("Handle 0x0001, DMI type 1\n\tManufacturer: Soci\xE9t\xE9 \xC3\xA9\n");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("manufacturer"), "Socit \xC3\xA9");
    EXPECT_EQ(DmiDecode::ParseSmbiosVersion("# SMBIOS 3.\xFF" "1 present.\n"), "3.1");
}

TEST(DmiParse, HandlesAndVersion) {
    EXPECT_EQ(DmiDecode::ParseRecordHandles(DmiFixtures::kProcessors), (std::vector<std::string>{"0x0400", "0x0401"}));
    EXPECT_TRUE(DmiDecode::ParseRecordHandles(DmiFixtures::kNoTables).empty());
    EXPECT_EQ(DmiDecode::ParseRecordHandles("Handle , DMI type 4\nHandle 0x1 DMI type 4\nHandle 0x2, DMI type x\n"),
              std::vector<std::string>{});

    EXPECT_EQ(DmiDecode::ParseSmbiosVersion(DmiFixtures::kHeader), "3.2.0");
    EXPECT_EQ(DmiDecode::ParseSmbiosVersion("# dmidecode 3.4\nSMBIOS 2.7 present.\n"), "2.7");
    EXPECT_EQ(DmiDecode::ParseSmbiosVersion("# SMBIOS entry point at 0x000f0000\nSMBIOS 3 present.\n"), std::nullopt);
    EXPECT_EQ(DmiDecode::ParseSmbiosVersion(DmiFixtures::kNoTables), std::nullopt);
}

TEST(DmiTypeText, KnownValuesAndBadOne) {
    EXPECT_EQ(Data::DmiTypeToText(DmiType::Bios), "0");
    EXPECT_EQ(Data::DmiTypeToText(DmiType::MemoryController), "5");
    EXPECT_EQ(Data::DmiTypeToText(DmiType::SystemBoot), "32");
    try {
        Data::DmiTypeToText(static_cast<DmiType>(7));
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Bad dmi data type");
    }
}

TEST_F(DmiDecodeTest, QueriesRunDmidecodeDirectlyWithTheirArguments) {
    Install();
    processes.Expect(std::string(kPath) + " -t 4", 0, DmiFixtures::kProcessors);
    processes.Expect(std::string(kPath) + " -H 0x0401", 0, DmiFixtures::kSecondProcessor);
    processes.Expect(std::string(kPath) + " -t 32", 0, DmiFixtures::kSystemBoot);
    processes.Expect(std::string(kPath) + " -t 100", 0, DmiFixtures::kHeader);
    DmiDecode dmi(factory);

    EXPECT_EQ(dmi.GetRecord(DmiType::Processor)->at("socket designation"), "CPU1");
    EXPECT_EQ(dmi.GetRecordHandles(DmiType::Processor), (std::vector<std::string>{"0x0400", "0x0401"}));
    EXPECT_EQ(dmi.GetRecordByHandle("0x0401")->at("socket designation"), "CPU2");
    EXPECT_EQ(dmi.GetRecord(DmiType::SystemBoot)->at("status"), "No errors detected");
    EXPECT_EQ(dmi.GetSmbiosVersion(), "3.2.0");
    EXPECT_EQ(dmi.GetRecordHandles(static_cast<DmiType>(9)), std::vector<std::string>{});
    EXPECT_EQ(dmi.GetRecord(static_cast<DmiType>(9)), std::nullopt);

    // The program was checked once; nothing was installed.
    EXPECT_EQ(Count(std::string(kPath) + " --version"), 1);
    EXPECT_EQ(packages->installs, 0);
}

TEST_F(DmiDecodeTest, FailingOrSilentRunsGiveNothing) {
    Install();
    processes.Expect(std::string(kPath) + " -t 1", 1, DmiFixtures::kNoTables);
    processes.Expect(std::string(kPath) + " -t 0", 0, "");
    processes.ExpectStartFailure(std::string(kPath) + " -t 100");
    processes.Expect(std::string(kPath) + " -t 4", 0, DmiFixtures::kNoTables);
    DmiDecode dmi(factory);

    EXPECT_EQ(dmi.GetRecord(DmiType::System), std::nullopt);
    EXPECT_EQ(dmi.GetRecord(DmiType::Bios), std::nullopt);
    EXPECT_EQ(dmi.GetSmbiosVersion(), std::nullopt);
    EXPECT_TRUE(dmi.GetRecordHandles(DmiType::Processor).empty());
}

TEST_F(DmiDecodeTest, FinishedRunsAreKeptForTheLifeOfTheReader) {
    Install();
    processes.Expect("hostname --fqdn", 0, "pc.example\n");
    processes.Expect("hostname --domain", 0, "example\n");
    processes.Expect(std::string(kPath) + " -t 1", 0, DmiFixtures::kSystem);
    processes.Expect(std::string(kPath) + " -t 32", 1, "");  // failed: kept all the same
    DmiDecode dmi(factory);
    Data::SystemCollector collector(dmi, factory);

    for (int read = 0; read < 2; ++read) {
        const auto data = collector.GetSystemData();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->serialNumber, "4XK1LM2");
        EXPECT_EQ(data->hostName, "pc.example");
    }
    EXPECT_EQ(Count(std::string(kPath) + " -t 1"), 1);
    EXPECT_EQ(Count(std::string(kPath) + " -t 32"), 1);
    EXPECT_EQ(Count("hostname --fqdn"), 2);  // the host name may change: read every time

    // A run that could not start is tried again; a new reader runs everything again.
    processes.ExpectStartFailure(std::string(kPath) + " -t 0");
    processes.Expect(std::string(kPath) + " -t 0", 0, DmiFixtures::kBios);
    EXPECT_EQ(dmi.GetRecord(DmiType::Bios), std::nullopt);
    EXPECT_EQ(dmi.GetRecord(DmiType::Bios)->at("vendor"), "Acme");
    DmiDecode fresh(factory);
    EXPECT_TRUE(fresh.GetRecord(DmiType::System));
    EXPECT_EQ(Count(std::string(kPath) + " -t 1"), 2);
}

TEST_F(DmiDecodeTest, MissingProgramIsInstalledAtMostOnce) {
    DmiDecode dmi(factory);
    EXPECT_EQ(dmi.GetRecord(DmiType::System), std::nullopt);
    EXPECT_TRUE(dmi.GetRecordHandles(DmiType::Processor).empty());
    EXPECT_EQ(dmi.GetSmbiosVersion(), std::nullopt);
    EXPECT_EQ(packages->installs, 1);

    // Installed by the administrator later: found without another installation.
    Install();
    processes.Expect(std::string(kPath) + " -t 1", 0, DmiFixtures::kSystem);
    EXPECT_EQ(dmi.GetRecord(DmiType::System)->at("serial number"), "4XK1LM2");
    EXPECT_EQ(packages->installs, 1);
}

TEST_F(DmiDecodeTest, SuccessfulInstallationIsUsed) {
    packages->installable = "dmidecode";
    packages->onInstall = [this] { Install(); };
    processes.Expect(std::string(kPath) + " -t 0", 0, DmiFixtures::kBios);
    DmiDecode dmi(factory);
    EXPECT_EQ(dmi.GetRecord(DmiType::Bios)->at("vendor"), "Acme");
    EXPECT_EQ(dmi.GetRecord(DmiType::Bios)->at("bios revision"), "5.17");
    EXPECT_EQ(packages->installs, 1);
}

TEST_F(DmiDecodeTest, ProgramThatFailsItsVersionCheckIsNotUsed) {
    processes.AddExecutable("dmidecode", kPath);
    processes.Expect(std::string(kPath) + " --version", 1, "");
    DmiDecode dmi(factory);
    EXPECT_EQ(dmi.GetRecord(DmiType::System), std::nullopt);
    EXPECT_EQ(Count(std::string(kPath) + " -t 1"), 0);
}

TEST_F(DmiDecodeTest, NoPackageManagerAndNoProcessFactory) {
    factory.makePackageManager = nullptr;
    factory.processes = nullptr;
    DmiDecode dmi(factory);
    EXPECT_EQ(dmi.GetRecord(DmiType::System), std::nullopt);
    EXPECT_EQ(dmi.GetRecordByHandle("0x0400"), std::nullopt);
}

// The real dmidecode of this machine, with a package manager that never installs.
TEST(DmiDecodeReal, AgreesWithDmidecode) {
    CollectorTest::RealFactory factory;
    DmiDecode dmi(factory);
    const auto record = dmi.GetRecord(DmiType::System);
    const auto uuid = CollectorTest::Shell("dmidecode -s system-uuid 2>/dev/null");
    if (!uuid) {
        // No tables here (or no dmidecode): nothing, and no installation when the program exists.
        EXPECT_EQ(record, std::nullopt);
        EXPECT_TRUE(dmi.GetRecordHandles(DmiType::Processor).empty());
        EXPECT_EQ(dmi.GetSmbiosVersion(), std::nullopt);
        if (CollectorTest::Shell("command -v dmidecode")) {
            EXPECT_EQ(factory.packages->installs, 0);
        }
    } else {
        ASSERT_TRUE(record);
        EXPECT_EQ(Util::ToLower(record->at("uuid")), Util::ToLower(*uuid));
    }
}

}  // namespace
