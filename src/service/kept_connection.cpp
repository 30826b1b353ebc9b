#include "service/kept_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/stop_token.h"
#include "service/certificate_host.h"
#include "service/connect_wakes.h"
#include "service/exchange_bounds.h"
#include "service/reply_guard.h"
#include "service/tls_context.h"
#include "stdsoap2.h"

namespace Core {

namespace {

using Clock = std::chrono::steady_clock;

const char kTransportWatchId[] = "vexholm-transport-watch";

enum class Direction { None, Sending, Receiving, Handshaking };

// What the transport did during one exchange.
struct TransportWatch {
    bool lent = false;  // it started on a kept connection
    bool opened = false;  // it opened a connection of its own
    bool wrote = false;  // it wrote on the lent connection, or may have
    bool unsent = false;  // the first write on the lent connection failed with nothing written
    bool opening = false;  // the runtime's open runs (a proxy's CONNECT is sent and read in it)
    bool requestSent = false;  // the request went out whole: the reply was being waited for
    // The stop that ends the exchange, as its kind watches it.
    ExchangeStop stop;
    // The step under way (a proxy's CONNECT or its answer, the TLS handshake, the request, the
    // reply): what it does and the end of its kTransferTimeout.
    Direction direction = Direction::None;
    Clock::time_point deadline;
    SOAP_SOCKET (*fopen)(struct soap*, const char*, const char*, int) = nullptr;
    int (*fsend)(struct soap*, const char*, std::size_t) = nullptr;
    std::size_t (*frecv)(struct soap*, char*, std::size_t) = nullptr;
    int (*fshutdownsocket)(struct soap*, SOAP_SOCKET, int) = nullptr;

    void Start(bool lentConnection)
    {
        lent = lentConnection;
        opened = false;
        wrote = false;
        unsent = false;
        opening = false;
        requestSent = false;
        direction = Direction::None;
    }

    // The bounds of the step that a send, a receive or a handshake belongs to: the first send or
    // receive of an exchange, a handshake, and each turn from one of them to another start a step.
    StepBounds Step(Direction way)
    {
        if (direction != way) {
            direction = way;
            deadline = Clock::now() + std::chrono::seconds(kTransferTimeout);
        }
        return {deadline, stop};
    }
};

TransportWatch* LookupWatch(struct soap* soap)
{
    return static_cast<TransportWatch*>(soap_lookup_plugin(soap, kTransportWatchId));
}

// The connection that the slot holds, with what gSOAP compares before it reuses one.
struct Kept {
    SOAP_SOCKET socket = SOAP_INVALID_SOCKET;
    SSL* ssl = nullptr;
    std::string key;
    std::string host;
    int port = 0;
    Clock::time_point since;
};

struct Slot {
    std::mutex mutex;
    Kept kept;
};

Slot& TheSlot()
{
    // Never destroyed: a kept connection ends with the process.
    static Slot* slot = new Slot;
    return *slot;
}

// Closes a connection that no context holds any more.
void Close(Kept& kept)
{
    if (kept.ssl) {
        SSL_shutdown(kept.ssl);  // the socket does not block: the alert goes if it can
        ERR_clear_error();
        SSL_free(kept.ssl);
        kept.ssl = nullptr;
    }
    if (soap_valid_socket(kept.socket)) {
        ::close(kept.socket);
        kept.socket = SOAP_INVALID_SOCKET;
    }
}

// Closes the context's connection and keeps the exchange's status.
void CloseConnection(struct soap& soap)
{
    const int error = soap.error;
    soap.keep_alive = 0;
    soap_closesock(&soap);
    soap.error = error;
}

// Runs `action` on the socket without blocking (gSOAP's TLS sockets do not block anyway), and
// puts its mode back.
template <typename Action> auto WithoutBlocking(SOAP_SOCKET socket, Action action)
{
    const int flags = fcntl(socket, F_GETFL);
    const bool blocking = flags >= 0 && !(flags & O_NONBLOCK);
    if (blocking)
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    const auto result = action();
    if (blocking)
        fcntl(socket, F_SETFL, flags);
    return result;
}

// The kept connection may carry a new request: the service has not closed it and nothing unread
// came on it. Over TLS, records that bring no application data (a session ticket of TLS 1.3)
// are read and taken; application data, an alert, the end of the stream or an error is not.
bool Quiet(const Kept& kept)
{
    if (kept.ssl && SSL_has_pending(kept.ssl))
        return false;
    char byte;
    const ssize_t peeked = ::recv(kept.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    if (peeked == 0 || !kept.ssl)
        return false;
    return WithoutBlocking(kept.socket, [&] {
        ERR_clear_error();
        const int got = SSL_peek(kept.ssl, &byte, 1);
        const bool drained = got <= 0 && SSL_get_error(kept.ssl, got) == SSL_ERROR_WANT_READ;
        ERR_clear_error();
        return drained && !SSL_has_pending(kept.ssl);
    });
}

// The first write of a request on a lent connection, done here so that what the transport
// counts is known: the bytes it took (0 when it would block: gSOAP's writer retries the same
// bytes, as TLS needs), or -1 when the connection failed and it took none.
long FirstWrite(struct soap& soap, const char* data, std::size_t size)
{
    if (soap.ssl) {
        return WithoutBlocking(soap.socket, [&]() -> long {
            ERR_clear_error();
            const int written = SSL_write(soap.ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            if (written > 0)
                return written;
            const int error = SSL_get_error(soap.ssl, written);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return 0;
            soap.errnum = errno;
            return -1;
        });
    }
    const ssize_t written = ::send(soap.socket, data, size, soap.socket_flags | MSG_DONTWAIT);
    if (written >= 0)
        return written;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    soap.errnum = errno;
    return -1;
}

// The reply was read to its end, and nothing but blanks (which the next read skips) came after it.
bool ReplyReadToEnd(const struct soap& soap)
{
    if (soap.part != SOAP_END)
        return false;
    for (std::size_t i = soap.bufidx; i < soap.buflen && i < sizeof soap.buf; ++i) {
        const char c = soap.buf[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    }
    return true;
}

// One try of the runtime's open, connecting to `target` as given. With a `serverName`, the TLS
// handshake asks for that name.
SOAP_SOCKET TryOpen(struct soap* soap, TransportWatch& watch, const char* endpoint, const char* target, int port,
                    const char* serverName)
{
    SOAP_SOCKET socket = SOAP_INVALID_SOCKET;
    // Within a result's grace, connecting ends by its end too.
    const int connectTimeout = soap->connect_timeout;
    soap->connect_timeout = TimeoutWithinStop(connectTimeout, watch.stop);
    {
        const auto begin = [&watch] { return watch.Step(Direction::Handshaking); };
        HandshakeBounds handshake(*soap, begin, serverName);
        ConnectWake wake(*soap, watch.stop);
        if (wake.Open()) {
            watch.opening = true;
            socket = watch.fopen(soap, endpoint, target, port);
            watch.opening = false;
        } else if (!watch.stop.Over()) {
            soap_set_receiver_error(soap, "Could not connect", "No thread could watch the connect", SOAP_TCP_ERROR);
        }
    }
    soap->connect_timeout = connectTimeout;
    return socket;
}

// Opens the connection to `host` on one of its addresses: the runtime connects to the address, and
// all else it does by the host (the server name of the TLS handshake, the session it offers) is
// done by the host's name, as when it connects by name.
SOAP_SOCKET OpenAtAddress(struct soap* soap, TransportWatch& watch, const char* endpoint, const char* host, int port,
                          const std::string& address)
{
    // The session kept for the host is offered at its address.
    const bool aliasSession =
        soap->session && std::strcmp(soap->session_host, host) == 0 && address.size() < sizeof soap->session_host;
    if (aliasSession)
        std::memcpy(soap->session_host, address.c_str(), address.size() + 1);
    const SOAP_SOCKET socket = TryOpen(soap, watch, endpoint, address.c_str(), port, host);
    if (aliasSession)
        std::memcpy(soap->session_host, host, std::strlen(host) + 1);
    return socket;
}

// Opens the connection as `open` does, with the runtime's own check of the certificate against the
// host left out (it matches names as patterns), and checks the certificate against the service's
// host by the standard rule once the handshake is done (service/certificate_host.h). A connection
// whose certificate does not name the host is closed before any request byte, and fails as the
// runtime fails one whose certificate it refuses: a TLS error, logged with the host and the reason.
template <typename Open> SOAP_SOCKET OpenCheckingHost(struct soap* soap, const char* host, Open open)
{
    const bool checkHost =
        (soap->ssl_flags & SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION) && !(soap->ssl_flags & SOAP_SSL_SKIP_HOST_CHECK);
    if (checkHost)
        soap->ssl_flags |= SOAP_SSL_SKIP_HOST_CHECK;
    const SOAP_SOCKET socket = open();
    if (checkHost)
        soap->ssl_flags &= ~SOAP_SSL_SKIP_HOST_CHECK;
    if (!soap_valid_socket(socket) || !checkHost || !soap->ssl || !(soap->imode & SOAP_ENC_SSL))
        return socket;
    const std::optional<CertificateHostMismatch> mismatch = CertificateHostFault(soap->ssl, host);
    if (!mismatch)
        return socket;
    syslog(LOG_ERR, "Refusing the service's TLS certificate for %s: %s", host, mismatch->reason);
    // As the runtime fails the connect.
    soap_set_sender_error(soap, "SSL/TLS error", mismatch->detail, SOAP_SSL_ERROR);
    soap->imode &= ~SOAP_ENC_SSL;
    soap->omode &= ~SOAP_ENC_SSL;
    soap->fclosesocket(soap, socket);
    return soap->socket = SOAP_INVALID_SOCKET;
}

// The runtime's open looks up the name it is given, which no stop can end: it is given an address
// that the exchange's own lookup found, and tries each in turn as it would try the addresses it
// found itself. Through a proxy, it is the proxy's name and address.
SOAP_SOCKET WatchedOpen(struct soap* soap, const char* endpoint, const char* host, int port)
{
    TransportWatch* watch = LookupWatch(soap);
    if (!watch)
        return SOAP_INVALID_SOCKET;
    watch->opened = true;
    const auto stopped = [watch] { return watch->stop.Over(); };
    if (stopped()) {
        NoteStop(*soap, SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    const char* const proxyHost = soap->proxy_host;
    const std::optional<FoundAddresses> found =
        AwaitNameLookup(proxyHost ? proxyHost : host, proxyHost ? soap->proxy_port : port, watch->stop);
    if (!found) {
        NoteStop(*soap, SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    if (found->addresses.empty()) {
        // As the runtime reports a name it cannot look up.
        soap_set_receiver_error(soap, gai_strerror(found->error), "getaddrinfo failed in tcp_connect()",
                                SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    OfferKeptSession(*soap);
    SOAP_SOCKET socket = SOAP_INVALID_SOCKET;
    for (const std::string& address : found->addresses) {
        if (stopped())
            break;
        watch->direction = Direction::None;
        socket = OpenCheckingHost(soap, host, [&] {
            if (proxyHost) {
                soap->proxy_host = address.c_str();
                const SOAP_SOCKET opened = TryOpen(soap, *watch, endpoint, host, port, nullptr);
                soap->proxy_host = proxyHost;
                return opened;
            }
            if (address == host)
                return TryOpen(soap, *watch, endpoint, host, port, nullptr);
            return OpenAtAddress(soap, *watch, endpoint, host, port, address);
        });
        // The next address only after a failed connect: once a step began on the connection (a
        // proxy's CONNECT, the TLS handshake), the open failed for good.
        if (soap_valid_socket(socket) || watch->direction != Direction::None)
            break;
    }
    if (soap_valid_socket(socket))
        fcntl(socket, F_SETFD, FD_CLOEXEC);
    else if (stopped())
        NoteStop(*soap, soap->error ? soap->error : SOAP_TCP_ERROR);
    return socket;
}

int WatchedSend(struct soap* soap, const char* data, std::size_t size)
{
    TransportWatch* watch = LookupWatch(soap);
    if (!watch)
        return SOAP_PLUGIN_ERROR;
    CallBounds bounds(*soap, watch->Step(Direction::Sending), CallBounds::Way::Send);
    if (!bounds.Open() || !bounds.AwaitPlainSocket())
        return bounds.Failed(SOAP_EOF);
    if (watch->lent && !watch->opened && !watch->wrote && size > 0 && soap_valid_socket(soap->socket)) {
        watch->wrote = true;
        // It does not wait: a write that would block counts as written, and the runtime waits.
        bounds.WaitForSocket(false);
        const long written = FirstWrite(*soap, data, size);
        bounds.WaitForSocket(true);
        if (written < 0) {
            // A stop ends the exchange: nothing is sent again.
            watch->unsent = !bounds.Stopped();
            return bounds.Failed(SOAP_EOF);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        if (size == 0)
            return SOAP_OK;
    }
    const int status = watch->fsend(soap, data, size);
    return status == SOAP_OK ? status : bounds.Failed(status);
}

std::size_t WatchedReceive(struct soap* soap, char* data, std::size_t size)
{
    TransportWatch* watch = LookupWatch(soap);
    if (!watch)
        return 0;
    // The runtime reads the reply once it wrote the whole request.
    if (!watch->opening && watch->direction == Direction::Sending)
        watch->requestSent = true;
    CallBounds bounds(*soap, watch->Step(Direction::Receiving), CallBounds::Way::Receive);
    if (!bounds.Open() || !bounds.AwaitPlainSocket())
        return bounds.Failed(0);
    const std::size_t received = watch->frecv(soap, data, size);
    return received > 0 ? received : bounds.Failed(received);
}

// Closing a TLS connection, the runtime shuts its sending side and waits up to 5 s for the
// service's close_notify. After a stop it shuts both sides: the wait ends at once.
int WatchedShutdown(struct soap* soap, SOAP_SOCKET socket, int how)
{
    TransportWatch* watch = LookupWatch(soap);
    if (!watch)
        return SOAP_PLUGIN_ERROR;
    if (watch->stop.token && watch->stop.token->Requested())
        how = SOAP_SHUT_RDWR;
    return watch->fshutdownsocket(soap, socket, how);
}

void DeleteWatch(struct soap*, struct soap_plugin* plugin)
{
    delete static_cast<TransportWatch*>(plugin->data);
}

int InstallWatch(struct soap* soap, struct soap_plugin* plugin, void*)
{
    auto* watch = new (std::nothrow) TransportWatch;
    if (!watch)
        return SOAP_EOM;
    plugin->id = kTransportWatchId;
    plugin->data = watch;
    plugin->fcopy = nullptr;
    plugin->fdelete = DeleteWatch;
    watch->fopen = soap->fopen;
    watch->fsend = soap->fsend;
    watch->frecv = soap->frecv;
    watch->fshutdownsocket = soap->fshutdownsocket;
    soap->fopen = WatchedOpen;
    soap->fsend = WatchedSend;
    soap->frecv = WatchedReceive;
    soap->fshutdownsocket = WatchedShutdown;
    return SOAP_OK;
}

}  // namespace

int RegisterTransportWatch(struct soap* soap)
{
    return soap_register_plugin_arg(soap, InstallWatch, nullptr);
}

bool LendKeptConnection(struct soap& soap, const std::string& key, Carries carries)
{
    TransportWatch* watch = LookupWatch(&soap);
    if (!watch)
        return false;
    watch->Start(false);
    watch->stop = StopFor(carries);
    if (soap_valid_socket(soap.socket) || soap.ssl)
        return false;
    Kept kept;
    {
        Slot& slot = TheSlot();
        std::lock_guard lock(slot.mutex);
        if (!soap_valid_socket(slot.kept.socket) || slot.kept.key != key ||
            slot.kept.host.size() >= sizeof soap.host)
            return false;
        kept = std::move(slot.kept);
        slot.kept = Kept{};
    }
    if (Clock::now() - kept.since >= kKeptConnectionIdleLimit || !Quiet(kept)) {
        Close(kept);
        return false;
    }
    soap.socket = kept.socket;
    soap.ssl = kept.ssl;
    std::memcpy(soap.host, kept.host.c_str(), kept.host.size() + 1);
    soap.port = kept.port;
    soap.keep_alive = -1;
    if (kept.ssl) {
        soap.imode |= SOAP_ENC_SSL;
        soap.omode |= SOAP_ENC_SSL;
    }
    watch->Start(true);
    return true;
}

bool RequestSent(struct soap& soap)
{
    const TransportWatch* watch = LookupWatch(&soap);
    return watch && watch->requestSent;
}

bool ResendOnNewConnection(struct soap& soap)
{
    TransportWatch* watch = LookupWatch(&soap);
    if (!watch || !watch->lent || watch->opened || !watch->unsent)
        return false;
    CloseConnection(soap);
    ERR_clear_error();
    watch->Start(false);
    return true;
}

void KeepConnection(struct soap& soap, const std::string& key, bool succeeded)
{
    if (!soap_valid_socket(soap.socket))
        return;
    if (!succeeded || !soap.keep_alive || !ReplyReadToEnd(soap)) {
        CloseConnection(soap);
        return;
    }
    RememberOpenSession(soap);
    Kept kept;
    kept.socket = soap.socket;
    kept.ssl = soap.ssl;
    kept.key = key;
    kept.host = soap.host;
    kept.port = soap.port;
    kept.since = Clock::now();
    if (kept.ssl)
        SSL_set_mode(kept.ssl, SSL_MODE_RELEASE_BUFFERS);  // its buffers go while it waits
    soap.socket = SOAP_INVALID_SOCKET;
    soap.ssl = nullptr;
    soap.keep_alive = 0;
    soap.imode &= ~SOAP_ENC_SSL;
    soap.omode &= ~SOAP_ENC_SSL;

    Kept replaced;
    {
        Slot& slot = TheSlot();
        std::lock_guard lock(slot.mutex);
        replaced = std::move(slot.kept);
        slot.kept = std::move(kept);
    }
    Close(replaced);
}

}  // namespace Core
