// The client of the management web service: one Connection per exchange (or per retried
// exchange). It picks the endpoint, sets the bearer header, proxy, CA files, time-outs and
// traffic logs, and offers one method per service operation that the agent uses. Its exchanges
// reuse the network connection that an earlier exchange with the same settings left open while
// the service keeps it (service/kept_connection.h).
//
// Methods return false, null, an empty list or an empty optional on failure and keep the
// fault text in `lastError`. Reply objects belong to the Connection: they stay valid until
// it is destroyed. A Connection belongs to the thread that created it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/stop_token.h"
#include "service/connection_settings.h"
#include "soapHalvernSoapProxy.h"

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

    // Calls that retry (setAutomationTaskProgress) pause on this token: they stop waiting and
    // give up once its run is not on. The daemon hands its own; without one (null) they retry
    // until an answer comes. The token outlives every call.
    static void stopRetriesWith(const Util::StopToken* token);

    // Endpoint choice; normalizeServiceUrl may set the port of this Connection.
    std::string getEndpointUrl(const std::string& userName, bool useCustomServer, const std::string& customServerAddress);
    std::string getEndpointUrlFromToken(const std::string& token);
    std::string normalizeServiceUrl(const std::string& serverAddress);

    const std::string& getEndpoint() const { return endpoint; }
    std::uint16_t getPort() const { return port; }

    // Stores the fault text of a failed call (status) in lastError.
    void reportError(int status);

    // Custom endpoint discovery. Throws Types::EndpointNotFoundException on SOAP_NO_METHOD.
    ns1__AgentCommunicationData* getAgentCommunicationData(const std::string& computerIdentifier);

    // Registration, server and update calls.
    std::vector<ns1__Request*> registerLinuxComputer(ns1__ComputerInformation* computer);
    std::vector<ns1__Request*> registerOnline(const std::string& computerIdentifier);
    ns1__ServerInfo* getServerInfoForAccount();
    bool acknowledgeCommandRequest(const std::string& computerIdentifier, int requestId);
    ns1__ServiceUpdateInfo* checkForUpdate();
    // Throws std::runtime_error on a TCP, HTTP or TLS failure and on HTTP 403 and 407.
    std::optional<std::string> getServerSupportedFeatures(const std::string& systemIdentifier);
    bool setComputerReportStatistics(const std::string& computerIdentifier, bool retry, int retryAfterMinutes,
                                     const std::vector<ns1__ReportStatistic*>& items);

    // Policy and notification calls.
    ns1__GroupPolicyAgentResponse* getGroupPolicyBytesByIdentifier(const std::string& computerIdentifier,
                                                                   const std::string& serialNumber);
    ns1__GroupPolicyAgentResponse* getGroupPolicyBytesByGroupName(const std::string& groupName,
                                                                  const std::string& serialNumber);
    ns1__GroupPolicyProfilesAdaptedValue* getGroupPolicyProfilesAdaptedForComputer(const std::string& computerIdentifier,
                                                                                   const std::string& serialNumber);
    std::vector<ns1__Notification*> getCurrentNotificationsForComputer(const std::string& computerIdentifier);
    bool sendNotification(ns1__Notification* notification);

    // Inventory uploads. setComputerDetails sets the record's OS and Arch members.
    bool setComputerDetails(const std::string& computerIdentifier, ns1__ComputerDetails* details);
    bool setProcesses(const std::string& computerIdentifier, const std::vector<ns1__RunningProcess*>& processes);
    bool setLoggedInUsers(const std::string& computerIdentifier, const std::vector<ns1__LoggedInUser*>& users);
    bool setHardDrives(const std::string& computerIdentifier, const std::vector<ns1__HardDrive*>& drives);
    // Pairs of (MAC address, IPv4 address), grouped by MAC address on the wire.
    bool registerNetworkInterfacesV2(const std::string& computerIdentifier,
                                     const std::vector<std::pair<std::string, std::string>>& interfaces);
    bool setServices(const std::string& computerIdentifier, const std::vector<ns1__InstalledService*>& services);
    bool setAllServices(const std::string& computerIdentifier, const std::vector<ns1__InstalledService*>& services);
    bool setAssets(const std::string& computerIdentifier, const std::vector<ns1__AssetItem*>& assets);
    bool setAdaptedSystemFields(const std::string& computerIdentifier, const std::vector<ns1__SystemFieldData*>& fields);
    bool setInstalledApplications(const std::string& computerIdentifier,
                                  const std::vector<ns1__InstalledApplication*>& applications);

    // Monitoring uploads; value lists oldest first.
    bool setCPUHistory(const std::string& computerIdentifier, const std::vector<int>& percentages);
    bool setMemoryHistory(const std::string& computerIdentifier, const std::vector<int>& percentages);
    bool setPingHistory(const std::string& computerIdentifier, const std::string& host,
                        const std::vector<std::int64_t>& times);
    bool setPingHistories(const std::string& computerIdentifier,
                          const std::map<std::string, std::vector<std::int64_t>>& timesByHost);
    bool setComputerStatistics(const std::string& computerIdentifier,
                               const std::vector<ns1__ComputerStatisticsDetails*>& details);
    bool setPortStatuses(const std::string& computerIdentifier, const std::vector<ns1__PortStatus*>& ports);
    bool setNetworkStatuses(const std::string& computerIdentifier, const std::vector<ns1__NetworkStatus*>& statuses);
    bool setNetworkHistory(const std::string& computerIdentifier, const std::string& interfaceIdentifier,
                           const std::vector<double>& upload, const std::vector<double>& download);
    bool setUrls(const std::string& computerIdentifier, const std::vector<ns1__WebUrl*>& urls);
    bool setSSLCertificates(const std::string& computerIdentifier, const std::vector<ns1__SSLCertificate*>& certificates);
    bool setPingResponses(const std::string& computerIdentifier, const std::vector<ns1__PingResponseResult*>& responses);
    bool setUrlResponseHistory(const std::string& computerIdentifier, const std::string& key,
                               const std::vector<std::int64_t>& times);
    bool setPingResponseHistory(const std::string& computerIdentifier, const std::string& key,
                                const std::vector<std::int64_t>& times);

    // Remote-action calls.
    ns1__AutomationTaskData* getAutomationTaskData(const std::string& systemIdentifier,
                                                   ns1__AutomationTaskSerialNumber* taskSerial);
    // Re-sends after a TCP or TLS failure, with a pause that grows from 1 to 60 seconds,
    // until an answer comes or the retries' stop token ends them. A RetryAfter of 0 is returned as 5.
    ns1__AutomationSetTaskProgressResponse* setAutomationTaskProgress(const std::string& systemIdentifier,
                                                                      ns1__AutomationTaskProgress* progress);
    bool setAutomationRunningTasks(const std::string& systemIdentifier, ns1__AutomationRunningTasks* runningTasks);
    // accountId is decimal text, converted as atoi does.
    ns1__AutomationAdHocScriptData* getAutomationAdHocScriptData(const std::string& systemIdentifier,
                                                                 const std::string& scriptUUID,
                                                                 const std::string& accountId,
                                                                 const std::string& executionId);
    bool setAutomationAdHocExecutionResult(const std::string& systemIdentifier, const std::string& accountId,
                                           ns1__AutomationAdHocExecutionResult* result);
    bool setAutomationAdHocExecutions(const std::string& systemIdentifier, ns1__AutomationAdHocExecutions* executions);
    // The SOAP context of this connection, lent for the DOM parts of records sent through it
    // (such as a variable output's ns1:Value); those parts live as long as the connection.
    soap* context() { return &proxy; }
    // Take the record over; it, its FileItem and its Content (Tail) are deleted after the call.
    // Texts and byte buffers that these point at stay the caller's.
    bool setFileContent(const std::string& computerIdentifier, std::unique_ptr<ns1__FileContent> content);
    bool setFileTail(const std::string& computerIdentifier, std::unique_ptr<ns1__FileTail> tail);
    bool setFolderContent(const std::string& computerIdentifier, ns1__FolderItem* folder,
                          const std::vector<ns1__FolderItem*>& items);
    bool setTerminalState(const std::string& computerIdentifier, ns1__TerminalState* state);
    bool setInstallMerrowBackupAgentTaskStatus(const std::string& computerIdentifier,
                                               ns1__AgentInstallTaskStatus* status);

    // Fault text of the last failed call; empty after a successful one.
    std::string lastError;

private:
    template <typename Request>
    void sign(Request& request)
    {
        request.username = &username;
        request.password = &password;
    }

    // One exchange: clears lastError, sets the bearer header and runs the call, unless the
    // endpoint is empty. A call on a kept connection that the service closed before it could
    // take the request runs once more on a new connection. Returns the gSOAP status; reports
    // nothing.
    template <typename Call>
    int exchange(Call&& call)
    {
        lastError.clear();
        if (!prepareExchange())
            return proxy.error;
        int status = call();
        if (status != SOAP_OK && resendOnNewConnection())
            status = call();
        finishExchange(status);
        return status;
    }
    bool prepareExchange();
    bool resendOnNewConnection();
    void finishExchange(int status);
    // True on SOAP_OK; otherwise reportError.
    bool succeeded(int status);
    void openTrafficLogs();

    std::string caFile;
    std::string caPath;
    HalvernSoapProxy proxy;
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
};
