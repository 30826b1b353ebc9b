#include "support/fake_transport.h"

#include <algorithm>
#include <cstring>


namespace SoapTest {

namespace {
// Stands for the socket: valid to the runtime, never a descriptor of ours.
constexpr SOAP_SOCKET kFakeSocket = 1 << 20;
}  // namespace

FakeTransport::FakeTransport(struct soap &context)
{
    context.user = this;
    context.fopen = open;
    context.fsend = send;
    context.frecv = receive;
    context.fclose = close;
    context.fclosesocket = closeSocket;
}

void FakeTransport::replyWith(const std::string &xml, int httpStatus)
{
    const char *reason = httpStatus == 200 ? "OK" : "Error";
    reply_ = "HTTP/1.1 " + std::to_string(httpStatus) + " " + reason +
             "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
             std::to_string(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml;
    replied_ = 0;
}

void FakeTransport::replyRaw(const std::string &bytes)
{
    reply_ = bytes;
    replied_ = 0;
}

std::string FakeTransport::sentBody() const
{
    std::size_t end = sent_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : sent_.substr(end + 4);
}

std::string FakeTransport::sentHeader(const std::string &name) const
{
    std::string key = "\r\n" + name + ": ";
    std::size_t at = sent_.find(key);
    if (at == std::string::npos)
        return "<none>";
    at += key.size();
    return sent_.substr(at, sent_.find("\r\n", at) - at);
}

void FakeTransport::clear()
{
    sent_.clear();
    endpoint_.clear();
}

FakeTransport &FakeTransport::of(struct soap *soap)
{
    return *static_cast<FakeTransport *>(soap->user);
}

SOAP_SOCKET FakeTransport::open(struct soap *soap, const char *endpoint, const char *, int)
{
    of(soap).endpoint_ = endpoint;
    return kFakeSocket;
}

int FakeTransport::send(struct soap *soap, const char *data, std::size_t length)
{
    of(soap).sent_.append(data, length);
    return SOAP_OK;
}

std::size_t FakeTransport::receive(struct soap *soap, char *buffer, std::size_t length)
{
    FakeTransport &self = of(soap);
    std::size_t n = std::min(length, self.reply_.size() - self.replied_);
    std::memcpy(buffer, self.reply_.data() + self.replied_, n);
    self.replied_ += n;
    return n;
}

int FakeTransport::close(struct soap *soap)
{
    soap->socket = SOAP_INVALID_SOCKET;
    return SOAP_OK;
}

int FakeTransport::closeSocket(struct soap *, SOAP_SOCKET)
{
    return SOAP_OK;
}

std::string soapBody(const std::string &envelope)
{
    const std::string open = "<SOAP-ENV:Body>", close = "</SOAP-ENV:Body>";
    std::size_t begin = envelope.find(open), end = envelope.rfind(close);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return "<no body>";
    begin += open.size();
    return envelope.substr(begin, end - begin);
}

std::string soap11Envelope(const std::string &body)
{
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
                       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                       " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
                       "<soap:Body>") +
           body + "</soap:Body></soap:Envelope>";
}

}  // namespace SoapTest
