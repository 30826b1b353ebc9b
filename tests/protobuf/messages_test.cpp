// Wire form of the report and policy messages: exact bytes, the presence of
// wrapper fields, what parsing keeps or rejects, and protoc's own reading of
// what we write.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "protobuf/GroupPolicyData.pb.h"
#include "protobuf/generics/DecimalValue.pb.h"
#include "protobuf/generics/Nullable.pb.h"
#include "protobuf/reporting/ApplicationsReportData.pb.h"
#include "protobuf/reporting/AssetsReportData.pb.h"
#include "protobuf/reporting/BaseReportDataTypes.pb.h"
#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/DrivesReportData.pb.h"
#include "protobuf/reporting/IPReportData.pb.h"
#include "protobuf/reporting/NetworkReportData.pb.h"
#include "protobuf/reporting/UserAccountsReportData.pb.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

namespace rd = Zarn::Monitor::Types::Reporting::Data;
namespace gp = Zarn::Monitor::Types::GroupPolicies;
namespace gen = Zarn::Monitor::Types::ProtobufGenerics;

// "0A 06 08" -> bytes
std::string bytes(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string hex(const std::string &data) {
    std::string out;
    char buf[4];
    for (unsigned char c : data) {
        std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", c);
        out += buf;
    }
    return out;
}

std::string encode(const google::protobuf::Message &m) {
    std::string out;
    EXPECT_TRUE(m.SerializeToString(&out));
    return out;
}

template <class Box, class V> Box *box(V value) {
    auto *b = new Box;
    b->set_value(value);
    return b;
}

rd::MinMaxAverageIntValue *triple(int min, int max, int average) {
    auto *t = new rd::MinMaxAverageIntValue;
    t->set_min(min);
    t->set_max(max);
    t->set_average(average);
    return t;
}

rd::MinMaxAverageFloatValue *floatTriple(float min, float max, float average) {
    auto *t = new rd::MinMaxAverageFloatValue;
    t->set_min(min);
    t->set_max(max);
    t->set_average(average);
    return t;
}

// Messages as the reporting modules and the service build them, with their
// bytes and protoc's text form; a null expectation is not checked.
struct Case {
    const char *name;
    const char *type;
    const char *file;
    std::function<std::string()> build;
    const char *hex;
    const char *text;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"CoreReportWithEmptyUpdates", "Zarn.Monitor.Types.Reporting.Data.CoreReportData",
         "protobuf/reporting/CoreReportData.proto",
         [] {
             rd::CoreReportData m;
             m.set_allocated_cpuusage(triple(5, 40, 12));
             m.set_allocated_updates(new rd::NumberOfUpdates);
             return encode(m);
         },
         "0A 06 08 05 10 28 18 0C 4A 00",
         "cpuUsage {\n  min: 5\n  max: 40\n  average: 12\n}\nupdates {\n}\n"},
        {"CoreReportZeroTripleAndTotal", "Zarn.Monitor.Types.Reporting.Data.CoreReportData",
         "protobuf/reporting/CoreReportData.proto",
         [] {
             rd::CoreReportData m;
             m.set_allocated_cpuusage(triple(0, 0, 0));
             m.set_allocated_memorytotal(box<rd::LongValue>(0));
             auto *updates = new rd::NumberOfUpdates;
             updates->set_critical(2);
             updates->set_important(1);
             updates->set_low(1);
             updates->set_unspecified(1);
             m.set_allocated_updates(updates);
             return encode(m);
         },
         "0A 00 1A 00 4A 08 08 02 10 01 20 01 28 01",
         "cpuUsage {\n}\nmemoryTotal {\n}\nupdates {\n  critical: 2\n  important: 1\n  low: 1\n"
         "  unspecified: 1\n}\n"},
        {"CoreReportMemoryTotal", "Zarn.Monitor.Types.Reporting.Data.CoreReportData",
         "protobuf/reporting/CoreReportData.proto",
         [] {
             rd::CoreReportData m;
             m.set_allocated_memoryusage(triple(10, 30, 22));
             m.set_allocated_memorytotal(box<rd::LongValue>(8LL << 30));
             return encode(m);
         },
         "12 06 08 0A 10 1E 18 16 1A 06 08 80 80 80 80 20",
         "memoryUsage {\n  min: 10\n  max: 30\n  average: 22\n}\nmemoryTotal {\n  value: 8589934592\n}\n"},
        {"UserAccountWithEmptyBoxes", "Zarn.Monitor.Types.Reporting.Data.UserAccountsData",
         "protobuf/reporting/UserAccountsReportData.proto",
         [] {
             rd::UserAccountsData m;
             auto *a = m.add_useraccounts();
             a->set_name("ann");
             a->set_allocated_comment(box<rd::StringValue>(""));
             a->set_allocated_fullname(box<rd::StringValue>("ann"));
             a->set_allocated_homedirectory(box<rd::StringValue>(""));
             a->set_passwordchangeable(true);
             return encode(m);
         },
         "0A 12 0A 03 61 6E 6E 12 00 22 05 0A 03 61 6E 6E 2A 00 38 01",
         "userAccounts {\n  name: \"ann\"\n  comment {\n  }\n  fullName {\n    value: \"ann\"\n  }\n"
         "  homeDirectory {\n  }\n  passwordChangeable: true\n}\n"},
        {"DriveWithFalseFlags", "Zarn.Monitor.Types.Reporting.Data.DrivesUsageData",
         "protobuf/reporting/DrivesReportData.proto",
         [] {
             rd::DrivesUsageData m;
             auto *d = m.add_drives();
             d->set_id("/dev/sda1");
             d->set_allocated_system(box<rd::BoolValue>(false));
             d->set_allocated_freepercentage(box<rd::IntegerValue>(13));
             d->set_allocated_totalvalue(box<rd::LongValue>(1024));
             d->set_allocated_isreadonly(box<rd::BoolValue>(false));
             d->set_allocated_isremote(box<rd::BoolValue>(false));
             d->set_allocated_isremovable(box<rd::BoolValue>(false));
             d->set_allocated_isencrypted(box<rd::BoolValue>(false));
             d->set_allocated_mountpoint(box<rd::StringValue>("/"));
             return encode(m);
         },
         "0A 23 0A 09 2F 64 65 76 2F 73 64 61 31 1A 00 22 02 08 0D 2A 03 08 80 08 "
         "42 00 4A 00 52 00 5A 00 72 03 0A 01 2F",
         "drives {\n  id: \"/dev/sda1\"\n  system {\n  }\n  freePercentage {\n    value: 13\n  }\n"
         "  totalValue {\n    value: 1024\n  }\n  isReadOnly {\n  }\n  isRemote {\n  }\n"
         "  isRemovable {\n  }\n  isEncrypted {\n  }\n  mountPoint {\n    value: \"/\"\n  }\n}\n"},
        {"IPv6AndIPv4Addresses", "Zarn.Monitor.Types.Reporting.Data.NetworkIPData",
         "protobuf/reporting/IPReportData.proto",
         [] {
             rd::NetworkIPData m;
             auto *i = m.add_ips();
             i->set_id("br0");
             auto *v6 = i->add_ips();
             v6->set_ip("::1");
             v6->set_v6(true);
             v6->set_allocated_mask(box<rd::StringValue>(""));
             auto *v4 = i->add_ips();
             v4->set_ip("10.0.0.1");
             v4->set_allocated_mask(box<rd::StringValue>("255.0.0.0"));
             return encode(m);
         },
         "0A 29 0A 03 62 72 30 22 09 0A 03 3A 3A 31 10 01 1A 00 "
         "22 17 0A 08 31 30 2E 30 2E 30 2E 31 1A 0B 0A 09 32 35 35 2E 30 2E 30 2E 30",
         "ips {\n  id: \"br0\"\n  ips {\n    ip: \"::1\"\n    v6: true\n    mask {\n    }\n  }\n"
         "  ips {\n    ip: \"10.0.0.1\"\n    mask {\n      value: \"255.0.0.0\"\n    }\n  }\n}\n"},
        {"ApplicationWithoutPublisher", "Zarn.Monitor.Types.Reporting.Data.ApplicationsData",
         "protobuf/reporting/ApplicationsReportData.proto",
         [] {
             rd::ApplicationsData m;
             auto *a = m.add_applications();
             a->set_name("zsh");
             a->set_version("5.9");
             m.add_applications()->set_name("vim");
             return encode(m);
         },
         "0A 0A 0A 03 7A 73 68 1A 03 35 2E 39 0A 05 0A 03 76 69 6D",
         "applications {\n  name: \"zsh\"\n  version: \"5.9\"\n}\napplications {\n  name: \"vim\"\n}\n"},
        {"AssetRow", "Zarn.Monitor.Types.Reporting.Data.Assets",
         "protobuf/reporting/AssetsReportData.proto",
         [] {
             rd::Assets m;
             auto *a = m.add_assets();
             a->set_category("BIOS");
             a->set_name("Status");
             a->set_value("OK");
             return encode(m);
         },
         "0A 12 0A 04 42 49 4F 53 12 06 53 74 61 74 75 73 1A 02 4F 4B",
         "assets {\n  category: \"BIOS\"\n  name: \"Status\"\n  value: \"OK\"\n}\n"},
        {"NetworkTraffic", "Zarn.Monitor.Types.Reporting.Data.NetworksUsageData",
         "protobuf/reporting/NetworkReportData.proto",
         [] {
             rd::NetworksUsageData m;
             auto *n = m.add_networks();
             n->set_id("eth0");
             n->set_allocated_name(box<rd::StringValue>("eth0"));
             n->set_allocated_mac(box<rd::StringValue>("b8:27:eb:01:02:03"));
             n->set_allocated_download(floatTriple(100, 300, 200));
             n->set_allocated_upload(floatTriple(0, 0.5f, 0.25f));
             return encode(m);
         },
         nullptr,
         "networks {\n  id: \"eth0\"\n  name {\n    value: \"eth0\"\n  }\n  mac {\n"
         "    value: \"b8:27:eb:01:02:03\"\n  }\n  download {\n    min: 100\n    max: 300\n"
         "    average: 200\n  }\n  upload {\n    max: 0.5\n    average: 0.25\n  }\n}\n"},
        {"PolicyWrappersAndLists", "Zarn.Monitor.Types.GroupPolicies.GroupPolicyData",
         "protobuf/GroupPolicyData.proto",
         [] {
             gp::GroupPolicyData m;
             m.set_allocated_allowrestart(box<gen::NullableBoolean>(false));
             m.set_allocated_eventlogeventsperpage(box<gen::NullableInt32>(-1));
             m.mutable_lowstoragespacesystem()->set_units(-3);
             m.mutable_lowstoragespacesystem()->set_nanos(-500000000);
             m.set_syslogport(70000);
             m.add_maintenanceschedule(1);
             m.add_maintenanceschedule(-2);
             auto *s = m.add_services();
             s->set_name("ssh");
             s->set_description("OpenSSH server");
             s->set_notstartedaction(1);
             auto *f = m.add_eventlogfilters();
             f->add_eventtypes(4);
             f->add_eventids("4625");
             m.add_performancecounters()->add_conditions()->mutable_value();
             return encode(m);
         },
         nullptr,
         "AllowRestart {\n}\nEventLogEventsPerPage {\n  value: -1\n}\nLowStorageSpaceSystem {\n"
         "  units: -3\n  nanos: -500000000\n}\nSyslogPort: 70000\nMaintenanceSchedule: 1\n"
         "MaintenanceSchedule: -2\nEventLogFilters {\n  EventTypes: 4\n  EventIDs: \"4625\"\n}\n"
         "Services {\n  name: \"ssh\"\n  description: \"OpenSSH server\"\n  NotStartedAction: 1\n}\n"
         "PerformanceCounters {\n  Conditions {\n    Value {\n    }\n  }\n}\n"},
        {"EmptyListsWriteNothing", "Zarn.Monitor.Types.Reporting.Data.DrivesUsageData",
         "protobuf/reporting/DrivesReportData.proto",
         [] {
             return encode(rd::DrivesUsageData()) + encode(rd::ApplicationsData()) +
                    encode(rd::UserAccountsData()) + encode(rd::NetworkIPData()) +
                    encode(rd::NetworksUsageData()) + encode(gp::GroupPolicyData());
         },
         "", ""},
    };
    return all;
}

TEST(ProtobufMessages, EncodeToExactBytes) {
    for (const auto &c : cases()) {
        if (c.hex) {
            EXPECT_EQ(c.hex, hex(c.build())) << c.name;
        }
    }
}

// Runs the real protoc on the bytes; returns its output, or "exit N" on failure.
std::string protocDecode(const char *type, const char *file, const std::string &data) {
    const Support::TempFolder folder;
    const std::string input = folder.Write("input", data);
    const std::string cmd = std::string("'") + VEXHOLM_PROTOC + "' --decode=" + type + " -I '" +
                            VEXHOLM_PROTO_ROOT + "' " + file + " < '" + input + "'";
    const Support::ToolRun run = Support::RunShell(cmd);
    if (run.exitCode != 0)
        return "exit " + std::to_string(run.exitCode);
    return run.output;
}

TEST(ProtobufMessages, ProtocReadsOurEncodings) {
    for (const auto &c : cases()) {
        if (!c.text)
            continue;
        EXPECT_EQ(c.text, protocDecode(c.type, c.file, c.build())) << c.name;
    }
}

TEST(ProtobufMessages, FilesRegisterUnderImportRootNames) {
    const std::vector<std::pair<const google::protobuf::Descriptor *, std::string>> files = {
        {gen::DecimalValue::descriptor(), "protobuf/generics/DecimalValue.proto"},
        {gen::NullableInt64::descriptor(), "protobuf/generics/Nullable.proto"},
        {rd::ApplicationData::descriptor(), "protobuf/reporting/ApplicationsReportData.proto"},
        {rd::Assets::descriptor(), "protobuf/reporting/AssetsReportData.proto"},
        {rd::BoolValue::descriptor(), "protobuf/reporting/BaseReportDataTypes.proto"},
        {rd::NumberOfEventLogs::descriptor(), "protobuf/reporting/CoreReportData.proto"},
        {rd::DriveUsageData::descriptor(), "protobuf/reporting/DrivesReportData.proto"},
        {rd::IP::descriptor(), "protobuf/reporting/IPReportData.proto"},
        {rd::NetworkUsageData::descriptor(), "protobuf/reporting/NetworkReportData.proto"},
        {rd::UserAccountData::descriptor(), "protobuf/reporting/UserAccountsReportData.proto"},
        {gp::GroupPolicyPerformanceCounterCondition::descriptor(), "protobuf/GroupPolicyData.proto"},
    };
    const auto *pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto &[descriptor, name] : files) {
        EXPECT_EQ(name, descriptor->file()->name());
        EXPECT_EQ(descriptor->file(), pool->FindFileByName(name)) << name;
    }
}

TEST(ProtobufMessages, PresentWrappersWithZeroValuesSurviveDecoding) {
    rd::CoreReportData core;
    ASSERT_TRUE(core.ParseFromString(bytes("0A 00 1A 00 4A 00")));
    EXPECT_TRUE(core.has_cpuusage());
    EXPECT_EQ(0, core.cpuusage().min() + core.cpuusage().max() + core.cpuusage().average());
    EXPECT_TRUE(core.has_memorytotal());
    EXPECT_TRUE(core.has_updates());
    EXPECT_FALSE(core.has_memoryusage());
    EXPECT_FALSE(core.has_eventlogs());

    gp::GroupPolicyData policy;
    ASSERT_TRUE(policy.ParseFromString(bytes("32 00 92 01 00")));
    EXPECT_TRUE(policy.has_allowrestart());
    EXPECT_FALSE(policy.allowrestart().value());
    EXPECT_TRUE(policy.has_eventlogeventsperpage());
    EXPECT_EQ(0, policy.eventlogeventsperpage().value());
    EXPECT_FALSE(policy.has_allowshutdown());

    ASSERT_TRUE(policy.ParseFromString(""));
    EXPECT_FALSE(policy.has_allowrestart());
    EXPECT_FALSE(policy.has_lowstoragespacesystem());
    EXPECT_EQ(0, policy.lowstoragespacesystem().units());
    EXPECT_EQ(0, policy.services_size());
    EXPECT_EQ("", encode(policy));
}

TEST(ProtobufMessages, ParseNormalisesAndKeepsUnknownRecords) {
    struct Norm {
        const char *name;
        std::function<google::protobuf::Message *()> make;
        const char *in;
        const char *out;
    };
    const std::vector<Norm> norms = {
        // -1 in a NullableInt32: 11-byte body
        {"NegativeInt32Wrapper", [] { return new gp::GroupPolicyData; },
         "92 01 0B 08 FF FF FF FF FF FF FF FF FF 01", "92 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"UnpackedMaintenanceSchedule", [] { return new gp::GroupPolicyData; },
         "C0 0A 01 C0 0A 02 C2 0A 01 03", "C2 0A 03 01 02 03"},
        {"UnpackedEventTypes", [] { return new gp::EventLogFilter; }, "20 07 20 01", "22 02 07 01"},
        {"BoolVarintTwo", [] { return new gen::NullableBoolean; }, "08 02", "08 01"},
        {"BoolHighBitOnly", [] { return new gen::NullableBoolean; },
         "08 80 80 80 80 80 80 80 80 80 01", "08 01"},
        {"Int32KeepsLow32Bits", [] { return new gen::NullableInt32; }, "08 85 80 80 80 10", "08 05"},
        {"WrapperTwiceMerges", [] { return new gp::GroupPolicyData; }, "32 02 08 01 32 00",
         "32 02 08 01"},
        {"ScalarTwiceLastWins", [] { return new gp::GroupPolicyService; },
         "0A 01 61 18 01 0A 01 62 18 00", "0A 01 62"},
        {"ZeroValueConditionPresent", [] { return new gp::GroupPolicyPerformanceCounterCondition; },
         "32 00", "32 00"},
        // field 218, and field 6 with the wrong wire type, go after field 217
        {"UnknownFieldsKept", [] { return new gp::GroupPolicyData; },
         "D2 0D 01 78 30 01 CA 0D 00 10 05", "10 05 CA 0D 00 D2 0D 01 78 30 01"},
        {"UnknownInStoredTraffic", [] { return new rd::NetworksUsageData; },
         "0A 08 0A 02 65 30 50 07 22 00", "0A 08 0A 02 65 30 22 00 50 07"},
    };
    for (const auto &n : norms) {
        std::unique_ptr<google::protobuf::Message> m(n.make());
        ASSERT_TRUE(m->ParseFromString(bytes(n.in))) << n.name;
        EXPECT_EQ(n.out, hex(encode(*m))) << n.name;
    }

    gp::GroupPolicyData policy;
    ASSERT_TRUE(policy.ParseFromString(bytes("30 01")));
    EXPECT_FALSE(policy.has_allowrestart());
}

TEST(ProtobufMessages, InvalidUtf8OrMalformedInputFailsTheWholeParse) {
    struct Bad {
        const char *name;
        std::function<google::protobuf::Message *()> make;
        const char *in;
    };
    const std::vector<Bad> bad = {
        // ZendeskName = FF
        {"UnreadPolicyString", [] { return new gp::GroupPolicyData; }, "B2 09 01 FF"},
        // EventLogFilters[0].Keywords[0] = C3 28
        {"NestedListString", [] { return new gp::GroupPolicyData; }, "D2 0A 04 2A 02 C3 28"},
        {"StoredTrafficId", [] { return new rd::NetworksUsageData; }, "0A 03 0A 01 80"},
        {"StringInsideBox", [] { return new rd::UserAccountData; }, "12 03 0A 01 FE"},
        {"FieldNumberZero", [] { return new gp::GroupPolicyData; }, "00 01"},
        {"TruncatedLength", [] { return new gp::GroupPolicyData; }, "8A 0D 05 0A 01"},
        {"EndGroupTag", [] { return new rd::CoreReportData; }, "0C"},
    };
    for (const auto &b : bad) {
        std::unique_ptr<google::protobuf::Message> m(b.make());
        EXPECT_FALSE(m->ParseFromString(bytes(b.in))) << b.name;
    }

    // Writing never refuses: the text goes out unchanged.
    rd::ApplicationData app;
    app.set_name("\xFF");
    EXPECT_EQ("0A 01 FF", hex(encode(app)));
}

} // namespace
