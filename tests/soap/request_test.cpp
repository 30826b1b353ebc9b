// Requests as the proxy writes them, compared with the messages the service schema describes.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "soap/service_namespace.h"
#include "soapHalvernSoapProxy.h"
#include "support/fake_transport.h"

namespace {

using SoapTest::FakeTransport;
using SoapTest::soapBody;

const std::string kCredentials =
    "<ns1:username>agent</ns1:username><ns1:password>secret</ns1:password>";

class SoapRequest : public ::testing::Test {
protected:
    SoapRequest()
    {
        proxy.soap_endpoint = "http://127.0.0.1:8/Halvern.asmx";
    }

    // Sends one request through `send` and returns the content of the SOAP Body.
    std::string bodyOf(const std::function<int()> &send)
    {
        transport.clear();
        EXPECT_EQ(SOAP_OK, send());
        return soapBody(transport.sentBody());
    }

    template <class Request>
    void setCredentials(Request &request)
    {
        request.username = &user;
        request.password = &password;
    }

    HalvernSoapProxy proxy{SOAP_C_UTFSTRING | SOAP_DOM_TREE};
    FakeTransport transport{proxy};
    std::string user = "agent", password = "secret", computer = "ID";
};

TEST_F(SoapRequest, RegistrationRequests)
{
    _ns1__RegisterOnline online;
    std::string tricky = "p&ss<word>";
    online.username = &user;
    online.password = &tricky;
    online.computerIdentifier = &computer;
    EXPECT_EQ("<ns1:RegisterOnline><ns1:username>agent</ns1:username>"
              "<ns1:password>p&amp;ss&lt;word&gt;</ns1:password>"
              "<ns1:computerIdentifier>ID</ns1:computerIdentifier></ns1:RegisterOnline>",
              bodyOf([&] { return proxy.send_RegisterOnline(nullptr, nullptr, &online); }));

    // The full registration record: every required value written at its default, a null
    // nillable member as xsi:nil, and no xsi:type although the record is a derived type.
    std::string name = "board", group = "Default", version = "9.6";
    int subType = 3;
    ns1__ComputerInformation info;
    info.Identifier = &computer;
    info.Name = &name;
    info.Group = &group;
    info.ComputerType = 2;
    info.ClientVersion = &version;
    info.UpTimeSeconds = 12.5;
    info.SubType = &subType;
    _ns1__RegisterLinuxComputer full;
    setCredentials(full);
    full.computer = &info;
    EXPECT_EQ("<ns1:RegisterLinuxComputer>" + kCredentials +
                  "<ns1:computer><ns1:Identifier>ID</ns1:Identifier><ns1:Name>board</ns1:Name>"
                  "<ns1:Group>Default</ns1:Group><ns1:IsOnline>false</ns1:IsOnline>"
                  "<ns1:ComputerType>2</ns1:ComputerType><ns1:IsReadOnly>false</ns1:IsReadOnly>"
                  "<ns1:NotifyWhenOffline>false</ns1:NotifyWhenOffline>"
                  "<ns1:NotifyIPChange>false</ns1:NotifyIPChange><ns1:CPU>0</ns1:CPU>"
                  "<ns1:Memory>0</ns1:Memory><ns1:Users>0</ns1:Users><ns1:WoWPort>0</ns1:WoWPort>"
                  "<ns1:NCritical>0</ns1:NCritical><ns1:NElevated>0</ns1:NElevated>"
                  "<ns1:NNormal>0</ns1:NNormal><ns1:NLow>0</ns1:NLow>"
                  "<ns1:Maintenance>false</ns1:Maintenance>"
                  "<ns1:DiagnosticLogging>false</ns1:DiagnosticLogging>"
                  "<ns1:ClientVersion>9.6</ns1:ClientVersion><ns1:AgentGroupId xsi:nil=\"true\"/>"
                  "<ns1:UpTimeSeconds>12.5</ns1:UpTimeSeconds><ns1:ComputerID>0</ns1:ComputerID>"
                  "<ns1:SubType>3</ns1:SubType></ns1:computer></ns1:RegisterLinuxComputer>",
              bodyOf([&] { return proxy.send_RegisterLinuxComputer(nullptr, nullptr, &full); }));
}

TEST_F(SoapRequest, InventoryListTravelsAsWrapperArrayAndItems)
{
    // An empty string is written as an empty element.
    std::string bash = "bash", bashVersion = "5.2.15", zlib = "zlib", zlibVersion = "1.3", none;
    ns1__InstalledApplication first, second;
    first.Name = &bash;
    first.Version = &bashVersion;
    first.Publisher = &none;
    second.Name = &zlib;
    second.Version = &zlibVersion;
    second.Publisher = &none;
    ns1__ArrayOfInstalledApplication list;
    list.InstalledApplication = {&first, nullptr, &second};  // a null entry writes nothing
    ns1__InstalledApplications applications;
    applications.Applications = &list;
    _ns1__SetInstalledApplications request;
    setCredentials(request);
    request.computerIdentifier = &computer;
    request.installedApplications = &applications;

    const std::string item = "<ns1:InstalledApplication><ns1:Name>%s</ns1:Name><ns1:Version>%s"
                             "</ns1:Version><ns1:Publisher/><ns1:CanUninstall>false"
                             "</ns1:CanUninstall></ns1:InstalledApplication>";
    auto itemOf = [&](const std::string &n, const std::string &v) {
        std::string s = item;
        s.replace(s.find("%s"), 2, n);
        s.replace(s.find("%s"), 2, v);
        return s;
    };
    EXPECT_EQ("<ns1:SetInstalledApplications>" + kCredentials +
                  "<ns1:computerIdentifier>ID</ns1:computerIdentifier><ns1:installedApplications>"
                  "<ns1:Applications>" + itemOf("bash", "5.2.15") + itemOf("zlib", "1.3") +
                  "</ns1:Applications></ns1:installedApplications></ns1:SetInstalledApplications>",
              bodyOf([&] { return proxy.send_SetInstalledApplications(nullptr, nullptr, &request); }));
}

TEST_F(SoapRequest, MonitoringValuesNilsAndNumbers)
{
    ns1__ArrayOfInt samples;
    samples.int_ = {12, 7};
    ns1__CPUHistory history;
    history.CPUPercentage = &samples;
    _ns1__SetCPUHistory cpu;
    setCredentials(cpu);
    cpu.computerIdentifier = &computer;
    cpu.cpuHistory = &history;
    const std::string prefix = "<ns1:SetCPUHistory>" + kCredentials +
                               "<ns1:computerIdentifier>ID</ns1:computerIdentifier><ns1:cpuHistory>";
    EXPECT_EQ(prefix + "<ns1:CPUPercentage><ns1:int>12</ns1:int><ns1:int>7</ns1:int>"
                       "</ns1:CPUPercentage></ns1:cpuHistory></ns1:SetCPUHistory>",
              bodyOf([&] { return proxy.send_SetCPUHistory(nullptr, nullptr, &cpu); }));
    samples.int_.clear();  // an empty list still sends its array element
    EXPECT_EQ(prefix + "<ns1:CPUPercentage></ns1:CPUPercentage></ns1:cpuHistory></ns1:SetCPUHistory>",
              bodyOf([&] { return proxy.send_SetCPUHistory(nullptr, nullptr, &cpu); }));

    int used = 42;
    xsd__decimal tenth = 0.1, huge = 1e20;
    ns1__ComputerStatisticsDetails detail;
    detail.DateTime = 1713427200;
    detail.ValueType = ns1__ComputerStatisticsType__FREE_USCOREMEMORY;
    detail.ValueInteger = &used;
    detail.ValueNumeric = &tenth;
    detail.ValueNumericMax = &huge;
    ns1__ArrayOfComputerStatisticsDetails details;
    details.ComputerStatisticsDetails = {&detail};
    ns1__ComputerStatistics statistics;
    statistics.AdHoc = true;
    statistics.Details = &details;
    _ns1__SetComputerStatistics request;
    setCredentials(request);
    request.computerIdentifier = &computer;
    request.statistics = &statistics;
    EXPECT_EQ("<ns1:SetComputerStatistics>" + kCredentials +
                  "<ns1:computerIdentifier>ID</ns1:computerIdentifier><ns1:statistics>"
                  "<ns1:AdHoc>true</ns1:AdHoc><ns1:AdHocReportType xsi:nil=\"true\"/><ns1:Details>"
                  "<ns1:ComputerStatisticsDetails><ns1:DateTime>2024-04-18T08:00:00Z</ns1:DateTime>"
                  "<ns1:ValueType>FREE_MEMORY</ns1:ValueType><ns1:ValueInteger>42</ns1:ValueInteger>"
                  "<ns1:ValueNumeric>0.10000000000000001</ns1:ValueNumeric>"
                  "<ns1:ValueBoolean xsi:nil=\"true\"/><ns1:ValueIntegerMin xsi:nil=\"true\"/>"
                  "<ns1:ValueNumericMin xsi:nil=\"true\"/><ns1:ValueIntegerMax xsi:nil=\"true\"/>"
                  "<ns1:ValueNumericMax>1E+20</ns1:ValueNumericMax></ns1:ComputerStatisticsDetails>"
                  "</ns1:Details></ns1:statistics></ns1:SetComputerStatistics>",
              bodyOf([&] { return proxy.send_SetComputerStatistics(nullptr, nullptr, &request); }));
}

TEST_F(SoapRequest, AutomationResultCarriesVariableValueOnlyFromDomPart)
{
    std::string id = "exec-1", uuid = "uuid-1", output = "a<b", name = "RESULT";
    char stale[] = "<stale/>";
    ns1__AutomationScriptVariableOutput variable;
    variable.Id = 7;
    variable.Name = &name;
    variable.Value = stale;  // read-only member: never written
    variable.soap = &proxy;  // the DOM nodes below belong to the proxy's context
    variable.elt("ns1:Value").att("xsi:type") = "xsd:string";
    variable.elt("ns1:Value") = "1 & 2";
    ns1__ArrayOfAutomationScriptVariableOutput variables;
    variables.AutomationScriptVariableOutput = {&variable};
    ns1__AutomationAdHocExecutionResult result;
    result.Id = &id;
    result.ScriptUUID = &uuid;
    result.StartTime = 1713427200;
    result.State = ns1__AutomationAdHocScriptExecutionState__Running;
    result.Output = &output;
    result.ExitCode = -1;
    result.VariableOutputs = &variables;
    std::string system = "ID";
    _ns1__SetAutomationAdHocExecutionResult request;
    setCredentials(request);
    request.systemIdentifier = &system;
    request.value = &result;
    request.accountId = 5;
    EXPECT_EQ("<ns1:SetAutomationAdHocExecutionResult>" + kCredentials +
                  "<ns1:systemIdentifier>ID</ns1:systemIdentifier><ns1:value>"
                  "<ns1:Id>exec-1</ns1:Id><ns1:ScriptUUID>uuid-1</ns1:ScriptUUID>"
                  "<ns1:StartTime>2024-04-18T08:00:00Z</ns1:StartTime><ns1:EndTime xsi:nil=\"true\"/>"
                  "<ns1:State>Running</ns1:State><ns1:ExecutingAsUser>false</ns1:ExecutingAsUser>"
                  "<ns1:Output>a&lt;b</ns1:Output><ns1:ExitCode>-1</ns1:ExitCode>"
                  "<ns1:OutputTrimmed>false</ns1:OutputTrimmed><ns1:VariableOutputs>"
                  "<ns1:AutomationScriptVariableOutput><ns1:Id>7</ns1:Id><ns1:Name>RESULT</ns1:Name>"
                  "<ns1:DataType>Text</ns1:DataType>"
                  // the DOM writer declares the prefixes that the node uses
                  "<ns1:Value xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"xsd:string\""
                  " xmlns:ns1=\"" + std::string(Soap::kServiceNamespace) + "\">1 &amp; 2</ns1:Value>"
                  "</ns1:AutomationScriptVariableOutput></ns1:VariableOutputs></ns1:value>"
                  "<ns1:accountId>5</ns1:accountId></ns1:SetAutomationAdHocExecutionResult>",
              bodyOf([&] {
                  return proxy.send_SetAutomationAdHocExecutionResult(nullptr, nullptr, &request);
              }));
}

// Every xsd:dateTime goes out with a four-digit year between 1 and 9999, whatever the time.
TEST_F(SoapRequest, DateTimesAreClampedToFourDigitYears)
{
    struct Case {
        std::int64_t seconds;
        const char *text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {INT32_MIN, "1901-12-13T20:45:52Z"},
        {INT32_MAX, "2038-01-19T03:14:07Z"},
        // Beyond a 32-bit time_t:
        {-62135596800, "0001-01-01T00:00:00Z"},
        {-62104060800, "0002-01-01T00:00:00Z"},
        {-30610224001, "0999-12-31T23:59:59Z"},
        {-62135596801, "0001-01-01T00:00:00Z"},
        {-922337203685, "0001-01-01T00:00:00Z"},
        {INT64_MIN, "0001-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "9999-12-31T23:59:59Z"},
        {INT64_MAX, "9999-12-31T23:59:59Z"},
    };
    std::string id = "e", uuid = "u";
    ns1__AutomationAdHocExecution execution;
    execution.Id = &id;
    execution.ScriptUUID = &uuid;
    ns1__ArrayOfAutomationAdHocExecution list;
    list.AutomationAdHocExecution = {&execution};
    ns1__AutomationAdHocExecutions executions;
    executions.Executions = &list;
    _ns1__SetAutomationAdHocExecutions request;
    setCredentials(request);
    request.systemIdentifier = &computer;
    request.value = &executions;
    for (const Case &c : cases) {
        if (c.seconds < std::numeric_limits<time_t>::min() || c.seconds > std::numeric_limits<time_t>::max())
            continue;  // a time_t of 32 bits holds none of these
        time_t end = static_cast<time_t>(c.seconds);
        execution.StartTime = end;
        execution.EndTime = &end;
        const std::string body = bodyOf([&] { return proxy.send_SetAutomationAdHocExecutions(nullptr, nullptr, &request); });
        EXPECT_NE(body.find(std::string("<ns1:StartTime>") + c.text + "</ns1:StartTime><ns1:EndTime>" + c.text +
                            "</ns1:EndTime>"),
                  std::string::npos)
            << c.seconds << ": " << body;
    }
}

TEST_F(SoapRequest, NotificationWithMessagesAndTemplates)
{
    std::string key = "CPU_USAGE:cpu", first = "a", second = "b";
    ns1__ArrayOfString parameters;
    parameters.string = {first, second};
    ns1__NotificationMessage title, line;
    title.MessageType = ns1__MessageType__Title;
    title.NotificationTemplate = ns1__NotificationTemplate__KLIX_USCOREConsecutiveSyncFailure;
    title.Parameters = &parameters;
    title.NewLine = true;
    line.MessageType = ns1__MessageType__Message;
    line.NotificationTemplate = static_cast<ns1__NotificationTemplate>(192);  // a code without a name
    ns1__ArrayOfNotificationMessage messages;
    messages.NotificationMessage = {&title, &line};
    ns1__Notification notification;
    notification.Identifier = &key;
    notification.Priority = ns1__NotificationPriority__ELAVATED;
    notification.DateTime = 1713427200;
    notification.ComputerIdentifier = &computer;
    notification.NotificationMessages = &messages;
    notification.Active = true;
    _ns1__SendNotification request;
    setCredentials(request);
    request.notification = &notification;
    EXPECT_EQ("<ns1:SendNotification>" + kCredentials +
                  "<ns1:notification><ns1:Id>0</ns1:Id><ns1:Identifier>CPU_USAGE:cpu</ns1:Identifier>"
                  "<ns1:Priority>ELAVATED</ns1:Priority><ns1:DateTime>2024-04-18T08:00:00Z</ns1:DateTime>"
                  "<ns1:ComputerIdentifier>ID</ns1:ComputerIdentifier><ns1:Read>false</ns1:Read>"
                  "<ns1:NotificationMessages><ns1:NotificationMessage><ns1:MessageType>Title"
                  "</ns1:MessageType><ns1:NotificationTemplate>KLIX_ConsecutiveSyncFailure"
                  "</ns1:NotificationTemplate><ns1:ControlValue>0</ns1:ControlValue><ns1:Parameters>"
                  "<ns1:string>a</ns1:string><ns1:string>b</ns1:string></ns1:Parameters>"
                  "<ns1:NewLine>true</ns1:NewLine></ns1:NotificationMessage><ns1:NotificationMessage>"
                  "<ns1:MessageType>Message</ns1:MessageType><ns1:NotificationTemplate>192"
                  "</ns1:NotificationTemplate><ns1:ControlValue>0</ns1:ControlValue>"
                  "<ns1:NewLine>false</ns1:NewLine></ns1:NotificationMessage></ns1:NotificationMessages>"
                  "<ns1:Active>true</ns1:Active><ns1:WorkflowExecutionId>0</ns1:WorkflowExecutionId>"
                  "<ns1:ReadOn xsi:nil=\"true\"/></ns1:notification></ns1:SendNotification>",
              bodyOf([&] { return proxy.send_SendNotification(nullptr, nullptr, &request); }));

    // The added notification writes the computer identifier last, after the message.
    std::string text = "disk full", heading = "Disk";
    _ns1__AddNotificationWithTitle added;
    setCredentials(added);
    added.notificationIdentifier = &key;
    added.priority = ns1__NotificationPriority__LOW;
    added.title = &heading;
    added.message = &text;
    added.computerIdentifier = &computer;
    EXPECT_EQ("<ns1:AddNotificationWithTitle>" + kCredentials +
                  "<ns1:notificationIdentifier>CPU_USAGE:cpu</ns1:notificationIdentifier>"
                  "<ns1:priority>LOW</ns1:priority><ns1:title>Disk</ns1:title>"
                  "<ns1:message>disk full</ns1:message><ns1:computerIdentifier>ID"
                  "</ns1:computerIdentifier></ns1:AddNotificationWithTitle>",
              bodyOf([&] { return proxy.send_AddNotificationWithTitle(nullptr, nullptr, &added); }));
}

TEST_F(SoapRequest, PolicyRequests)
{
    std::string group = "Default", serial;  // no policy loaded yet: empty serial number
    _ns1__GetGroupPolicyBytesByGroupName byGroup;
    setCredentials(byGroup);
    byGroup.groupName = &group;
    byGroup.serialNumber = &serial;
    EXPECT_EQ("<ns1:GetGroupPolicyBytesByGroupName>" + kCredentials +
                  "<ns1:groupName>Default</ns1:groupName><ns1:serialNumber/>"
                  "</ns1:GetGroupPolicyBytesByGroupName>",
              bodyOf([&] { return proxy.send_GetGroupPolicyBytesByGroupName(nullptr, nullptr, &byGroup); }));

    _ns1__GetGroupPolicyProfilesAdaptedForComputer profiles;
    setCredentials(profiles);
    profiles.computerIdentifier = &computer;
    profiles.serialNumber = &group;
    EXPECT_EQ("<ns1:GetGroupPolicyProfilesAdaptedForComputer>" + kCredentials +
                  "<ns1:computerIdentifier>ID</ns1:computerIdentifier>"
                  "<ns1:serialNumber>Default</ns1:serialNumber>"
                  "</ns1:GetGroupPolicyProfilesAdaptedForComputer>",
              bodyOf([&] {
                  return proxy.send_GetGroupPolicyProfilesAdaptedForComputer(nullptr, nullptr, &profiles);
              }));
}

TEST_F(SoapRequest, RequestShapes)
{
    _ns1__GetServerInfo serverInfo;
    EXPECT_EQ("<ns1:GetServerInfo></ns1:GetServerInfo>",
              bodyOf([&] { return proxy.send_GetServerInfo(nullptr, nullptr, &serverInfo); }));

    std::string version = "9.6";
    ns1__ServiceCurrentInfo current;
    current.CurrentVersion = &version;
    current.AgentArchitecture = ns1__AgentArchitectureType__ARM;
    current.AgentOS = ns1__AgentOSType__NATIVE_USCORELINUX;
    _ns1__CheckForUpdate update;
    update.info = &current;
    std::string body = bodyOf([&] { return proxy.send_CheckForUpdate(nullptr, nullptr, &update); });
    EXPECT_EQ(0u, body.find("<ns1:CheckForUpdate><ns1:info>")) << body;
    EXPECT_EQ(std::string::npos, body.find("ns1:username")) << body;

    _ns1__AcknowledgeCommandRequest acknowledge;
    setCredentials(acknowledge);
    acknowledge.computerIdentifier = &computer;
    acknowledge.requestId = 17;
    EXPECT_EQ("<ns1:AcknowledgeCommandRequest>" + kCredentials +
                  "<ns1:computerIdentifier>ID</ns1:computerIdentifier><ns1:requestId>17</ns1:requestId>"
                  "</ns1:AcknowledgeCommandRequest>",
              bodyOf([&] { return proxy.send_AcknowledgeCommandRequest(nullptr, nullptr, &acknowledge); }));

    // A null request writes no element: the Body goes out empty.
    EXPECT_EQ("", bodyOf([&] { return proxy.send_RegisterOnline(nullptr, nullptr, nullptr); }));
}

TEST_F(SoapRequest, HttpPostWithSoapActionToTheEndpoint)
{
    _ns1__RegisterOnline request;
    setCredentials(request);
    ASSERT_EQ(SOAP_OK, proxy.send_RegisterOnline(nullptr, nullptr, &request));
    EXPECT_EQ(0u, transport.sent().find("POST /Halvern.asmx HTTP/1.1\r\n"));
    EXPECT_EQ("http://127.0.0.1:8/Halvern.asmx", transport.connectedTo());
    EXPECT_EQ("text/xml; charset=utf-8", transport.sentHeader("Content-Type"));
    EXPECT_EQ("\"" + std::string(Soap::kServiceNamespace) + "/RegisterOnline\"",
              transport.sentHeader("SOAPAction"));
    std::string envelope = transport.sentBody();
    EXPECT_EQ(std::to_string(envelope.size()), transport.sentHeader("Content-Length"));
    EXPECT_NE(std::string::npos,
              envelope.find("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""));
    EXPECT_NE(std::string::npos,
              envelope.find(" xmlns:ns1=\"" + std::string(Soap::kServiceNamespace) + "\""));

    // An action given by the caller holds for that send only.
    transport.clear();
    ASSERT_EQ(SOAP_OK, proxy.send_RegisterOnline(nullptr, "urn:other", &request));
    EXPECT_EQ("\"urn:other\"", transport.sentHeader("SOAPAction"));

    // Without an endpoint the request goes to the fixed default one, plain http.
    HalvernSoapProxy fresh(SOAP_C_UTFSTRING);
    FakeTransport freshTransport(fresh);
    ASSERT_EQ(SOAP_OK, fresh.send_RegisterOnline(nullptr, nullptr, &request));
    std::string endpoint = freshTransport.connectedTo();
    EXPECT_EQ(0u, endpoint.find("http://")) << endpoint;
    EXPECT_EQ(endpoint.size() - 13, endpoint.find("/Halvern.asmx")) << endpoint;
    EXPECT_STREQ(endpoint.c_str(), fresh.soap_endpoint);
}

// Every operation: both bindings post the very same bytes, with the operation's own action
// and request element.
#define HALVERN_OPERATIONS \
    OP(SendAgentData) OP(GetVirtualizationData) OP(RegisterOnline) OP(RegisterLinuxComputer) \
    OP(SetProcesses) OP(SetComputerDetails) OP(SetTerminalState) OP(SetCPUHistory) \
    OP(SetMemoryHistory) OP(SetPingHistory) OP(GetServerInfo) OP(GetAgentCommunicationData) \
    OP(GetServerInfoForAccount) OP(GetCurrentNotificationsForComputer) OP(GetGroupPolicyXml) \
    OP(GetGroupPolicyBytes) OP(GetGroupPolicyValue) OP(GetGroupPolicyValueForComputer) \
    OP(GetGroupPolicyProfilesAdaptedForComputer) OP(GetGroupPolicyBytesByIdentifier) \
    OP(GetGroupPolicyBytesByGroupName) OP(AddNotification) OP(SendNotification) \
    OP(AddNotificationWithTitle) OP(SetHardDrives) OP(SetFolderContent) OP(SetFileContent) \
    OP(SetFileTail) OP(AcknowledgeCommandRequest) OP(CheckForUpdate) OP(RegisterNetworkInterfaces) \
    OP(RegisterNetworkInterfacesV2) OP(SetAllServices) OP(SetServices) OP(SetLoggedInUsers) \
    OP(SetNetworkStatuses) OP(SetNetworkHistory) OP(SetPortStatuses) OP(ReportError) \
    OP(SetPrinters) OP(SetPrinterDetails) OP(SetComputerStatistics) OP(SetPingResponses) \
    OP(SetPingResponseHistory) OP(SetPingHistories) OP(SetSSLCertificates) OP(SetUrls) \
    OP(SetUrlResponseHistory) OP(SetSNMPAgents) OP(SetSNMPAgentVariables) \
    OP(GetAutomationTaskData) OP(SetAutomationTaskProgress) OP(SetAutomationRunningTasks) \
    OP(SetAutomationAdHocExecutions) OP(GetAutomationAdHocScriptData) \
    OP(SetAutomationAdHocExecutionResult) OP(SetAssets) OP(GetOrganizationalTree) \
    OP(GetAgentGroup) OP(GetCentralManagementVersion) OP(UnregisterSystem) \
    OP(GetServerSupportedFeatures) OP(ChangeAgentGroupId) OP(RequestTwoStepAuthentication) \
    OP(ValidateTwoStepAuthentication) OP(RequestTwoStepAuthentication2) \
    OP(ProcessTwoStepAuthorization) OP(CheckTwoStepAuthorization) OP(GetRegisteredComputers) \
    OP(ValidateAccountWithErrorMessage) OP(SetAdaptedSystemFields) OP(CreateInternalRequest) \
    OP(GetAgentInternalRequestStatus) OP(SetComputerReportStatistics) \
    OP(SetInstallMerrowBackupAgentTaskStatus) OP(SetInstalledApplications)

class SoapBindings : public SoapRequest {
protected:
    // Sends a default request of one operation through both bindings.
    template <class Request>
    void checkOperation(const std::string &name,
                        int (HalvernSoapProxy::*first)(const char *, const char *, Request *),
                        int (HalvernSoapProxy::*second)(const char *, const char *, Request *))
    {
        SCOPED_TRACE(name);
        Request request;
        transport.clear();
        ASSERT_EQ(SOAP_OK, (proxy.*first)(nullptr, nullptr, &request));
        const std::string sentFirst = transport.sent();
        transport.clear();
        ASSERT_EQ(SOAP_OK, (proxy.*second)(nullptr, nullptr, &request));
        EXPECT_EQ(sentFirst, transport.sent());
        EXPECT_EQ("\"" + std::string(Soap::kServiceNamespace) + "/" + name + "\"",
                  transport.sentHeader("SOAPAction"));
        EXPECT_EQ(0u, soapBody(transport.sentBody()).find("<ns1:" + name + ">"));
        ++operations;
    }

    int operations = 0;
};

TEST_F(SoapBindings, BothBindingsSendTheSameBytes)
{
#define OP(name) checkOperation(#name, &HalvernSoapProxy::send_##name, &HalvernSoapProxy::send_##name##_);
    HALVERN_OPERATIONS
#undef OP
    EXPECT_EQ(76, operations);
}

}  // namespace
