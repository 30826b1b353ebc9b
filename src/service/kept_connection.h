// The connection to the service kept open between exchanges (HTTP/1.1 keep-alive). One
// process-wide slot holds at most one idle connection with the settings it was made for (the
// endpoint, the HTTP proxy, the CA locations); an exchange with the same settings borrows it and
// gives it back when its reply was read to the end. Only one context holds it at a time: others
// that run meanwhile connect on their own. gSOAP checks a borrowed connection before it sends
// and connects anew (offering the connection's TLS session) when the service has closed it.
//
// The bounds of an exchange stay those of one exchange: gSOAP starts the transfer time-out, the
// reply size count and the reply guard afresh with every message, and a connection whose reply
// was not read to the end is closed, never reused.
#pragma once

#include <chrono>
#include <string>

struct soap;

namespace Core {

// A kept connection idle this long is closed instead of reused: the service, or a firewall on
// the way, may have dropped it without telling.
inline constexpr std::chrono::seconds kKeptConnectionIdleLimit{100};

// Watches the transport of each exchange on the context: the connections it opens (which it
// marks close-on-exec once connected; before that, the children the daemon starts close them
// at exec themselves), a failed send, and the reply bytes that came. SOAP_OK, or the
// registration's error.
int RegisterTransportWatch(struct soap* soap);

// Starts an exchange on the context: lends it the connection kept for `key`, unless that one
// has been idle for the limit (it is closed then) or another context holds it. True when lent.
bool LendKeptConnection(struct soap& soap, const std::string& key);

// After a failed exchange: true when it ran on a lent connection and the service cannot have
// taken the request, so that it may be sent once more on a new connection: sending failed, or
// the service closed the connection (or reset it) before a byte of reply came. A time-out is no
// such case: the service may still be working on the request. When true, the failed connection
// is closed and the next attempt connects anew, with the session of the failed one to offer.
bool ResendOnNewConnection(struct soap& soap);

// Ends an exchange: keeps the context's connection for `key` when the exchange succeeded, the
// service keeps the connection open and its reply was read to the end (closing the connection
// kept before); closes it otherwise.
void KeepConnection(struct soap& soap, const std::string& key, bool succeeded);

}  // namespace Core
