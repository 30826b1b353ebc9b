// The data and setting commands end to end: the real daemon answers the operators' commands
// with one upload each, keeps its setting changes and acknowledges them, and never logs a secret.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/child_process.h"
#include "support/fuse_files.h"
#include "support/sandbox.h"
#include "version.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

class DataCommands : public E2e::RootTest {
protected:
    static std::string Script(const std::string& commands)
    {
        return R"({"intervals": {"min": 1, "max": 2}, "commands": [)" + commands + "]}";
    }
    static std::size_t Count(const DaemonRun& run, const std::string& operation)
    {
        return run.RequestsFor(operation).size();
    }
    static bool Acknowledged(const DaemonRun& run, const std::string& requestId)
    {
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("AcknowledgeCommandRequest")) {
            if (request.Value("requestId") == requestId)
                return true;
        }
        return false;
    }
};

std::string Base64(const std::string& text)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            value |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size())
            value |= static_cast<unsigned char>(text[i + 2]);
        out += digits[(value >> 18) & 63];
        out += digits[(value >> 12) & 63];
        out += i + 1 < text.size() ? digits[(value >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[value & 63] : '=';
    }
    return out;
}

// The system-fields hash of section/JSON pairs, as python3 computes it.
std::string PythonHash(const std::string& work, const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string json = "[";
    for (const auto& [section, content] : fields) {
        if (json.size() > 1)
            json += ", ";
        std::string escaped;
        for (const char c : content) {
            if (c == '\\' || c == '"')
                escaped += '\\';
            escaped += c;
        }
        json += "[" + section + ", \"" + escaped + "\"]";
    }
    json += "]";
    E2e::WriteFile(work + "/fields.json", json);
    const std::string command = std::string(VEXHOLM_PYTHON3) +
        " -c 'import hashlib, json, sys\n"
        "names = {1: \"Logged in users\", 2: \"Pending OS reboot\", 3: \"Network interfaces\"}\n"
        "fields = json.load(open(sys.argv[1]))\n"
        "text = \", \".join(names[s] + \", \" + c for s, c in fields)\n"
        "d = hashlib.sha256(text.encode()).hexdigest().upper()\n"
        "print(\"-\".join(d[i:i + 2] for i in range(0, 64, 2)), end=\"\")' " +
        work + "/fields.json";
    return Support::ShellOutput(command);
}

TEST_F(DataCommands, OneReplyBringsOneUploadPerDataCommand)
{
    DaemonRun run(Script(R"({"Command": "GET_COMPUTER_DETAILS"}, {"Command": "GET_PROCESSES"},
        {"Command": "GET_HARDDRIVES"}, {"Command": "GET_INSTALLED_APPLICATIONS"},
        {"Command": "GET_ALL_SERVICES"}, {"Command": "GET_SYSTEM_FIELDS"})"));
    run.WriteConfig("Lab");
    run.StartForeground();
    const std::vector<std::string> uploads = {"SetComputerDetails", "SetProcesses", "SetHardDrives",
                                              "SetInstalledApplications", "SetAllServices", "SetAdaptedSystemFields"};
    // Six collections at once, each with its tools: as long as the other end-to-end tests give the
    // daemon's work on a machine loaded far beyond its cores.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::all_of(uploads.begin(), uploads.end(),
                               [&](const std::string& name) { return Count(run, name) > 0; });
        },
        120s))
        << E2e::ReadFile(run.Work() + "/syslog");
    for (const std::string& name : uploads)
        EXPECT_EQ(1u, Count(run, name)) << name;
    for (const ServiceTest::RecordedRequest& request : run.Requests())
        EXPECT_EQ("", request.error) << request.operation;

    const ServiceTest::RecordedRequest details = run.RequestsFor("SetComputerDetails").at(0);
    EXPECT_EQ("-2", details.Value("details/LastPingRoundtripTime"));
    EXPECT_EQ(Version::kVersionText, details.Value("details/AgentCurrentVersionText"));
    EXPECT_EQ(Version::kBuildNumberText, details.Value("details/AgentCurrentVersion"));

    const ServiceTest::RecordedRequest processes = run.RequestsFor("SetProcesses").at(0);
    const std::vector<std::string> ids = processes.Values("processes/Processes/RunningProcess/Id");
    const std::vector<std::string> files = processes.Values("processes/Processes/RunningProcess/FileName");
    ASSERT_EQ(ids.size(), files.size());
    const auto own = std::find(ids.begin(), ids.end(), std::to_string(run.CommandPid()));
    ASSERT_NE(ids.end(), own);
    EXPECT_EQ("vexholm", files[own - ids.begin()]);

    EXPECT_FALSE(run.RequestsFor("SetInstalledApplications").at(0)
                     .Values("installedApplications/Applications/InstalledApplication/Name").empty());
    EXPECT_TRUE(run.RequestsFor("SetHardDrives").at(0).Has("hardDrives"));

    const ServiceTest::RecordedRequest fields = run.RequestsFor("SetAdaptedSystemFields").at(0);
    const std::vector<std::string> sections = fields.Values("fields/SystemFields/SystemFieldData/FieldType");
    const std::vector<std::string> contents = fields.Values("fields/SystemFields/SystemFieldData/Content");
    ASSERT_EQ(sections.size(), contents.size());
    ASSERT_NE(sections.end(), std::find(sections.begin(), sections.end(), "2"));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < sections.size(); ++i)
        pairs.emplace_back(sections[i], contents[i]);
    const std::optional<std::string> registered =
        run.RequestsFor("RegisterLinuxComputer").at(0).Value("computer/SystemFieldsHash");
    ASSERT_TRUE(registered);
    EXPECT_EQ(95u, registered->size());
    EXPECT_EQ(*registered, PythonHash(run.Work(), pairs));
    E2e::StopWith(run, SIGINT);
}

// Two FUSE mounts whose size queries are held, as a stuck file system's: each drive list leaves
// them out within its bound, so more lists than command slots in one reply hold up neither a
// later command nor the alert passes, and a mount costs one query however often it is asked.
// The mount that answers is listed again; SIGINT ends the daemon in order while the other still
// holds its query.
TEST_F(DataCommands, MountsThatDoNotAnswerAreLeftOutAndHoldUpNothing)
{
    // A private copy of the mount table, which the daemon's namespace copies in turn.
    if (const std::string error = Support::PrivateMounts(); !error.empty())
        GTEST_SKIP() << error;
    std::string drives = R"({"Command": "GET_HARDDRIVES"})";
    for (int i = 0; i < 16; ++i)
        drives += R"(, {"Command": "GET_HARDDRIVES"})";
    DaemonRun run(Script(drives));
    const std::string stuckPath = run.Work() + "/stuck";
    const std::string releasedPath = run.Work() + "/released";
    Support::FuseFiles stuck(stuckPath), released(releasedPath);
    for (Support::FuseFiles* files : {&stuck, &released}) {
        if (const std::string error = files->Mount(); !error.empty())
            GTEST_SKIP() << "no FUSE here: " << error;
    }
    // Each alert pass lists the drives for it.
    run.WriteConfig("Lab",
                    "    <Notifications>\n        <LowHDDSpace>\n            <Hdd Enabled=\"true\" Path=\"" +
                        stuckPath + "\" Percentage=\"50\"/>\n        </LowHDDSpace>\n    </Notifications>\n");
    run.StartForeground();
    const auto names = [](const ServiceTest::RecordedRequest& list) {
        return list.Values("hardDrives/Drives/HardDrive/Name");
    };
    const auto lists = [](const std::vector<std::string>& listed, const std::string& mountPoint) {
        return std::find(listed.begin(), listed.end(), mountPoint) != listed.end();
    };

    ASSERT_TRUE(WaitUntil([&] {
        return run.Logged("debug vexholm: Received 17 command(s).") && stuck.HeldSizeQueries() == 1 &&
            released.HeldSizeQueries() == 1;
    })) << E2e::ReadFile(run.Work() + "/syslog");
    run.SetScript(Script(R"({"Command": "GET_PROCESSES"})"));
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "SetHardDrives") == 17 && Count(run, "SetProcesses") == 1; }))
        << E2e::ReadFile(run.Work() + "/syslog");
    for (const ServiceTest::RecordedRequest& list : run.RequestsFor("SetHardDrives")) {
        EXPECT_TRUE(lists(names(list), "/"));
        EXPECT_FALSE(lists(names(list), stuckPath));
        EXPECT_FALSE(lists(names(list), releasedPath));
    }
    // Two more alert passes end: the one under way and a whole one after it.
    const auto alertPasses = [&] {
        const std::vector<std::string> lines = run.SyslogLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("debug vexholm: Check for alerts took: ", 0) == 0;
        });
    };
    const auto passes = alertPasses();
    EXPECT_TRUE(WaitUntil([&] { return alertPasses() >= passes + 2; }, 90s));
    EXPECT_EQ(stuck.HeldSizeQueries(), 1u);
    EXPECT_EQ(released.HeldSizeQueries(), 1u);

    // Once its query is answered the mount is listed again: a list that came before the answer
    // reached the daemon is asked for once more.
    released.Release();
    std::size_t asked = Count(run, "SetHardDrives");
    run.SetScript(Script(R"({"Command": "GET_HARDDRIVES"})"));
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<ServiceTest::RecordedRequest> sent = run.RequestsFor("SetHardDrives");
        if (sent.size() == asked)
            return false;
        if (lists(names(sent.back()), releasedPath))
            return true;
        asked = sent.size();
        run.SetScript(Script(R"({"Command": "GET_HARDDRIVES"})"));
        return false;
    }));
    EXPECT_FALSE(lists(names(run.RequestsFor("SetHardDrives").back()), stuckPath));
    EXPECT_EQ(stuck.HeldSizeQueries(), 1u);

    ASSERT_EQ(0, kill(run.CommandPid(), SIGINT));
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Application finished")) << E2e::ReadFile(run.Work() + "/syslog");
    // The kernel lets the process end only once the query left with its thread is answered.
    stuck.Release();
    EXPECT_EQ(0, run.WaitForExit());
}

TEST_F(DataCommands, PasswordAndTokenAreStoredAcknowledgedAndNeverLogged)
{
    const std::string password = "N3w-Secret-Pass";
    DaemonRun run(Script(R"({"Command": "CHANGE_PASSWORD", "Arguments": "7[>x1x2x3x4x5<])" + password + R"("})"));
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Acknowledged(run, "7"); })) << E2e::ReadFile(run.Work() + "/syslog");
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<ServiceTest::RecordedRequest> requests = run.RequestsFor("RegisterOnline");
        return !requests.empty() && requests.back().Value("password") == password;
    }));

    // A token whose service claim names the test service; an empty one before it.
    const std::string host = run.RequestsFor("RegisterOnline").back().Header("host").value_or("");
    ASSERT_EQ(0u, host.rfind(E2e::kServiceHost, 0)) << host;
    const std::string claims = Base64(R"({"srv":")" + host + R"("})");
    const std::string token = "eyJhbGciOiJub25lIn0." + claims + ".c2ln";
    run.SetScript(Script(R"({"Command": "CHANGE_TOKEN", "Arguments": "3[>x1x2x3x4x5<]"},
        {"Command": "CHANGE_TOKEN", "Arguments": "9[>x1x2x3x4x5<])" + token + R"("})"));
    ASSERT_TRUE(WaitUntil([&] { return Acknowledged(run, "9"); })) << E2e::ReadFile(run.Work() + "/syslog");
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<ServiceTest::RecordedRequest> requests = run.RequestsFor("RegisterOnline");
        return !requests.empty() && requests.back().Header("authorization") == "Bearer " + token;
    }));
    EXPECT_FALSE(Acknowledged(run, "3"));
    EXPECT_TRUE(run.WaitLogged("err vexholm: Error changing token: empty token"));
    E2e::StopWith(run, SIGINT);

    for (const std::string& line : run.SyslogLines()) {
        EXPECT_EQ(std::string::npos, line.find(password)) << line;
        EXPECT_EQ(std::string::npos, line.find(claims)) << line;
    }
}

TEST_F(DataCommands, GroupAndMaintenanceModeShowInTheNextFullRegistration)
{
    DaemonRun run(Script(R"({"Command": "CHANGE_GROUP", "Arguments": "Servers"}, {"Command": "ENTER_MAINTENANCE_MODE"})"));
    run.WriteConfig("Lab", "    <MaintenanceMode Enabled=\"false\"/>\n");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] {
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("RegisterLinuxComputer")) {
            if (request.Value("computer/Group") == "Servers" && request.Value("computer/Maintenance") == "true")
                return true;
        }
        return false;
    })) << [&] {
        std::string seen;
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("RegisterLinuxComputer"))
            seen += request.Value("computer/Group").value_or("-") + "/" + request.Value("computer/Maintenance").value_or("-") + " ";
        return seen + E2e::ReadFile(run.InsidePath("/etc/vexholm/config.xml"));
    }();
    EXPECT_EQ("Lab", run.RequestsFor("RegisterLinuxComputer").at(0).Value("computer/Group"));
    EXPECT_NE(std::string::npos, E2e::ReadFile(run.InsidePath("/etc/vexholm/config.xml")).find("Group=\"Servers\""));
    E2e::StopWith(run, SIGINT);
}

TEST_F(DataCommands, DisableNeedsTheIdentifierTwiceThenEndsWithZero)
{
    DaemonRun run(Script(R"({"Command": "DISABLE_MONITORING_SERVICE", "Arguments": "a-a"})"));
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 2; }));
    EXPECT_FALSE(run.Logged("warning vexholm: Received request Disable monitoring service 'a-a' "));

    const std::string identifier = run.RequestsFor("RegisterLinuxComputer").at(0).Value("computer/Identifier").value_or("");
    ASSERT_FALSE(identifier.empty());
    run.SetScript(Script(R"({"Command": "DISABLE_MONITORING_SERVICE", "Arguments": ")" + identifier + "-" + identifier +
                         R"("})"));
    EXPECT_EQ(0, run.WaitForExit());
    EXPECT_TRUE(run.WaitLogged("warning vexholm: Received request Disable monitoring service '" + identifier + "-" +
                               identifier + "' "));
}

TEST_F(DataCommands, EraseEndsWithZero)
{
    DaemonRun run(Script(R"({"Command": "ERASE_SERVICE_SETTINGS"})"));
    run.WriteConfig("Lab");
    run.StartForeground();
    EXPECT_EQ(0, run.WaitForExit());
    EXPECT_TRUE(run.WaitLogged("warning vexholm: Received request Erase service settings"));
}

}  // namespace
