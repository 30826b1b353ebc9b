// The reply side of the registration exchange: the bytes of the transport (status line,
// headers, SOAP envelope) reach the generated proxy's receive path with the limits every
// service exchange runs with. The request goes nowhere.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/reply_guard.h"
#include "soapHalvernSoapProxy.h"

namespace {

struct Input {
    const char* data;
    std::size_t left;
};

SOAP_SOCKET Open(struct soap* soap, const char*, const char*, int)
{
    soap->socket = 3;  // never used: sends, receives and the close are replaced below
    return soap->socket;
}

int Send(struct soap*, const char*, std::size_t)
{
    return SOAP_OK;
}

std::size_t Receive(struct soap* soap, char* buffer, std::size_t size)
{
    auto* input = static_cast<Input*>(soap->user);
    const std::size_t count = size < input->left ? size : input->left;
    for (std::size_t i = 0; i < count; ++i)
        buffer[i] = input->data[i];
    input->data += count;
    input->left -= count;
    return count;
}

int Close(struct soap* soap)
{
    soap->socket = SOAP_INVALID_SOCKET;
    return SOAP_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input{reinterpret_cast<const char*>(data), size};
    HalvernSoapProxy proxy(SOAP_C_UTFSTRING | SOAP_DOM_TREE);
    Core::ApplyReplyLimits(&proxy);
    proxy.user = &input;
    proxy.fopen = Open;
    proxy.fsend = Send;
    proxy.frecv = Receive;
    proxy.fclose = Close;
    proxy.soap_endpoint = "http://fuzz.invalid/Halvern.asmx";

    std::string user = "operator";
    std::string identifier = "00000000-0000-0000-0000-000000000000";
    ns1__ComputerInformation computer;
    computer.Identifier = &identifier;
    _ns1__RegisterLinuxComputer request;
    request.username = &user;
    request.password = &user;
    request.computer = &computer;
    _ns1__RegisterLinuxComputerResponse response;
    if (proxy.RegisterLinuxComputer(&request, response) == SOAP_OK && response.RegisterLinuxComputerResult) {
        std::size_t seen = 0;
        for (const ns1__Request* command : response.RegisterLinuxComputerResult->Request) {
            if (command && command->Arguments)
                seen += command->Arguments->size();
        }
        (void)seen;
    }
    proxy.destroy();
    return 0;
}
