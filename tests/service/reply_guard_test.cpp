// The attribute count of each start tag, however the reply is cut, and the announced length of
// a reply, with the limits every service exchange runs with.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "service/reply_guard.h"
#include "soap/service_namespace.h"
#include "soapHalvernSoapProxy.h"
#include "support/fake_transport.h"

namespace {

// True when the guard accepts the text, fed whole and in pieces of 1 to 5 bytes (all must agree).
bool Accepted(const std::string& text, std::size_t bound)
{
    Core::AttributeGuard whole(bound);
    const bool result = whole.Feed(text.data(), text.size());
    for (std::size_t piece = 1; piece <= 5; ++piece) {
        Core::AttributeGuard guard(bound);
        bool cut = true;
        for (std::size_t at = 0; at < text.size(); at += piece)
            cut = guard.Feed(text.data() + at, std::min(piece, text.size() - at));
        EXPECT_EQ(cut, result) << "pieces of " << piece << ": " << text;
    }
    return result;
}

TEST(AttributeGuard, CountsTheAttributesOfEachStartTag)
{
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"<a x='1' y=\"2\"/>", true},
        {"<a x='1' y='2' z='3'/>", false},
        {"<a x='1' y='2'><b p='1' q='2'/></a>", true},  // counted per element
        {"<a xmlns:p='u' xmlns:q='v' x='1'/>", false},  // declarations count too
        {"<a x='a=b=c' y=\"==\"/>", true},               // quoted '=' is text
        {"<a x='>' y='1'/>", true},                      // quoted '>' ends nothing
        {"<a x = '1' y\t=\t'2'>", true},
        {"</a x= y= z=>", true},                         // end tags carry none
        {"<?xml version='1.0' encoding='utf-8' standalone='yes'?>", true},
        {"<!DOCTYPE a b=c d=e f=g>", true},
        {"text = = = = with no tag", true},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n<a x='1'/>", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.accepted, Accepted(c.text, 2)) << c.text;
}

TEST(AttributeGuard, RefusalHoldsUntilReset)
{
    std::string element = "<e";
    for (std::size_t i = 0; i <= Core::kMaxAttributesPerElement; ++i)
        element += " a" + std::to_string(i) + "=''";
    Core::AttributeGuard guard;
    EXPECT_FALSE(guard.Feed(element.data(), element.size()));
    EXPECT_FALSE(guard.Feed("<b/>", 4));
    EXPECT_TRUE(guard.Refused());
    guard.Reset();
    EXPECT_TRUE(guard.Feed("<b c='1'/>", 10));
}

// A length the runtime would size a buffer from fails the exchange before any is made, under any
// spelling of the name the runtime takes for it; the failed status (as from a service in
// trouble) makes no difference.
TEST(ReplyLimits, ContentLengthIsPlainDigitsWithinTheBound)
{
    const std::string body = SoapTest::soap11Envelope(std::string("<ns1:RegisterOnlineResponse xmlns:ns1=\"") +
                                                      Soap::kServiceNamespace + "\"/>");
    const std::string exact = std::to_string(body.size());
    const struct {
        const char* status;
        std::string length;
        bool accepted;
    } cases[] = {
        {"200 OK", exact, true},
        {"200 OK", exact + " \t", true},
        {"200 OK", "-99", false},
        {"501 Not Implemented", "-99", false},
        {"500 Internal Server Error", "18446744073709551615", false},
        {"200 OK", "99999999999999999999999", false},
        {"200 OK", "16777217", false},  // a byte over the bound: refused before reading
        {"200 OK", "12abc", false},
        {"200 OK", "+" + exact, false},
        {"200 OK", "", false},
    };
    for (const char* name : {"Content-Length", "content-length", "Content+Length"}) {
        for (const auto& c : cases) {
            const std::string header = std::string(name) + ": " + c.length + " (" + c.status + ")";
            HalvernSoapProxy proxy(SOAP_C_UTFSTRING | SOAP_DOM_TREE);
            Core::ApplyReplyLimits(&proxy);
            SoapTest::FakeTransport transport(proxy);
            proxy.soap_endpoint = "http://127.0.0.1:8/Halvern.asmx";
            transport.replyRaw(std::string("HTTP/1.1 ") + c.status + "\r\nContent-Type: text/xml; charset=utf-8\r\n" +
                               name + ": " + c.length + "\r\nConnection: close\r\n\r\n" + body);
            _ns1__RegisterOnline request;
            _ns1__RegisterOnlineResponse response;
            const int result = proxy.RegisterOnline(&request, response);
            std::ostringstream fault;
            proxy.soap_stream_fault(fault);
            if (c.accepted) {
                EXPECT_EQ(SOAP_OK, result) << header << ": " << fault.str();
            } else {
                EXPECT_NE(SOAP_OK, result) << header;
                EXPECT_NE(fault.str().find("Content-Length is malformed or too large"), std::string::npos)
                    << header << ": " << fault.str();
            }
            proxy.destroy();
        }
    }
}

// Replies are read as the plain trees the service sends: ids and references are text, so two
// elements that claim one id, or a reference to nothing, cost the runtime's id table nothing.
TEST(ReplyLimits, IdsAndReferencesAreNotResolved)
{
    const std::string ns = std::string(" xmlns:ns1=\"") + Soap::kServiceNamespace + "\"";
    const std::string bodies[] = {
        "<ns1:RegisterOnlineResponse" + ns + "/><ns1:RegisterOnline" + ns + " id=\"a\"/><ns1:RegisterLinuxComputer" +
            ns + " id=\"a\"/>",
        "<ns1:RegisterOnlineResponse" + ns + " href=\"#nowhere\"/>",
    };
    for (const std::string& body : bodies) {
        HalvernSoapProxy proxy(SOAP_C_UTFSTRING | SOAP_DOM_TREE);
        Core::ApplyReplyLimits(&proxy);
        SoapTest::FakeTransport transport(proxy);
        proxy.soap_endpoint = "http://127.0.0.1:8/Halvern.asmx";
        transport.replyWith(SoapTest::soap11Envelope(body));
        _ns1__RegisterOnline request;
        _ns1__RegisterOnlineResponse response;
        std::ostringstream fault;
        EXPECT_EQ(SOAP_OK, proxy.RegisterOnline(&request, response)) << body;
        proxy.soap_stream_fault(fault);
        EXPECT_EQ("", fault.str()) << body;
        proxy.destroy();
    }
}

}  // namespace
