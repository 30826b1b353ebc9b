// The backup-agent installation: a stand-in installer served over https by Python's server, a
// stand-in agent database made with sqlite3 and a stand-in agent daemon, the real persistent
// storage, and the fake management service recording each status.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "actions/install_backup_agent.h"
#include "config/persistent_storage.h"
#include "platform/scope_guard.h"
#include "platform/strings.h"
#include "support/exchange_support.h"
#include "support/file_server.h"
#include "support/log_capture.h"

namespace ServiceTest {
namespace {

using Task = Actions::InstallMerrowBackupAgentTask;
using namespace std::chrono_literals;

std::string Item(const std::string& text)
{
    return std::to_string(text.size()) + "." + text;
}

std::string Arguments(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += Item(item);
    return text;
}

// As the agent writes its database: waiting for a lock that a reader holds.
void Sql(const std::string& database, const std::string& statements)
{
    const std::string command = "sqlite3 -cmd '.timeout 60000' '" + database + "' \"" + statements + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Waits until the condition holds; false after a minute.
bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The stand-in agent daemons of this test run (each run names its own).
void KillAgentDaemons(const std::string& name)
{
    for (pid_t pid; (pid = Task::FindProcessByName(name)) > 0;) {
        ::kill(pid, SIGKILL);
        WaitUntil([&] { return Task::FindProcessByName(name) != pid; });
    }
}

class InstallBackupAgentTest : public ExchangeTest {
protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        served = dir->File("served");
        temporary = dir->File("tmp");
        agentFolder = dir->File("kel");
        database = agentFolder + "/agent.sqlite";
        marker = dir->File("installer-ran");
        ASSERT_EQ(::mkdir(served.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(temporary.c_str(), 0755), 0);
        storage = std::make_unique<Core::PersistentStorage>(dir->File("agent.db"));
        settings.agentDataFolder = agentFolder;
        settings.agentDaemonName = daemonName;
        settings.temporaryDirectory = temporary;
        settings.settleWait = 10ms;
        settings.retryWait = 10ms;
        settings.deviceWait = 50ms;
    }

    void TearDown() override
    {
        task.reset();
        KillAgentDaemons(daemonName);
        ExchangeTest::TearDown();
    }

    Actions::Environment Environment()
    {
        Actions::Environment environment;
        environment.connect = [this] { return Connect(); };
        environment.computerIdentifier = [] { return std::string(kComputer); };
        environment.processes = [] { return std::make_unique<Util::ProcessFactory>(); };
        return environment;
    }

    // The stand-in agent daemon, started in the background: a sleep under the daemon's name.
    std::string StartDaemonCommand() const
    {
        return "setsid bash -c 'exec -a " + daemonName + " sleep 600' </dev/null >/dev/null 2>&1 &";
    }

    // The stand-in installer: leaves a marker, makes the agent database (with an agent id),
    // starts the agent daemon, returns once it runs (as a real installer does) with the code.
    void ServeInstaller(int exitCode)
    {
        Support::WriteText(served + "/MerrowLinuxAgent.sh",
                           "[ \"$1\" = --agree ] || exit 2\n"
                           "echo ran > '" + marker + "'\n"
                           "mkdir -p '" + agentFolder + "'\n"
                           "sqlite3 '" + database + "' \"" + kSchema + "INSERT INTO config VALUES('telfaAssetId','AB-CD-12');\"\n" +
                           StartDaemonCommand() + "\n"
                           "for i in $(seq 1200); do pgrep -x -f '" + daemonName + " 600' >/dev/null && break; sleep 0.05; done\n"
                           "exit " + std::to_string(exitCode) + "\n");
    }

    // An agent that was there before: its database and, when asked, its running daemon.
    void InstalledAgent(const std::string& rows, bool daemon)
    {
        ASSERT_EQ(::mkdir(agentFolder.c_str(), 0755), 0);
        Sql(database, std::string(kSchema) + rows);
        if (daemon) {
            ASSERT_EQ(std::system(StartDaemonCommand().c_str()), 0);
            ASSERT_TRUE(WaitUntil([&] { return Task::FindProcessByName(daemonName) > 0; }));
        }
    }

    void Start()
    {
        task = std::make_unique<Task>(Environment(), *storage, settings);
        task->StartProcessor();
    }

    // Waits (bounded) until there are count status reports; those after the first `skip`.
    std::vector<RecordedRequest> Statuses(std::size_t count, std::size_t skip = 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::vector<RecordedRequest> statuses;
        while ((statuses = fake->RequestsFor("SetInstallMerrowBackupAgentTaskStatus")).size() < count &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        statuses.erase(statuses.begin(), statuses.begin() + static_cast<long>(std::min(skip, statuses.size())));
        return statuses;
    }

    static std::vector<std::string> Codes(const std::vector<RecordedRequest>& statuses)
    {
        std::vector<std::string> codes;
        for (const RecordedRequest& status : statuses)
            codes.push_back(status.Value("status/Status").value_or("?"));
        return codes;
    }

    static constexpr char kSchema[] = "CREATE TABLE config(key TEXT, value TEXT); CREATE TABLE device(ip TEXT); ";
    const std::string devices = Arguments({"", "11", "10.0.0.1", "SER-1", "22", "10.0.0.2", "SER-2"}).substr(2);

    std::string Url(const FileServer& server) const { return server.Url("MerrowLinuxAgent.sh", kServiceHost); }
    std::string InstallArguments(const std::string& url) const { return Item(url) + devices; }
    bool Running() { return storage->GetMerrowBackupAgentInstallationRunning().value_or(false); }

    const std::string daemonName = "keld" + std::to_string(::getpid());
    std::string served, temporary, agentFolder, database, marker;
    Actions::InstallAgentSettings settings;
    std::unique_ptr<Core::PersistentStorage> storage;
    std::unique_ptr<Task> task;
};

TEST_F(InstallBackupAgentTest, FreshInstallReportsEachStageAndTheMatchingDevice)
{
    ServeInstaller(0);
    FileServer server(served, TestPki(), FileServer::Python);
    Start();
    task->InstallAgent(InstallArguments(Url(server)));
    ASSERT_EQ(Codes(Statuses(3)), (std::vector<std::string>{"Downloading", "Installing", "InstallCompleted"}));
    EXPECT_TRUE(Running());
    EXPECT_EQ(Statuses(3)[2].Value("status/MerrowBackupAgentId"), "ABCD12");
    EXPECT_FALSE(Statuses(3)[2].Value("status/MerrowCredentialId").has_value());
    Sql(database, "INSERT INTO device VALUES('10.0.0.2');");

    const std::vector<RecordedRequest> statuses = Statuses(4);
    ASSERT_EQ(Codes(statuses).back(), "Completed");
    EXPECT_EQ(statuses[3].Value("status/MerrowCredentialId"), "22");
    EXPECT_EQ(statuses[3].Value("status/MerrowBCDRDeviceSerialNumber"), "SER-2");
    EXPECT_EQ(statuses[3].Value("status/MerrowBCDRDeviceIP"), "10.0.0.2");
    EXPECT_EQ(statuses[3].Value("status/MerrowBackupAgentId"), "ABCD12");
    EXPECT_EQ(statuses[3].Value("computerIdentifier"), kComputer);
    task.reset();
    EXPECT_FALSE(Running());
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
    ExpectRequestsChecked();
}

TEST_F(InstallBackupAgentTest, InstallerExitCodes)
{
    const struct {
        int code;
        std::vector<std::string> statuses;
        std::string error;
    } cases[] = {
        {3010, {"Downloading", "Installing", "RestartPending"}, ""},
        {1, {"Downloading", "Installing", "Failed"}, "MerrowLinuxAgent.sh failed with code 1. Kernel version might not be supported. "},
        {7, {"Downloading", "Installing", "Failed"}, "MerrowLinuxAgent.sh failed with code 7"},
    };
    std::size_t seen = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.code);
        ServeInstaller(test.code);
        FileServer server(served, TestPki(), FileServer::Python);
        Start();
        task->InstallAgent(InstallArguments(Url(server)));
        const std::vector<RecordedRequest> statuses = Statuses(seen + 3, seen);
        EXPECT_EQ(Codes(statuses), test.statuses);
        if (!test.error.empty() && statuses.size() == 3) {
            EXPECT_EQ(statuses[2].Value("status/ErrorMessage").value_or("").rfind(test.error, 0), 0u);
        }
        task.reset();
        EXPECT_EQ(Running(), test.error.empty());
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
        // The next case is a fresh request: no installation left running for its task to take up.
        storage->SetMerrowBackupAgentInstallationRunning(false);
        KillAgentDaemons(daemonName);
        std::filesystem::remove_all(agentFolder);
        seen += 3;
    }
}

TEST_F(InstallBackupAgentTest, AgentAlreadyPresent)
{
    const struct {
        std::string name;
        std::string rows;
        bool daemon;
        std::vector<std::string> statuses;
        std::optional<std::string> credential;
        std::string agentId;
        std::string error;
    } cases[] = {
        {"second device", "INSERT INTO config VALUES('telfaAssetId','A-1'); INSERT INTO device VALUES('10.0.0.2');",
         true, {"Completed"}, "22", "A1", ""},
        {"other device", "INSERT INTO config VALUES('telfaAssetId','A-1'); INSERT INTO device VALUES('10.9.9.9');",
         true, {"Failed"}, std::nullopt, "A1",
         "Found agent deployed from different BCDR device. BCDR device IP: 10.9.9.9"},
        {"no daemon", "INSERT INTO config VALUES('telfaAssetId','A-1');", false, {"Failed"}, std::nullopt, "A1",
         "Successful installation of the agent, but the agent daemon is not running"},
        {"uuid", "INSERT INTO config VALUES('telfaAssetId',''); INSERT INTO config VALUES('agentUUID','0f-1e-2d'); "
                 "INSERT INTO device VALUES('10.0.0.1');",
         true, {"Completed"}, "11", "0f1e2d", ""},
        {"two devices", "INSERT INTO config VALUES('telfaAssetId','A-1'); INSERT INTO device VALUES('10.0.0.1'); "
                        "INSERT INTO device VALUES('10.0.0.2');",
         true, {"Failed"}, std::nullopt, "", "Multiple BCDR Devices assigned to the agent"},
    };
    std::size_t seen = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        InstalledAgent(test.rows, test.daemon);
        Start();
        task->InstallAgent(InstallArguments("https://127.0.0.1:1/never"));
        const std::vector<RecordedRequest> statuses = Statuses(seen + 1, seen);
        EXPECT_EQ(Codes(statuses), test.statuses);
        if (!statuses.empty()) {
            EXPECT_EQ(statuses[0].Value("status/MerrowCredentialId"), test.credential);
            EXPECT_EQ(statuses[0].Value("status/MerrowBackupAgentId").value_or(""), test.agentId);
            EXPECT_EQ(statuses[0].Value("status/ErrorMessage").value_or(""), test.error);
        }
        task.reset();
        EXPECT_FALSE(Running());
        EXPECT_EQ(Statuses(seen + 1, seen).size(), 1u);
        KillAgentDaemons(daemonName);
        std::filesystem::remove_all(agentFolder);
        ++seen;
    }
}

// Code comes over verified https with status 200 only; a refusal runs nothing and leaves nothing.
TEST_F(InstallBackupAgentTest, RefusedDownloadsRunNothing)
{
    ServeInstaller(0);
    FileServer server(served, TestPki(), FileServer::Python);
    Pki untrustedPki = TestPki();
    untrustedPki.certFile = untrustedPki.untrustedCertFile;
    untrustedPki.keyFile = untrustedPki.untrustedKeyFile;
    FileServer untrusted(served, untrustedPki, FileServer::Python);
    // The old fixed name in the temporary folder, planted as a link to a file of root's.
    const std::string target = dir->File("precious");
    Support::WriteText(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), (temporary + "/MerrowLinuxAgent.sh").c_str()), 0);

    const std::string urls[] = {
        "http://" + std::string(kServiceHost) + ":1/MerrowLinuxAgent.sh",
        server.Url("missing.sh", kServiceHost),
        untrusted.Url("MerrowLinuxAgent.sh", kServiceHost),
    };
    Start();
    std::size_t count = 0;
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        task->InstallAgent(InstallArguments(url));
        count += 2;
        const std::vector<RecordedRequest> statuses = Statuses(count);
        ASSERT_EQ(statuses.size(), count);
        EXPECT_EQ(Codes(statuses)[count - 2], "Downloading");
        EXPECT_EQ(Codes(statuses)[count - 1], "Failed");
        EXPECT_EQ(statuses[count - 1].Value("status/ErrorMessage"), "Failed to download agent executable");
        task->CancelCurrentTask();
        EXPECT_FALSE(Running());
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(Support::ReadText(target), "keep");
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(temporary), {}),
              std::vector<std::filesystem::path>{temporary + "/MerrowLinuxAgent.sh"});
}

// The agent writes its database while the task reads it: the read waits for the agent's lock
// instead of failing the installation.
TEST_F(InstallBackupAgentTest, AReadWaitsWhileTheAgentWritesItsDatabase)
{
    InstalledAgent("INSERT INTO config VALUES('telfaAssetId','A-1'); INSERT INTO device VALUES('10.0.0.2');", true);
    SQLite::Database agent(database, SQLite::OPEN_READWRITE);
    agent.exec("BEGIN EXCLUSIVE");
    Support::ClearLog();
    Start();
    task->InstallAgent(InstallArguments("https://127.0.0.1:1/never"));
    ASSERT_TRUE(WaitUntil([] { return Support::Logged(LOG_DEBUG, "Getting agent guid from agent local database"); }));
    agent.exec("COMMIT");
    const std::vector<RecordedRequest> statuses = Statuses(1);
    ASSERT_EQ(Codes(statuses), std::vector<std::string>{"Completed"});
    EXPECT_EQ(statuses[0].Value("status/MerrowCredentialId"), "22");
}

TEST_F(InstallBackupAgentTest, RestartResumesFromTheStoredArguments)
{
    InstalledAgent("INSERT INTO config VALUES('telfaAssetId','A-1');", true);
    settings.deviceWait = 2min;
    Start();
    task->InstallAgent(InstallArguments("https://127.0.0.1:1/never"));
    ASSERT_EQ(Codes(Statuses(1)), std::vector<std::string>{"InstallCompleted"});
    // Stopped during the long wait: ends at once, reports nothing, stays running.
    auto start = std::chrono::steady_clock::now();
    task.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "well within the two-minute wait";
    EXPECT_TRUE(Running());
    EXPECT_EQ(Statuses(1).size(), 1u);

    // A new object over the same storage takes it up again and finds the device.
    settings.deviceWait = 50ms;
    Sql(database, "INSERT INTO device VALUES('10.0.0.1');");
    Start();
    const std::vector<RecordedRequest> statuses = Statuses(2);
    ASSERT_EQ(Codes(statuses), (std::vector<std::string>{"InstallCompleted", "Completed"}));
    EXPECT_EQ(statuses[1].Value("status/MerrowCredentialId"), "11");
    task.reset();
    EXPECT_FALSE(Running());
}

TEST_F(InstallBackupAgentTest, DeviceWaitEndsTwoDaysAfterTheTrigger)
{
    InstalledAgent("INSERT INTO config VALUES('telfaAssetId','A-1');", true);
    storage->SetMerrowBackupAgentInstallTaskArguments(InstallArguments("https://127.0.0.1:1/never"));
    storage->SetMerrowBackupAgentInstallationStartDate(std::chrono::system_clock::now() - 49h);
    storage->SetMerrowBackupAgentInstallationRunning(true);
    settings.deviceWait = 2min;
    Start();
    ASSERT_EQ(Codes(Statuses(1)), std::vector<std::string>{"InstallCompleted"});
    EXPECT_TRUE(WaitUntil([&] { return !Running(); }));
    task.reset();
    EXPECT_EQ(Statuses(1).size(), 1u);
}

// The stored start date leaves what is left of the two days, a date ahead of the wall clock the
// whole two days; the rest runs on the monotonic clock, whatever the wall clock does meanwhile.
TEST_F(InstallBackupAgentTest, DeviceWaitRunsOnTheMonotonicClockFromTheStoredDate)
{
    InstalledAgent("INSERT INTO config VALUES('telfaAssetId','A-1');", true);
    std::atomic<std::chrono::system_clock::time_point> wall{std::chrono::system_clock::now()};
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point(1000h)};
    settings.wallTime = [&] { return wall.load(); };
    settings.now = [&] { return now.load(); };
    // The task goes before the clocks it reads, also when an assertion ends the test.
    const auto endTask = Util::MakeScopeGuard([this] { task.reset(); });
    // Two more looks at the agent's database: the wait has seen what changed before.
    const auto twoMoreLooks = [] {
        const auto looks = [] {
            const std::vector<Support::LogLine> lines = Support::LoggedLines();
            return std::count_if(lines.begin(), lines.end(), [](const Support::LogLine& line) {
                return line.text == "Collecting installed agent info";
            });
        };
        const auto seen = looks();
        return WaitUntil([&] { return looks() >= seen + 2; });
    };
    const struct {
        std::chrono::hours stored;  // from the wall clock
        std::chrono::hours left;
    } cases[] = {{-47h, 1h}, {72h, 48h}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.count());
        storage->SetMerrowBackupAgentInstallTaskArguments(InstallArguments("https://127.0.0.1:1/never"));
        storage->SetMerrowBackupAgentInstallationStartDate(wall.load() + c.stored);
        storage->SetMerrowBackupAgentInstallationRunning(true);
        const std::size_t reported = Statuses(0).size();
        Start();
        ASSERT_EQ(Codes(Statuses(reported + 1, reported)), std::vector<std::string>{"InstallCompleted"});
        ASSERT_TRUE(twoMoreLooks());
        wall = wall.load() + 72h;
        ASSERT_TRUE(twoMoreLooks());
        now = now.load() + c.left - 1s;
        ASSERT_TRUE(twoMoreLooks());
        EXPECT_TRUE(Running());
        now = now.load() + 1s;
        EXPECT_TRUE(WaitUntil([&] { return !Running(); }));
        task.reset();
    }
}

TEST(InstallBackupAgentArguments, Decoding)
{
    const auto decoded = Task::DecodeArguments(Arguments({"https://x/a.sh", "5", "10.0.0.1", "S1", "-6", "10.0.0.2", "S2"}));
    EXPECT_EQ(decoded.url, "https://x/a.sh");
    ASSERT_EQ(decoded.devices.size(), 2u);
    EXPECT_EQ(decoded.devices[1].credentialId, -6);
    EXPECT_EQ(decoded.devices[1].ip, "10.0.0.2");
    EXPECT_EQ(decoded.devices[1].serialNumber, "S2");

    const struct {
        std::vector<std::string> items;
        std::string error;
    } refused[] = {
        {{"https://x/a.sh"}, "Cannot decode install agent task params."},
        {{"https://x/a.sh", "5", "10.0.0.1"}, "Cannot decode install agent task params."},
        {{"https://x/a.sh", "5", "10.0.0.1", "S1", "6"}, "Cannot decode install agent task params."},
        {{"", "5", "10.0.0.1", "S1"}, "Invalid agent download URL."},
        {{"https://x/a.sh", "12abc", "10.0.0.1", "S1"}, ""},
        {{"https://x/a.sh", "", "10.0.0.1", "S1"}, ""},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.items.size());
        try {
            Task::DecodeArguments(Arguments(test.items));
            ADD_FAILURE() << "decoded";
        } catch (const std::invalid_argument& error) {
            if (!test.error.empty()) {
                EXPECT_EQ(error.what(), test.error);
            }
        }
    }
}

TEST_F(InstallBackupAgentTest, MalformedArgumentsStartNothing)
{
    Start();
    task->InstallAgent(Arguments({"https://x/a.sh", "12abc", "10.0.0.1", "S1"}));
    task->InstallAgent(Arguments({"https://x/a.sh", "1", "10.0.0.1", "S1"}).substr(0, 10));
    task.reset();
    EXPECT_FALSE(Running());
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallTaskArguments().has_value());
    EXPECT_TRUE(fake->RequestsFor("SetInstallMerrowBackupAgentTaskStatus").empty());
}

}  // namespace
}  // namespace ServiceTest
