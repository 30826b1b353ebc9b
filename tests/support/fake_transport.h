// Runs a gSOAP context's exchanges in memory: records the bytes it sends and answers each
// request with a canned HTTP reply. No socket is opened.
#pragma once

#include <string>

#include "stdsoap2.h"

namespace SoapTest {

class FakeTransport {
public:
    explicit FakeTransport(struct soap &context);
    FakeTransport(const FakeTransport &) = delete;
    FakeTransport &operator=(const FakeTransport &) = delete;

    // The next reply: an HTTP 200 response carrying the given XML.
    void replyWith(const std::string &xml, int httpStatus = 200);
    // The next reply: exactly these bytes, status line and headers included.
    void replyRaw(const std::string &bytes);

    const std::string &sent() const { return sent_; }
    std::string sentBody() const;               // the HTTP body of what was sent
    std::string sentHeader(const std::string &name) const;
    const std::string &connectedTo() const { return endpoint_; }
    void clear();

private:
    static SOAP_SOCKET open(struct soap *soap, const char *endpoint, const char *host, int port);
    static int send(struct soap *soap, const char *data, std::size_t length);
    static std::size_t receive(struct soap *soap, char *buffer, std::size_t length);
    static int close(struct soap *soap);
    static int closeSocket(struct soap *soap, SOAP_SOCKET socket);
    static FakeTransport &of(struct soap *soap);

    std::string sent_;
    std::string reply_;
    std::size_t replied_ = 0;
    std::string endpoint_;
};

// The content of the SOAP Body in an envelope, or "<no body>".
std::string soapBody(const std::string &envelope);

// The envelope of a SOAP 1.1 reply whose Body holds the given XML.
std::string soap11Envelope(const std::string &body);

}  // namespace SoapTest
