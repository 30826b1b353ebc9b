// The connection to the service kept open between exchanges (HTTP/1.1 keep-alive). One
// process-wide slot holds at most one idle connection with the settings it was made for (the
// endpoint, the HTTP proxy, the CA locations); an exchange with the same settings borrows it and
// gives it back when its reply was read to the end. Only one context holds it at a time: others
// that run meanwhile connect on their own. A kept connection is lent only while it is quiet: the
// service has not closed it and nothing unread came on it (an unasked reply would otherwise be
// read as the answer to the next request); else it is closed and the exchange connects anew,
// offering the connection's TLS session.
//
// The bounds of an exchange stay those of one exchange: the transfer time-out starts afresh with
// every step (service/exchange_bounds.h), gSOAP the reply size count and the reply guard, and a
// connection whose reply was not read to the end is closed, never reused.
#pragma once

#include <chrono>
#include <string>

struct soap;

namespace Core {

// What an exchange carries (service/exchange_bounds.h).
enum class Carries : int;

// A kept connection idle this long is closed instead of reused, so that a request never goes out
// just as the service (or a firewall on the way) drops the connection: well under the 60 s and
// more that many servers and load balancers keep an idle one (one that keeps it for less, as
// little as 5 s, has closed it by then, which the check before lending sees), and above the 15 s
// between registrations, so that the passes share one connection.
inline constexpr std::chrono::seconds kKeptConnectionIdleLimit{30};

// Watches the transport of each exchange on the context: the connections it opens (which it
// marks close-on-exec once connected; before that, the children the daemon starts close them
// at exec themselves) and the first write on a lent connection. It looks up the name that the
// runtime would look up (the service's, or the proxy's), and has the runtime connect to the
// addresses found, the TLS handshake asking for the service's name. On every connection it opens
// (by name, through a proxy, to a numeric address) the certificate is checked against the
// service's host by the standard host-name rule, in place of the runtime's own check, before any
// request byte (service/certificate_host.h). It also bounds each step of an
// exchange (a proxy's CONNECT and its answer, the TLS handshake, the request, the reply) to
// kTransferTimeout on the monotonic clock, so that setting the wall clock neither stretches nor
// cuts it, and ends the exchange, from its connection on, when the stop it watches ends it
// (service/exchange_bounds.h; after a stop's request a connection is closed without waiting for
// the service's close_notify). SOAP_OK, or the registration's error.
int RegisterTransportWatch(struct soap* soap);

// Starts an exchange on the context: from here it watches the exchanges' stop as an exchange that
// carries `carries` does (StopFor). Lends it the connection kept for `key`, unless that one
// has been idle for the limit, the service closed it or it holds unread bytes (it is closed
// then), or another context holds it. True when lent.
bool LendKeptConnection(struct soap& soap, const std::string& key, Carries carries);

// After a failed exchange: true when it ran on a lent connection and not a byte of the request
// was written, so that it may be sent once more on a new connection: the first write failed
// and the transport (send, or SSL_write) counted nothing written. Once any byte went out the
// service may have the whole request, and the exchange fails as on a connection of its own; a
// write that would block and a time-out count as written. When true, the failed connection is
// closed and the next attempt connects anew, with the session of the failed one to offer.
bool ResendOnNewConnection(struct soap& soap);

// The exchange's request went out whole (every byte written to the connection) and its reply was
// being waited for: the service may have it, whatever became of the reply.
bool RequestSent(struct soap& soap);

// Ends an exchange: keeps the context's connection for `key` when the exchange succeeded, the
// service keeps the connection open and its reply was read to the end (closing the connection
// kept before); closes it otherwise.
void KeepConnection(struct soap& soap, const std::string& key, bool succeeded);

}  // namespace Core
