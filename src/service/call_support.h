// Shared by the operation methods of Connection: its generated client proxy and the exchange
// that runs a call on it. Only the service's own files include this header.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "service/connection.h"
#include "service/exchange_bounds.h"
#include "soapHalvernSoapProxy.h"

struct Connection::Client {
    explicit Client(soap_mode mode) : proxy(mode) { }
    HalvernSoapProxy proxy;
};

template <typename Call> int Connection::exchange(Core::Carries carries, const std::string& what, Call&& call)
{
    lastError.clear();
    int status = SOAP_OK;
    if (carries == Core::Carries::Result)
        enterUnderWay(what);
    if (prepareExchange(carries)) {
        status = call();
        if (status != SOAP_OK && resendOnNewConnection())
            status = call();
    } else {
        status = client->proxy.error;
    }
    finishExchange(carries, what, status);
    return status;
}

template <typename Call> int Connection::deliver(const std::string& what, Call&& call)
{
    return exchange(Core::Carries::Result, what, std::forward<Call>(call));
}

template <typename Call> int Connection::fetch(const std::string& what, Call&& call)
{
    return exchange(Core::Carries::Nothing, what, std::forward<Call>(call));
}

namespace Core {

// A request points at the caller's text for the length of one call. The generated
// serializers only read what a request points at, so the text is never changed.
inline std::string* Borrow(const std::string& text)
{
    return const_cast<std::string*>(&text);
}

// Wire records made from plain ones for one call, in their order: fill(record, plain) points
// the record into the plain one. The storage holds the records until the call returned.
template <typename Record, typename List, typename Fill>
std::vector<Record*> WireRecords(std::vector<Record>& storage, List& plain, Fill fill)
{
    storage.resize(plain.size());
    std::vector<Record*> pointers;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        fill(storage[i], plain[i]);
        pointers.push_back(&storage[i]);
    }
    return pointers;
}

}  // namespace Core
