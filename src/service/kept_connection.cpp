#include "service/kept_connection.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "service/reply_guard.h"
#include "service/tls_context.h"
#include "stdsoap2.h"

namespace Core {

namespace {

using Clock = std::chrono::steady_clock;

const char kTransportWatchId[] = "vexholm-transport-watch";

// The waits below are given to the runtime as microseconds in an int.
static_assert(kTransferTimeout > 0 && kTransferTimeout < 2000);

enum class Direction { None, Sending, Receiving };

// What the transport did during one exchange.
struct TransportWatch {
    bool lent = false;  // it started on a kept connection
    bool opened = false;  // it opened a connection of its own
    bool wrote = false;  // it wrote on the lent connection, or may have
    bool unsent = false;  // the first write on the lent connection failed with nothing written
    // The message under way (the request, the reply, or a proxy's CONNECT and its answer): the
    // way it goes and the end of its kTransferTimeout.
    Direction direction = Direction::None;
    Clock::time_point deadline;
    SOAP_SOCKET (*fopen)(struct soap*, const char*, const char*, int) = nullptr;
    int (*fsend)(struct soap*, const char*, std::size_t) = nullptr;
    std::size_t (*frecv)(struct soap*, char*, std::size_t) = nullptr;

    void Start(bool lentConnection)
    {
        lent = lentConnection;
        opened = false;
        wrote = false;
        unsent = false;
        direction = Direction::None;
    }

    // The deadline of the message that a send or receive belongs to: the first send or receive
    // of an exchange, and each turn from sending to receiving or back, starts a message.
    Clock::time_point MessageDeadline(Direction way)
    {
        if (direction != way) {
            direction = way;
            deadline = Clock::now() + std::chrono::seconds(kTransferTimeout);
        }
        return deadline;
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

// A time-out of the runtime (seconds when above 0, microseconds when below, none at 0) no
// longer than `left`.
int NoLongerThan(int timeout, Clock::duration left)
{
    using std::chrono::microseconds;
    const microseconds leftMicroseconds = std::max(std::chrono::ceil<microseconds>(left), microseconds(1));
    const microseconds given =
        timeout > 0 ? microseconds(std::chrono::seconds(timeout)) : microseconds(-static_cast<long long>(timeout));
    if (timeout != 0 && given <= leftMicroseconds)
        return timeout;
    return -static_cast<int>(leftMicroseconds.count());
}

// One send or receive of the runtime within its message's deadline on the monotonic clock. The
// runtime's own checks stay: each wait for the socket ends within its send or receive time-out,
// cut to what is left of the message's time. Its whole-message time-out, which it measures with
// time() so that a step of the wall clock stretches or cuts it, is off during the call. Over TLS
// each read and write of the connection within the call checks the deadline again and cuts the
// next wait to what is left, so that records that come a byte at a time hold the call no longer.
class CallBounds {
public:
    CallBounds(struct soap& soap, Clock::time_point deadline)
        : soap_(soap),
          deadline_(deadline),
          sendTimeout_(soap.send_timeout),
          receiveTimeout_(soap.recv_timeout),
          transferTimeout_(soap.transfer_timeout)
    {
        soap.transfer_timeout = 0;
        if (!Cut() || !soap.ssl)
            return;
        BIO* const bios[] = {SSL_get_rbio(soap.ssl), SSL_get_wbio(soap.ssl)};
        for (BIO* bio : bios) {
            if (!bio || (watched_[0].bio == bio))
                continue;
            Watched& watched = watched_[watched_[0].bio ? 1 : 0];
            watched.bio = bio;
            watched.callback = BIO_get_callback_ex(bio);
            watched.argument = BIO_get_callback_arg(bio);
            BIO_set_callback_ex(bio, OnOperation);
            BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
        }
    }
    ~CallBounds()
    {
        for (const Watched& watched : watched_) {
            if (!watched.bio)
                continue;
            BIO_set_callback_ex(watched.bio, watched.callback);
            BIO_set_callback_arg(watched.bio, watched.argument);
        }
        soap_.send_timeout = sendTimeout_;
        soap_.recv_timeout = receiveTimeout_;
        soap_.transfer_timeout = transferTimeout_;
    }
    CallBounds(const CallBounds&) = delete;
    CallBounds& operator=(const CallBounds&) = delete;

    bool Expired() const { return expired_; }

private:
    struct Watched {
        BIO* bio = nullptr;
        BIO_callback_fn_ex callback = nullptr;
        char* argument = nullptr;
    };

    // Cuts the waits to what is left of the message's time; false once nothing is.
    bool Cut()
    {
        const Clock::duration left = deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) {
            expired_ = true;
            return false;
        }
        soap_.send_timeout = NoLongerThan(sendTimeout_, left);
        soap_.recv_timeout = NoLongerThan(receiveTimeout_, left);
        return true;
    }

    // Before each read and write of the connection: past the deadline it fails, as a broken
    // connection does (nothing to retry).
    static long OnOperation(BIO* bio, int operation, const char*, std::size_t, int, long, int result, std::size_t*)
    {
        if (operation != BIO_CB_READ && operation != BIO_CB_WRITE)
            return result;
        auto* bounds = reinterpret_cast<CallBounds*>(BIO_get_callback_arg(bio));
        if (!bounds || bounds->Cut())
            return result;
        BIO_clear_retry_flags(bio);
        errno = ETIMEDOUT;
        return -1;
    }

    struct soap& soap_;
    Clock::time_point deadline_;
    int sendTimeout_;
    int receiveTimeout_;
    int transferTimeout_;
    bool expired_ = false;
    Watched watched_[2];
};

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

SOAP_SOCKET WatchedOpen(struct soap* soap, const char* endpoint, const char* host, int port)
{
    TransportWatch* watch = LookupWatch(soap);
    if (!watch)
        return SOAP_INVALID_SOCKET;
    watch->opened = true;
    OfferKeptSession(*soap);
    const SOAP_SOCKET socket = watch->fopen(soap, endpoint, host, port);
    if (soap_valid_socket(socket))
        fcntl(socket, F_SETFD, FD_CLOEXEC);
    return socket;
}

int WatchedSend(struct soap* soap, const char* data, std::size_t size)
{
    TransportWatch* watch = LookupWatch(soap);
    if (!watch)
        return SOAP_PLUGIN_ERROR;
    CallBounds bounds(*soap, watch->MessageDeadline(Direction::Sending));
    if (bounds.Expired())
        return SOAP_EOF;
    if (watch->lent && !watch->opened && !watch->wrote && size > 0 && soap_valid_socket(soap->socket)) {
        watch->wrote = true;
        const long written = FirstWrite(*soap, data, size);
        if (written < 0) {
            watch->unsent = true;
            return SOAP_EOF;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        if (size == 0)
            return SOAP_OK;
    }
    return watch->fsend(soap, data, size);
}

std::size_t WatchedReceive(struct soap* soap, char* data, std::size_t size)
{
    TransportWatch* watch = LookupWatch(soap);
    if (!watch)
        return 0;
    CallBounds bounds(*soap, watch->MessageDeadline(Direction::Receiving));
    if (bounds.Expired())
        return 0;
    return watch->frecv(soap, data, size);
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
    soap->fopen = WatchedOpen;
    soap->fsend = WatchedSend;
    soap->frecv = WatchedReceive;
    return SOAP_OK;
}

}  // namespace

int RegisterTransportWatch(struct soap* soap)
{
    return soap_register_plugin_arg(soap, InstallWatch, nullptr);
}

bool LendKeptConnection(struct soap& soap, const std::string& key)
{
    TransportWatch* watch = LookupWatch(&soap);
    if (!watch)
        return false;
    watch->Start(false);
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
