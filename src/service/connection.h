// The client of the management web service: one Connection per exchange (or per retried
// exchange). It picks the endpoint, sets the bearer header, proxy, CA files, time-outs and
// traffic logs, and offers one method per service operation that the agent uses. Its exchanges
// reuse the network connection that an earlier exchange with the same settings left open while
// the service keeps it (service/kept_connection.h).
//
// Methods return false, null, an empty list or an empty optional on failure and keep the
// fault text in `lastError`. Reply objects belong to the Connection: they stay valid until
// it is destroyed. A Connection belongs to the thread that created it.
//
// Each exchange carries a result (an upload, an answer, a notification, an acknowledgement) or
// nothing (a registration, a fetch); a stop ends them as service/exchange_bounds.h says. An
// exchange that the stop ended logs it itself, once: a result as not sent, or as not confirmed when
// its request had gone out whole (a warning that names it), anything else as cut by the stop (a
// debug line); `stopped` tells the caller, which logs no error of its own for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/group_policy_loader.h"
#include "platform/stop_token.h"
#include "service/connection_settings.h"
#include "service/inventory_records.h"
#include "service/notification_records.h"
#include "service/remote_action_records.h"
#include "service/server_replies.h"
#include "service/statistics_records.h"

// The incoming request record of the registration replies (soapStub.h).
class ns1__Request;

namespace Core {
// What an exchange carries (service/exchange_bounds.h).
enum class Carries : int;
}  // namespace Core

namespace Types {

// The service does not offer GetAgentCommunicationData.
class EndpointNotFoundException : public std::exception {
public:
    ~EndpointNotFoundException() override = default;
};

}  // namespace Types

// Sets up the TLS library once and ignores SIGPIPE. The daemon calls it at start-up before
// it starts threads; every Connection calls it too, so nothing depends on that.
void InitializeServiceClient();

class Connection {
public:
    // Settings from the configuration and the announced custom endpoint.
    Connection();
    explicit Connection(const ConnectionSettings& settings);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    static ConnectionSettings loadSettings();
    static AgentCommunicationEndpoint agentCommunicationEndpoint();
    static void setAgentCommunicationEndpoint(const AgentCommunicationEndpoint& endpoint);

    // The stop of exchanges and retries. Once a stop is requested, an exchange that carries nothing
    // ends at once in whichever step it is (the name lookup, the connect, the TLS handshake, the
    // request, the reply), and one that would start fails at once; one
    // that carries a result may finish, or start, until the token's grace ends, and is cut then.
    // Calls that retry (setAutomationTaskProgress) pause on the token: they stop waiting and give
    // up once its run is not on. The daemon hands its own; without one (null) exchanges end only
    // at their bounds and retries go on until an answer comes. The token outlives every call.
    static void stopWith(const Util::StopToken* token);

    // Endpoint choice; normalizeServiceUrl may set the port of this Connection.
    std::string getEndpointUrl(const std::string& userName, bool useCustomServer, const std::string& customServerAddress);
    std::string getEndpointUrlFromToken(const std::string& token);
    std::string normalizeServiceUrl(const std::string& serverAddress);

    const std::string& getEndpoint() const { return endpoint; }
    std::uint16_t getPort() const { return port; }

    // Stores the fault text of a failed call (status) in lastError.
    void reportError(int status);

    // Custom endpoint discovery. Throws Types::EndpointNotFoundException on SOAP_NO_METHOD.
    std::optional<Core::AgentCommunicationReply> getAgentCommunicationData(const std::string& computerIdentifier);

    // Registration, server and update calls.
    std::vector<ns1__Request*> registerLinuxComputer(const Core::ComputerInformation& computer);
    std::vector<ns1__Request*> registerOnline(const std::string& computerIdentifier);
    std::optional<Core::ServerInfo> getServerInfoForAccount();
    bool acknowledgeCommandRequest(const std::string& computerIdentifier, int requestId);
    std::optional<Core::ServiceUpdateInfo> checkForUpdate();
    // Throws std::runtime_error on a TCP, HTTP or TLS failure and on HTTP 403 and 407.
    std::optional<std::string> getServerSupportedFeatures(const std::string& systemIdentifier);
    bool setComputerReportStatistics(const std::string& computerIdentifier, bool retry, int retryAfterMinutes,
                                     const std::vector<Core::ReportStatisticRecord>& items);

    // Policy and notification calls.
    std::optional<GroupPolicyReply> getGroupPolicyBytesByIdentifier(const std::string& computerIdentifier,
                                                                    const std::string& serialNumber);
    std::optional<GroupPolicyReply> getGroupPolicyBytesByGroupName(const std::string& groupName,
                                                                   const std::string& serialNumber);
    std::optional<GroupPolicyReply> getGroupPolicyProfilesAdaptedForComputer(const std::string& computerIdentifier,
                                                                             const std::string& serialNumber);
    Core::CurrentNotifications getCurrentNotificationsForComputer(const std::string& computerIdentifier);
    bool sendNotification(const Core::NotificationRecord& notification);

    // Inventory uploads. setComputerDetails adds the OS and Arch members.
    bool setComputerDetails(const std::string& computerIdentifier, const Core::ComputerDetails& details);
    bool setProcesses(const std::string& computerIdentifier, const std::vector<Core::RunningProcessRecord>& processes);
    bool setLoggedInUsers(const std::string& computerIdentifier, const std::vector<Core::LoggedInUserRecord>& users);
    bool setHardDrives(const std::string& computerIdentifier, const std::vector<Core::HardDriveRecord>& drives);
    // Pairs of (MAC address, IPv4 address), grouped by MAC address on the wire.
    bool registerNetworkInterfacesV2(const std::string& computerIdentifier,
                                     const std::vector<std::pair<std::string, std::string>>& interfaces);
    bool setServices(const std::string& computerIdentifier, const std::vector<Core::InstalledServiceRecord>& services);
    bool setAllServices(const std::string& computerIdentifier,
                        const std::vector<Core::InstalledServiceRecord>& services);
    bool setAssets(const std::string& computerIdentifier, const std::vector<Core::AssetItem>& assets);
    bool setAdaptedSystemFields(const std::string& computerIdentifier,
                                const std::vector<Core::SystemFieldRecord>& fields);
    bool setInstalledApplications(const std::string& computerIdentifier,
                                  const std::vector<Core::InstalledApplicationRecord>& applications);

    // Monitoring uploads; value lists oldest first.
    bool setCPUHistory(const std::string& computerIdentifier, const std::vector<int>& percentages);
    bool setMemoryHistory(const std::string& computerIdentifier, const std::vector<int>& percentages);
    bool setPingHistory(const std::string& computerIdentifier, const std::string& host,
                        const std::vector<std::int64_t>& times);
    bool setPingHistories(const std::string& computerIdentifier,
                          const std::map<std::string, std::vector<std::int64_t>>& timesByHost);
    bool setComputerStatistics(const std::string& computerIdentifier,
                               const std::vector<Core::ComputerStatistic>& statistics);
    bool setPortStatuses(const std::string& computerIdentifier, const std::vector<Core::PortStatusRecord>& statuses);
    bool setNetworkStatuses(const std::string& computerIdentifier,
                            const std::vector<Core::NetworkStatusRecord>& statuses);
    bool setNetworkHistory(const std::string& computerIdentifier, const std::string& interfaceIdentifier,
                           const std::vector<double>& upload, const std::vector<double>& download);
    bool setUrls(const std::string& computerIdentifier, const std::vector<Core::WebSiteRecord>& sites);
    bool setSSLCertificates(const std::string& computerIdentifier, const std::vector<Core::CertificateRecord>& checked);
    bool setPingResponses(const std::string& computerIdentifier,
                          const std::vector<Core::PingResponseStatusRecord>& judged);
    bool setUrlResponseHistory(const std::string& computerIdentifier, const std::string& key,
                               const std::vector<std::int64_t>& times);
    bool setPingResponseHistory(const std::string& computerIdentifier, const std::string& key,
                                const std::vector<std::int64_t>& times);

    // Remote-action calls.
    std::optional<Core::TaskData> getAutomationTaskData(const std::string& systemIdentifier,
                                                        const Core::TaskSerial& taskSerial);
    // Re-sends after a TCP or TLS failure, with a pause that grows from 1 to 60 seconds,
    // until an answer comes or the retries' stop token ends them. A RetryAfter of 0 is returned as 5.
    std::optional<Core::TaskProgressReply> setAutomationTaskProgress(const std::string& systemIdentifier,
                                                                     const Core::TaskProgress& progress);
    bool setAutomationRunningTasks(const std::string& systemIdentifier,
                                   const std::vector<Core::TaskSerial>& runningTasks);
    // accountId is decimal text, converted as atoi does.
    std::optional<Core::AdHocScriptData> getAutomationAdHocScriptData(const std::string& systemIdentifier,
                                                                      const std::string& scriptUUID,
                                                                      const std::string& accountId,
                                                                      const std::string& executionId);
    bool setAutomationAdHocExecutionResult(const std::string& systemIdentifier, const std::string& accountId,
                                           const Core::AdHocExecutionResult& result);
    bool setAutomationAdHocExecutions(const std::string& systemIdentifier, int accountId,
                                      const std::vector<Core::AdHocExecution>& executions);
    // The file's bytes go as they are, base64 on the wire.
    bool setFileContent(const std::string& computerIdentifier, const Core::FolderItem& file, const std::string& bytes);
    bool setFileTail(const std::string& computerIdentifier, const Core::FolderItem& file, const std::string& bytes);
    bool setFolderContent(const std::string& computerIdentifier, const Core::FolderItem& folder,
                          const std::vector<Core::FolderItem>& items);
    bool setTerminalState(const std::string& computerIdentifier, const Core::TerminalState& state);
    bool setInstallMerrowBackupAgentTaskStatus(const std::string& computerIdentifier,
                                               const Core::BackupAgentInstallReport& status);

    // Fault text of the last failed call; empty after a successful one.
    std::string lastError;

    // The last exchange was ended by the stop (and logged as such), not by a fault.
    bool stopped() const { return stopped_; }
    // The last exchange failed after its request had gone out whole: the service may have it, only
    // its answer is missing (a stop names such a result as not confirmed rather than not sent).
    bool requestSent() const { return requestSent_; }

    // Names in the stop's line each exchange that carries a result and is still under way, as not
    // delivered for the reason given: for a stop that ends the daemon without waiting for them.
    static void nameExchangesUnderWay(const char* why);

private:
    template <typename Request>
    void sign(Request& request)
    {
        request.username = &username;
        request.password = &password;
    }

    // One exchange of the kind, `what` naming it in the stop's line: clears lastError, sets the
    // bearer header and runs the call, unless the endpoint is empty or the stop ends the exchange
    // before it starts. A call on a kept connection that could not write a byte of its request
    // runs once more on a new connection. Returns the gSOAP status; reports nothing but the
    // stop's end. deliver: carries a result; fetch: carries nothing. Defined in
    // service/call_support.h.
    template <typename Call> int exchange(Core::Carries carries, const std::string& what, Call&& call);
    template <typename Call> int deliver(const std::string& what, Call&& call);
    template <typename Call> int fetch(const std::string& what, Call&& call);
    bool prepareExchange(Core::Carries carries);
    bool resendOnNewConnection();
    void finishExchange(Core::Carries carries, const std::string& what, int status);
    // Lists the exchange among those under way until it ends (or the Connection goes).
    void enterUnderWay(const std::string& what);
    void leaveUnderWay();
    // True on SOAP_OK; otherwise reportError.
    bool succeeded(int status);
    void openTrafficLogs();

    std::string caFile;
    std::string caPath;
    // The generated client proxy (service/call_support.h).
    struct Client;
    std::unique_ptr<Client> client;
    std::string username;
    std::string password;
    std::uint16_t port = 443;
    std::string proxyHost;
    std::uint16_t proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;
    std::string endpoint;
    std::string authorizationHeader;
    bool sendsBearerHeader = false;
    std::string keptConnectionKey;  // the settings a kept connection must have been made with
    std::FILE* inboundLog = nullptr;
    std::FILE* outboundLog = nullptr;
    bool transportWatched_ = false;  // every exchange connects through the transport watch
    bool stopped_ = false;
    bool requestSent_ = false;
    std::uint64_t underWay_ = 0;  // its entry among the exchanges under way; 0: none
};
