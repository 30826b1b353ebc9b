// The group-policy loader against the fake management service, in a private view of the host
// (see exchange_support.h). Policies are protobuf text encoded by protoc; profiles are JSON
// compressed by gzip.
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "config/group_policy_loader.h"
#include "config/supported_features.h"
#include "platform/background_threads.h"
#include "service/group_policy_fetches.h"
#include "support/exchange_support.h"
#include "support/group_policy_encoding.h"
#include "support/log_capture.h"

namespace {

using ServiceTest::kComputer;

constexpr char kProfiles[] = "GetGroupPolicyProfilesAdaptedForComputer";
constexpr char kById[] = "GetGroupPolicyBytesByIdentifier";
constexpr char kByName[] = "GetGroupPolicyBytesByGroupName";

constexpr char kPolicyA[] = R"(AllowRestart { value: false } MonitorPing { value: true } PingServer: "gw-a")";
constexpr char kPolicyB[] = R"(AllowRestart { value: true } MonitorPing { value: true } PingServer: "gw-b")";

std::string Quote(const std::string& text)
{
    return "\"" + text + "\"";
}

// A bytes reply; no serial leaves SerialNumber out.
std::string BytesReply(const std::optional<std::string>& serial, const std::string& bytes, bool clean = false)
{
    std::string result = "{";
    if (serial)
        result += "\"SerialNumber\": " + Quote(*serial) + ", ";
    result += "\"PolicyProtoBytes\": " + Quote(Support::Base64(bytes)) +
              ", \"ForcePolicyClean\": " + (clean ? "true" : "false") + "}";
    return R"({"result": )" + result + "}";
}

std::string PolicyReply(const std::string& serial, const std::string& policyText)
{
    return BytesReply(serial, Support::EncodePolicy(policyText));
}

// A profiles reply: (key, value bytes as sent) per item.
std::string ProfilesReply(const std::string& serial, const std::vector<std::pair<int, std::string>>& items,
                          bool clean = false)
{
    std::string list;
    for (const auto& [key, value] : items)
        list += std::string(list.empty() ? "" : ", ") + "{\"Key\": " + std::to_string(key) +
                ", \"Value\": " + Quote(Support::Base64(value)) + "}";
    return R"({"result": {"SerialNumber": )" + Quote(serial) + R"(, "ProfilesData": {"ProfilesDataItem": [)" + list +
           R"(]}, "ForcePolicyClean": )" + (clean ? "true" : "false") + "}}";
}

// The fake's script: the supported-features text and the replies per operation.
std::string Script(const std::string& features, const std::map<std::string, std::vector<std::string>>& replies,
                   const std::string& extra = "")
{
    std::string text = "{\"features\": " + Quote(features) + ", \"replies\": {";
    bool first = true;
    for (const auto& [operation, list] : replies) {
        text += std::string(first ? "" : ", ") + Quote(operation) + ": [";
        for (std::size_t i = 0; i < list.size(); ++i)
            text += (i ? ", " : "") + list[i];
        text += "]";
        first = false;
    }
    return text + "}" + extra + "}";
}

constexpr char kNoProfiles[] = "00000000";
constexpr char kWithProfiles[] = "00000001";

int LinesLogged(int priority, const std::string& text)
{
    int count = 0;
    for (const Support::LogLine& line : Support::LoggedLines())
        count += line.priority == priority && line.text == text;
    return count;
}

Core::EffectiveSettings& InForce()
{
    return Core::EffectiveSettings::Instance();
}

// The ping server of the last ping record in force (a policy's record follows the configuration's).
std::string PingServerInForce()
{
    const std::vector<PingSettings> ping = InForce().GetPingSettings();
    return ping.empty() ? std::string() : ping.back().PingServer;
}

class GroupPolicyLoaderTest : public ServiceTest::ExchangeTest {
protected:
    void SetUp() override
    {
        // As in the daemon: a peer that closes early must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        ExchangeTest::SetUp();
        if (IsSkipped())
            return;
        UseGroupPolicyFetches(ServiceGroupPolicyFetches());
        InForce().SetGroupPolicySerial("");
        InForce().ResetToConfiguration(Core::Configuration::Instance().GetAgentSettings());
    }

    void UseConfig(bool debug, bool withToken)
    {
        ServiceTest::ConfigFile config;
        config.debug = debug;
        if (withToken)
            config.token = Token();
        WriteConfig(config);
        Support::ClearLog();
    }

    // A bearer token whose server claim names the fake service.
    std::string Token() const
    {
        std::string claims = Support::Base64(R"({"srv": ")" + fake->Address(ServiceTest::kServiceHost) + R"("})");
        for (char& c : claims)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        return "h." + claims.substr(0, claims.find('=')) + ".s";
    }

    std::size_t Count(const std::string& operation) const { return fake->RequestsFor(operation).size(); }

    // The serialNumber that each request of the operation carried, in order.
    std::vector<std::string> SerialsSent(const std::string& operation) const
    {
        std::vector<std::string> serials;
        for (const ServiceTest::RecordedRequest& request : fake->RequestsFor(operation))
            serials.push_back(request.Value("serialNumber").value_or("<none>"));
        return serials;
    }
};

TEST_F(GroupPolicyLoaderTest, ProfilesAreDecompressedAndAppliedOnceBySerial)
{
    const std::string general = R"([{"ProfileId": 1, "Settings": {"AllowRestart": false, "AllowLock": true}}])";
    const std::string ping = R"([{"ProfileId": 3, "Settings": {"MonitorPing": true, "PingServer": "gw-p"}}])";
    fake->SetScript(Script(kWithProfiles, {{kProfiles, {ProfilesReply("p-7", {{1, Support::GzipCompress(general)},
                                                                              {5, "not gzip"},
                                                                              {12, Support::GzipCompress(ping)}})}}}));

    EXPECT_TRUE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "p-7");
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::optional<bool>(false));
    EXPECT_EQ(InForce().GetGeneralSettings().AllowLock, std::optional<bool>(true));
    EXPECT_EQ(InForce().GetGeneralSettings().ProfileId, 1);
    const std::vector<PingSettings> records = InForce().GetPingSettings();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().PingServer, "gw-p");
    EXPECT_EQ(records.front().ProfileId, 3);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Loading group policy profiles..."));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Group policy with serial number p-7 has been loaded."));

    // The same policy again changes nothing and asks once.
    EXPECT_FALSE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(SerialsSent(kProfiles), (std::vector<std::string>{"", "p-7"}));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Group policy with serial number p-7 is already loaded."));
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::optional<bool>(false));
    EXPECT_EQ(Count(kById) + Count(kByName), 0u);

    const ServiceTest::RecordedRequest first = fake->RequestsFor(kProfiles).front();
    EXPECT_EQ(first.Value("computerIdentifier"), kComputer);
    EXPECT_EQ(first.Value("username"), ServiceTest::kUser);
    ExpectRequestsChecked();
}

TEST_F(GroupPolicyLoaderTest, ProfilesThatNeverDecompressFallBackToThePolicyBytes)
{
    // A cut gzip stream, something else entirely, and an item without a value.
    const std::string cut = Support::GzipCompress(R"([{"ProfileId": 1, "Settings": {}}])").substr(0, 20);
    const std::string noValue = R"({"result": {"SerialNumber": "p-1", "ProfilesData": {"ProfilesDataItem": [)"
                                R"({"Key": 6, "Value": null}]}, "ForcePolicyClean": false}})";
    fake->SetScript(Script(kWithProfiles, {{kProfiles, {ProfilesReply("p-1", {{1, cut}, {12, "plain"}}), noValue}},
                                           {kByName, {PolicyReply("b-1", kPolicyA)}}}));

    EXPECT_TRUE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(Count(kProfiles), 3u);
    EXPECT_EQ(LinesLogged(LOG_DEBUG, "Loading group policy profiles..."), 3);
    EXPECT_EQ(Count(kByName), 1u);
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "b-1");
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::optional<bool>(false));
    EXPECT_EQ(PingServerInForce(), "gw-a");
    EXPECT_TRUE(Support::Logged(LOG_INFO, "Settings loaded from policy successfully"));
}

// Profiles are inflated only under the keys the settings are read from, and within one bound
// for the whole policy; past it the policy is refused and the settings in force stay.
TEST_F(GroupPolicyLoaderTest, ProfileBombsAreBoundedAndRefused)
{
    const std::string padding(10u << 20, ' ');
    const std::string general = R"([{"ProfileId": 4, "Settings": {"AllowRestart": true}}])";
    const std::string bomb = Support::GzipCompress(general + padding);
    const std::string unread = Support::GzipCompress(std::string(60u << 20, ' '));
    fake->SetScript(Script(kWithProfiles, {{kProfiles, {ProfilesReply("p-1", {{99, unread}, {1, bomb}, {98, unread}})}}}));
    EXPECT_TRUE(LoadGroupPolicy(kComputer)) << "an unread key is never inflated";
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "p-1");
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::optional<bool>(true));

    // Two sections of 10 MiB each: 20 MiB in all is past the bound.
    fake->SetScript(Script(kWithProfiles, {{kProfiles, {ProfilesReply("p-2", {{1, bomb}, {5, bomb}})}}}));
    EXPECT_FALSE(LoadGroupPolicy(kComputer));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Group policy p-2 refused: its profiles exceed " +
                                             std::to_string(kMaxPolicyProfilesBytes) + " bytes"));
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "p-1");
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::optional<bool>(true));
    EXPECT_EQ(Count(kProfiles), 2u) << "a refused policy is not asked for again in the same load";
}

// Any number of reload requests while a load runs leave one more load pending.
TEST_F(GroupPolicyLoaderTest, ReloadRequestsCoalesce)
{
    fake->SetScript(Script(kNoProfiles, {{kByName, {PolicyReply("b-1", kPolicyA)}}}));
    // A load that starts meanwhile holds until every request has been made, however slowly they come.
    std::mutex mutex;
    std::condition_variable changed;
    bool allMade = false;
    const auto identifier = [&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return allMade; });
        return std::string(kComputer);
    };
    for (int i = 0; i < 3000; ++i)
        request_group_policy_load(identifier);
    {
        std::lock_guard lock(mutex);
        allMade = true;
        changed.notify_all();
    }
    ASSERT_TRUE(Util::BackgroundThreads::Instance().WaitIdle(std::chrono::seconds(60)));
    EXPECT_GE(Count(kByName), 1u);
    EXPECT_LE(Count(kByName), 2u);
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "b-1");

    request_group_policy_load([] { return std::string(kComputer); });
    ASSERT_TRUE(Util::BackgroundThreads::Instance().WaitIdle(std::chrono::seconds(60)));
    EXPECT_LE(Count(kByName), 3u) << "a later request loads again";
    EXPECT_GE(Count(kByName) + Count(kById), 2u);
}

TEST_F(GroupPolicyLoaderTest, ForcedCleanRestoresTheConfigurationAndForgetsTheSerial)
{
    fake->SetScript(Script(kNoProfiles, {{kByName, {PolicyReply("b-1", kPolicyA)}}}));
    ASSERT_TRUE(LoadGroupPolicy(kComputer));
    ASSERT_EQ(InForce().GetGeneralSettings().AllowRestart, std::optional<bool>(false));

    fake->SetScript(Script(kWithProfiles, {{kProfiles, {ProfilesReply("p-2", {}, true)}}}));
    EXPECT_FALSE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(Count(kProfiles), 1u);
    EXPECT_EQ(Count(kByName), 1u);
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::nullopt);
    EXPECT_EQ(PingServerInForce(), "");
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "");
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Policy cleaned successfully"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Group policy has been cleared out."));

    // The policy from before the clean, sent again, is applied again.
    fake->SetScript(Script(kNoProfiles, {{kByName, {PolicyReply("b-1", kPolicyA)}}}));
    EXPECT_TRUE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::optional<bool>(false));
    EXPECT_EQ(SerialsSent(kByName), (std::vector<std::string>{"", ""}));

    // The bytes path cleans the same way.
    fake->SetScript(Script(kNoProfiles, {{kByName, {BytesReply("b-3", "", true)}}}));
    EXPECT_FALSE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::nullopt);
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "");
}

TEST_F(GroupPolicyLoaderTest, ByIdentifierFallsBackToTheGroupNameOnTheSameAttempt)
{
    UseConfig(true, true);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no result", R"({"no_result": true})"},
        {"fault", R"({"fault": {"string": "no policy for this computer"}})"},
    };
    for (const auto& [name, byIdReply] : cases) {
        SCOPED_TRACE(name);
        InForce().SetGroupPolicySerial("");
        Support::ClearLog();
        const std::size_t byIdBefore = Count(kById);
        const std::size_t byNameBefore = Count(kByName);
        fake->SetScript(Script(kNoProfiles, {{kById, {byIdReply}}, {kByName, {PolicyReply("b-9", kPolicyA)}}}));

        EXPECT_TRUE(LoadGroupPolicy(kComputer));
        EXPECT_EQ(Count(kById) - byIdBefore, 1u);
        ASSERT_EQ(Count(kByName) - byNameBefore, 1u);
        EXPECT_EQ(fake->RequestsFor(kById).back().Value("computerIdentifier"), kComputer);
        EXPECT_EQ(fake->RequestsFor(kByName).back().Value("groupName"), "Lab");
        EXPECT_TRUE(Support::Logged(LOG_WARNING, "Fallback to using group name to retreive the group policy..."));
        EXPECT_EQ(InForce().GetGroupPolicySerial(), "b-9");
    }
}

TEST_F(GroupPolicyLoaderTest, WithoutATokenOnlyTheGroupNameIsAsked)
{
    fake->SetScript(Script(kNoProfiles, {{kById, {PolicyReply("b-1", kPolicyB)}},
                                         {kByName, {PolicyReply("b-2", kPolicyA)}}}));
    EXPECT_TRUE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(Count(kById), 0u);
    EXPECT_EQ(Count(kByName), 1u);
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "b-2");

    // With a token the identifier is asked, and its answer is enough.
    UseConfig(true, true);
    InForce().SetGroupPolicySerial("");
    EXPECT_TRUE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(Count(kById), 1u);
    EXPECT_EQ(Count(kByName), 1u);
    EXPECT_EQ(PingServerInForce(), "gw-b");
}

TEST_F(GroupPolicyLoaderTest, BadPolicyBytesKeepTheSettingsButRecordTheSerial)
{
    fake->SetScript(Script(kNoProfiles, {{kByName, {PolicyReply("b-1", kPolicyA), BytesReply("b-2", "not a policy")}}}));
    ASSERT_TRUE(LoadGroupPolicy(kComputer));

    EXPECT_TRUE(LoadGroupPolicy(kComputer));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Exception while parsing group policy bytes Failed to load settings from policy"));
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "b-2");
    EXPECT_EQ(PingServerInForce(), "gw-a");
    EXPECT_EQ(Count(kByName), 2u);

    // That serial is not tried again.
    EXPECT_FALSE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(Count(kByName), 3u);
}

TEST_F(GroupPolicyLoaderTest, EmptyPolicyBytesAreRetriedThenGivenUp)
{
    fake->SetScript(Script(kNoProfiles, {{kByName, {BytesReply("b-1", "")}}}));
    EXPECT_FALSE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(Count(kByName), 3u);
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "");
}

TEST_F(GroupPolicyLoaderTest, AMissingSerialCountsAsNull)
{
    fake->SetScript(Script(kNoProfiles, {{kByName, {BytesReply(std::nullopt, Support::EncodePolicy(kPolicyA))}}}));
    EXPECT_TRUE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "null");
    EXPECT_FALSE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(SerialsSent(kByName), (std::vector<std::string>{"", "null"}));
}

TEST_F(GroupPolicyLoaderTest, AnUnreachableServiceChangesNothing)
{
    UseConfig(false, false);
    fake->SetScript(Script(kWithProfiles, {{kByName, {PolicyReply("b-1", kPolicyA)}}}, R"(, "connections": ["close"])"));

    EXPECT_FALSE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(LinesLogged(LOG_DEBUG, "Loading group policy profiles..."), 0);
    EXPECT_EQ(LinesLogged(LOG_DEBUG, "Loading group policy bytes..."), 3);
    int lastErrors = 0;
    for (const Support::LogLine& line : Support::LoggedLines())
        lastErrors += line.priority == LOG_WARNING && line.text.rfind("Last error getting group policy bytes ", 0) == 0;
    EXPECT_EQ(lastErrors, 1);
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "");
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::nullopt);
}

TEST_F(GroupPolicyLoaderTest, FailingProfileRequestsAreRetriedThenTheBytesAreAsked)
{
    UseConfig(false, false);
    fake->SetScript(Script(kWithProfiles, {{kProfiles, {R"({"fault": {"string": "profiles store down"}})"}},
                                           {kByName, {PolicyReply("b-1", kPolicyA)}}}));

    EXPECT_TRUE(LoadGroupPolicy(kComputer));
    EXPECT_EQ(Count(kProfiles), 3u);
    EXPECT_EQ(Count(kByName), 1u);
    int lastErrors = 0;
    for (const Support::LogLine& line : Support::LoggedLines()) {
        lastErrors += line.priority == LOG_WARNING &&
                      line.text.rfind("Last error getting group policy profiles ", 0) == 0 &&
                      line.text.find("profiles store down") != std::string::npos;
    }
    EXPECT_EQ(lastErrors, 1);
}

// Loads run one at a time: the second asks with the serial that the first left in force, and
// the newer policy ends in force.
TEST_F(GroupPolicyLoaderTest, ConcurrentLoadsEndWithTheNewestPolicy)
{
    fake->SetScript(Script(kNoProfiles, {{kByName, {PolicyReply("b-1", kPolicyA), PolicyReply("b-2", kPolicyB)}}}));

    bool results[2] = {};
    std::thread first([&] { results[0] = LoadGroupPolicy(kComputer); });
    std::thread second([&] { results[1] = LoadGroupPolicy(kComputer); });
    first.join();
    second.join();

    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(SerialsSent(kByName), (std::vector<std::string>{"", "b-1"}));
    EXPECT_EQ(InForce().GetGroupPolicySerial(), "b-2");
    EXPECT_EQ(PingServerInForce(), "gw-b");
    EXPECT_EQ(InForce().GetGeneralSettings().AllowRestart, std::optional<bool>(true));
}

TEST_F(GroupPolicyLoaderTest, AnAppliedPolicyRebuildsTheFeatureTable)
{
    constexpr std::size_t kRestart = 9;
    refresh_server_features();
    ASSERT_EQ(server_features.Get()[kRestart], 1);
    fake->SetScript(Script(kNoProfiles, {{kByName, {PolicyReply("b-1", kPolicyA)}}}));

    load_group_policies_thread(kComputer);
    EXPECT_EQ(server_features.Get()[kRestart], 0);
}

}  // namespace
