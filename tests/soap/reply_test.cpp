// Replies as the proxy reads them: absent, nil and repeated members, lists, the DOM catch-all,
// derived types by xsi:type, unknown commands, faults and the envelope versions.

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soap/service_namespace.h"
#include "soapH.h"
#include "soapHalvernSoapProxy.h"
#include "support/fake_transport.h"

namespace {

using SoapTest::FakeTransport;
using SoapTest::soap11Envelope;

// An element of the service namespace, declared on the element itself.
std::string ns1Element(const std::string &name, const std::string &content)
{
    return "<ns1:" + name + " xmlns:ns1=\"" + Soap::kServiceNamespace + "\">" + content + "</ns1:" +
           name + ">";
}

class SoapReply : public ::testing::Test {
protected:
    SoapReply()
    {
        proxy.soap_endpoint = "http://127.0.0.1:8/Halvern.asmx";
        proxy.fignore = [](struct soap *, const char *) { return SOAP_OK; };  // skip what we don't know
    }

    // The proxy mode of the service client: UTF-8 strings, DOM content kept as a tree.
    HalvernSoapProxy proxy{SOAP_C_UTFSTRING | SOAP_DOM_TREE};
    FakeTransport transport{proxy};
};

std::string text(const std::string *s)
{
    return s ? *s : "<null>";
}

TEST_F(SoapReply, RegistrationCommandsIncludingOnesThisAgentDoesNotKnow)
{
    transport.replyWith(soap11Envelope(ns1Element(
        "RegisterOnlineResponse",
        "<ns1:RegisterOnlineResult>"
        "<ns1:Request><ns1:MobileDeviceIdentifier>term-1</ns1:MobileDeviceIdentifier>"
        "<ns1:Command>GET_COMPUTER_DETAILS</ns1:Command><ns1:Arguments>first</ns1:Arguments>"
        "<ns1:Arguments>second</ns1:Arguments><ns1:Extra>skipped</ns1:Extra></ns1:Request>"
        "<ns1:Request xsi:nil=\"true\"/>"
        "<ns1:Request><ns1:Command>REBOOT_INTO_THE_FUTURE</ns1:Command><ns1:Arguments>x</ns1:Arguments></ns1:Request>"
        "<ns1:Request><ns1:Arguments>y</ns1:Arguments><ns1:Command> 338 </ns1:Command></ns1:Request>"
        "<ns1:Request><ns1:Command>get_services</ns1:Command></ns1:Request>"
        "<ns1:Request><ns1:Command>363</ns1:Command></ns1:Request>"
        "<ns1:Request><ns1:Command>CHANGE_DEVICE_NAME</ns1:Command></ns1:Request>"
        "</ns1:RegisterOnlineResult>")));
    _ns1__RegisterOnline request;
    _ns1__RegisterOnlineResponse response;
    ASSERT_EQ(SOAP_OK, proxy.RegisterOnline(&request, response));
    ASSERT_NE(nullptr, response.RegisterOnlineResult);
    const std::vector<ns1__Request *> &requests = response.RegisterOnlineResult->Request;
    ASSERT_EQ(7u, requests.size());

    const ns1__Request &details = *requests[0];
    EXPECT_EQ(nullptr, details.ComputerIdentifier);  // absent
    EXPECT_EQ("term-1", text(details.MobileDeviceIdentifier));
    EXPECT_EQ(ns1__Command__GET_USCORECOMPUTER_USCOREDETAILS, details.Command);
    EXPECT_EQ("first", text(details.Arguments));  // a member takes its first element only
    ASSERT_NE(nullptr, details.name);             // the second lands in the DOM catch-all
    EXPECT_STREQ("ns1:Arguments", details.name);
    EXPECT_STREQ("second", details.text);

    EXPECT_EQ(nullptr, requests[1]);  // xsi:nil item

    // A command name this agent does not know is kept as UNKNOWN, with its arguments, and the
    // commands after it still arrive; so are numbers outside the table and other letter cases.
    EXPECT_EQ(ns1__Command__UNKNOWN, requests[2]->Command);
    EXPECT_EQ("x", text(requests[2]->Arguments));
    EXPECT_EQ(ns1__Command__INSTALL_USCOREMERROW_USCOREBACKUP_USCOREAGENT, requests[3]->Command);
    EXPECT_EQ("y", text(requests[3]->Arguments));  // any order
    EXPECT_EQ(ns1__Command__UNKNOWN, requests[4]->Command);
    EXPECT_EQ(ns1__Command__UNKNOWN, requests[5]->Command);
    EXPECT_EQ(ns1__Command__CHANGE_USCOREDEVICE_USCORENAME, requests[6]->Command);

    // Written again, the captured element follows the members.
    struct soap *out = soap_new1(SOAP_C_UTFSTRING);
    std::ostringstream written;
    out->os = &written;
    ASSERT_EQ(SOAP_OK, soap_write_ns1__Request(out, &details));
    const std::string xml = written.str();
    std::size_t member = xml.find("<ns1:Arguments>first</ns1:Arguments><ns1:Arguments");
    EXPECT_NE(std::string::npos, member) << xml;
    const std::string tail = ">second</ns1:Arguments></ns1:Request>";
    EXPECT_EQ(xml.size() - tail.size(), xml.find(tail, member)) << xml;
    soap_destroy(out);
    soap_end(out);
    soap_free(out);
}

TEST_F(SoapReply, EmptyCommandStillFailsTheReply)
{
    transport.replyWith(soap11Envelope(ns1Element(
        "RegisterOnlineResponse",
        "<ns1:RegisterOnlineResult><ns1:Request><ns1:Command></ns1:Command></ns1:Request>"
        "</ns1:RegisterOnlineResult>")));
    _ns1__RegisterOnline request;
    _ns1__RegisterOnlineResponse response;
    EXPECT_NE(SOAP_OK, proxy.RegisterOnline(&request, response));
}

TEST_F(SoapReply, MissingResultIsNoError)
{
    transport.replyWith(soap11Envelope(ns1Element("RegisterOnlineResponse", "")));
    _ns1__RegisterOnline request;
    _ns1__RegisterOnlineResponse response;
    EXPECT_EQ(SOAP_OK, proxy.RegisterOnline(&request, response));
    EXPECT_EQ(nullptr, response.RegisterOnlineResult);

    transport.replyWith(soap11Envelope(ns1Element("SendNotificationResponse", "")));
    _ns1__SendNotification notification;
    _ns1__SendNotificationResponse sent;
    sent.SendNotificationResult = true;
    EXPECT_EQ(SOAP_OK, proxy.SendNotification(&notification, sent));
    EXPECT_FALSE(sent.SendNotificationResult);  // reset to its default before reading
}

TEST_F(SoapReply, NotificationsWithNilAbsentAndListMembers)
{
    transport.replyWith(soap11Envelope(ns1Element(
        "GetCurrentNotificationsForComputerResponse",
        "<ns1:GetCurrentNotificationsForComputerResult>"
        "<ns1:Notification><ns1:Id>11</ns1:Id><ns1:Identifier>k1</ns1:Identifier>"
        "<ns1:Priority>NORMAL</ns1:Priority><ns1:DateTime>2024-04-18T10:00:00+02:00</ns1:DateTime>"
        "<ns1:NotificationMessages><ns1:NotificationMessage><ns1:MessageType>Message</ns1:MessageType>"
        "<ns1:NotificationTemplate>SSLExpires</ns1:NotificationTemplate><ns1:Parameters>"
        "<ns1:string>host</ns1:string><ns1:string></ns1:string><ns1:string>3 &lt; 4</ns1:string>"
        "</ns1:Parameters></ns1:NotificationMessage></ns1:NotificationMessages>"
        "<ns1:ReadOn xsi:nil=\"true\"/></ns1:Notification>"
        "<ns1:Notification><ns1:Id>12</ns1:Id><ns1:Priority>ELAVATED</ns1:Priority>"
        "<ns1:Active>true</ns1:Active><ns1:ReadOn>2024-04-18T08:00:00Z</ns1:ReadOn></ns1:Notification>"
        "</ns1:GetCurrentNotificationsForComputerResult>")));
    _ns1__GetCurrentNotificationsForComputer request;
    _ns1__GetCurrentNotificationsForComputerResponse response;
    ASSERT_EQ(SOAP_OK, proxy.GetCurrentNotificationsForComputer(&request, response));
    ASSERT_NE(nullptr, response.GetCurrentNotificationsForComputerResult);
    const auto &notifications = response.GetCurrentNotificationsForComputerResult->Notification;
    ASSERT_EQ(2u, notifications.size());

    const ns1__Notification &first = *notifications[0];
    EXPECT_EQ(11, first.Id);
    EXPECT_EQ("k1", text(first.Identifier));
    EXPECT_EQ(nullptr, first.Message);
    EXPECT_EQ(ns1__NotificationPriority__NORMAL, first.Priority);
    EXPECT_EQ(1713427200, first.DateTime);
    EXPECT_FALSE(first.Active);
    EXPECT_EQ(nullptr, first.ReadOn);  // nil
    ASSERT_NE(nullptr, first.NotificationMessages);
    ASSERT_EQ(1u, first.NotificationMessages->NotificationMessage.size());
    const ns1__NotificationMessage &line = *first.NotificationMessages->NotificationMessage[0];
    EXPECT_EQ(ns1__MessageType__Message, line.MessageType);
    EXPECT_EQ(ns1__NotificationTemplate__SSLExpires, line.NotificationTemplate);
    ASSERT_NE(nullptr, line.Parameters);
    EXPECT_EQ((std::vector<std::string>{"host", "", "3 < 4"}), line.Parameters->string);

    const ns1__Notification &second = *notifications[1];
    EXPECT_EQ(ns1__NotificationPriority__ELAVATED, second.Priority);
    EXPECT_TRUE(second.Active);
    ASSERT_NE(nullptr, second.ReadOn);
    EXPECT_EQ(1713427200, *second.ReadOn);
    EXPECT_EQ(nullptr, second.NotificationMessages);
}

TEST_F(SoapReply, DerivedScriptChosenByXsiType)
{
    transport.replyWith(soap11Envelope(ns1Element(
        "GetAutomationTaskDataResponse",
        "<ns1:GetAutomationTaskDataResult><ns1:Id>9</ns1:Id><ns1:Name>task</ns1:Name><ns1:Scripts>"
        "<ns1:AutomationScriptData><ns1:UUID>u1</ns1:UUID><ns1:Contents><ns1:Text>echo 1</ns1:Text>"
        "<ns1:State>None Enabled</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
        "</ns1:AutomationScriptData>"
        "<ns1:AutomationScriptData xsi:type=\"ns1:AutomationAdHocScriptData\"><ns1:UUID>u2</ns1:UUID>"
        "<ns1:Sequence>2</ns1:Sequence><ns1:AccountId>5</ns1:AccountId>"
        "<ns1:MaximumOutputInBytes>4096</ns1:MaximumOutputInBytes></ns1:AutomationScriptData>"
        "</ns1:Scripts><ns1:MaximumOutputInBytes>1024</ns1:MaximumOutputInBytes>"
        "</ns1:GetAutomationTaskDataResult>")));
    _ns1__GetAutomationTaskData request;
    _ns1__GetAutomationTaskDataResponse response;
    ASSERT_EQ(SOAP_OK, proxy.GetAutomationTaskData(&request, response));
    const ns1__AutomationTaskData *task = response.GetAutomationTaskDataResult;
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(9, task->Id);  // inherited member
    EXPECT_EQ(1024, task->MaximumOutputInBytes);
    ASSERT_NE(nullptr, task->Scripts);
    const auto &scripts = task->Scripts->AutomationScriptData;
    ASSERT_EQ(2u, scripts.size());

    EXPECT_EQ(SOAP_TYPE_ns1__AutomationScriptData, scripts[0]->soap_type());
    ASSERT_NE(nullptr, scripts[0]->Contents);
    EXPECT_EQ("echo 1", text(scripts[0]->Contents->Text));
    EXPECT_EQ(ns1__AutomationScriptItemState__None | ns1__AutomationScriptItemState__Enabled,
              scripts[0]->Contents->State);

    auto *adHoc = dynamic_cast<ns1__AutomationAdHocScriptData *>(scripts[1]);
    ASSERT_NE(nullptr, adHoc);
    EXPECT_EQ("u2", text(adHoc->UUID));
    EXPECT_EQ(2, adHoc->Sequence);
    EXPECT_EQ(5, adHoc->AccountId);
    EXPECT_EQ(4096, adHoc->MaximumOutputInBytes);
}

TEST_F(SoapReply, BytesAndTheSecondBinding)
{
    transport.replyWith(soap11Envelope(ns1Element(
        "GetGroupPolicyBytesByGroupNameResponse",
        "<ns1:GetGroupPolicyBytesByGroupNameResult><ns1:SerialNumber>42</ns1:SerialNumber>"
        "<ns1:PolicyProtoBytes>AQID</ns1:PolicyProtoBytes>"
        "<ns1:ForcePolicyClean>true</ns1:ForcePolicyClean></ns1:GetGroupPolicyBytesByGroupNameResult>")));
    _ns1__GetGroupPolicyBytesByGroupName request;
    _ns1__GetGroupPolicyBytesByGroupNameResponse response;
    ASSERT_EQ(SOAP_OK, proxy.GetGroupPolicyBytesByGroupName(&request, response));
    const ns1__GroupPolicyAgentResponse *policy = response.GetGroupPolicyBytesByGroupNameResult;
    ASSERT_NE(nullptr, policy);
    EXPECT_EQ("42", text(policy->SerialNumber));
    ASSERT_NE(nullptr, policy->PolicyProtoBytes);
    ASSERT_EQ(3, policy->PolicyProtoBytes->__size);
    EXPECT_EQ(0, std::memcmp("\x01\x02\x03", policy->PolicyProtoBytes->__ptr, 3));
    EXPECT_TRUE(policy->ForcePolicyClean);

    transport.replyWith(soap11Envelope(ns1Element(
        "GetServerSupportedFeaturesResponse",
        "<ns1:GetServerSupportedFeaturesResult>1,0,1</ns1:GetServerSupportedFeaturesResult>")));
    _ns1__GetServerSupportedFeatures features;
    _ns1__GetServerSupportedFeaturesResponse supported;
    ASSERT_EQ(SOAP_OK, proxy.GetServerSupportedFeatures_(&features, supported));
    EXPECT_EQ("1,0,1", text(supported.GetServerSupportedFeaturesResult));
}

// ns1:Value of a variable output is read as raw XML and never written; that of a variable
// definition is written back as it was read.
TEST(SoapLiteral, VariableValues)
{
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING);
    std::istringstream in(ns1Element(
        "AutomationScriptVariableOutput",
        "<ns1:Value><b>x &amp; y</b></ns1:Value><ns1:Id>7</ns1:Id><ns1:DataType>Number</ns1:DataType>"));
    soap->is = &in;
    ns1__AutomationScriptVariableOutput output;
    ASSERT_EQ(SOAP_OK, soap_read_ns1__AutomationScriptVariableOutput(soap, &output));
    ASSERT_NE(nullptr, output.Value);
    EXPECT_STREQ("<b>x &amp; y</b>", output.Value);
    EXPECT_EQ(7, output.Id);
    std::ostringstream written;
    soap->os = &written;
    ASSERT_EQ(SOAP_OK, soap_write_ns1__AutomationScriptVariableOutput(soap, &output));
    EXPECT_EQ(std::string::npos, written.str().find("Value")) << written.str();
    EXPECT_NE(std::string::npos, written.str().find("<ns1:DataType>Number</ns1:DataType>"));

    std::istringstream nil(ns1Element(
        "AutomationScriptVariableOutput",
        "<ns1:Value xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>"));
    soap->is = &nil;
    ns1__AutomationScriptVariableOutput empty;
    ASSERT_EQ(SOAP_OK, soap_read_ns1__AutomationScriptVariableOutput(soap, &empty));
    EXPECT_EQ(nullptr, empty.Value);

    std::istringstream definitionXml(ns1Element("AutomationScriptVariableDefinition",
                                                "<ns1:Value><i>v</i></ns1:Value>"));
    soap->is = &definitionXml;
    ns1__AutomationScriptVariableDefinition definition;
    ASSERT_EQ(SOAP_OK, soap_read_ns1__AutomationScriptVariableDefinition(soap, &definition));
    std::ostringstream again;
    soap->os = &again;
    ASSERT_EQ(SOAP_OK, soap_write_ns1__AutomationScriptVariableDefinition(soap, &definition));
    EXPECT_NE(std::string::npos, again.str().find("<ns1:Value><i>v</i></ns1:Value>")) << again.str();

    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

TEST_F(SoapReply, Soap12EnvelopeIsRefused)
{
    transport.replyWith(
        "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<env:Body>" +
        ns1Element("RegisterOnlineResponse",
                   "<ns1:RegisterOnlineResult><ns1:Request><ns1:Command>GET_SERVICES</ns1:Command>"
                   "</ns1:Request></ns1:RegisterOnlineResult>") +
        "</env:Body></env:Envelope>");
    _ns1__RegisterOnline request;
    _ns1__RegisterOnlineResponse response;
    EXPECT_NE(SOAP_OK, proxy.RegisterOnline(&request, response));
    EXPECT_EQ(nullptr, response.RegisterOnlineResult);
}

TEST_F(SoapReply, FaultsGiveTheirStatusAndText)
{
    struct Case {
        const char *prefix, *code;
        int status;  // 0: any failure
    };
    // gSOAP 2.8.124 tells the server and client codes apart only under the prefix SOAP-ENV;
    // under another prefix (".NET writes soap:") the call fails with SOAP_FAULT and the same text.
    for (const Case &c : {Case{"SOAP-ENV", "Server", SOAP_SVR_FAULT}, Case{"SOAP-ENV", "Client", SOAP_CLI_FAULT},
                          Case{"soap", "Server", 0}}) {
        SCOPED_TRACE(std::string(c.prefix) + ":" + c.code);
        const std::string p = c.prefix;
        transport.replyWith("<?xml version=\"1.0\" encoding=\"utf-8\"?><" + p + ":Envelope xmlns:" + p +
                                "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + p + ":Body><" + p +
                                ":Fault><faultcode>" + p + ":" + c.code +
                                "</faultcode><faultstring>Invalid credentials</faultstring></" + p +
                                ":Fault></" + p + ":Body></" + p + ":Envelope>",
                            500);
        _ns1__RegisterOnline request;
        _ns1__RegisterOnlineResponse response;
        int status = proxy.RegisterOnline(&request, response);
        if (c.status)
            EXPECT_EQ(c.status, status);
        else
            EXPECT_NE(SOAP_OK, status);
        EXPECT_EQ(nullptr, response.RegisterOnlineResult);
        std::ostringstream report;
        proxy.soap_stream_fault(report);
        EXPECT_NE(std::string::npos, report.str().find("\"Invalid credentials\"")) << report.str();
        proxy.destroy();
    }
}

// An element with an id and xsi:type="xsd:anyType" sends the runtime's element reader and DOM
// reader after each other without end in the default mode; in the service client's DOM tree mode
// it is read as plain content, whether the DOM catch-all takes it or it follows the response.
TEST_F(SoapReply, AnyTypeWithIdReadWithoutEndlessRecursion)
{
    const std::string anyType = " xsi:type=\"xsd:anyType\"";
    transport.replyWith(soap11Envelope(
        ns1Element("RegisterOnlineResponse",
                   "<ns1:RegisterOnlineResult><ns1:Request><ns1:Extra id=\"e1\"" + anyType +
                       ">x</ns1:Extra><ns1:Command>GET_SERVICES</ns1:Command></ns1:Request>"
                       "</ns1:RegisterOnlineResult>") +
        "<ns1:Orphan xmlns:ns1=\"" + Soap::kServiceNamespace + "\" id=\"o1\"" + anyType +
        "><ns1:Inner id=\"o2\"" + anyType + "/></ns1:Orphan>"));
    _ns1__RegisterOnline request;
    _ns1__RegisterOnlineResponse response;
    ASSERT_EQ(SOAP_OK, proxy.RegisterOnline(&request, response));
    ASSERT_NE(nullptr, response.RegisterOnlineResult);
    ASSERT_EQ(1u, response.RegisterOnlineResult->Request.size());
    const ns1__Request &command = *response.RegisterOnlineResult->Request[0];
    EXPECT_EQ(ns1__Command__GET_USCORESERVICES, command.Command);
    EXPECT_STREQ("ns1:Extra", command.name);
}

}  // namespace
