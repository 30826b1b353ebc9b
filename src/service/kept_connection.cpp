#include "service/kept_connection.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "service/tls_context.h"
#include "stdsoap2.h"

namespace Core {

namespace {

using Clock = std::chrono::steady_clock;

const char kTransportWatchId[] = "vexholm-transport-watch";

// What the transport did during one exchange.
struct TransportWatch {
    bool lent = false;        // it started on a kept connection
    bool opened = false;      // it opened a connection of its own
    bool sendFailed = false;
    bool peerClosed = false;  // a read found the connection closed or reset
    std::size_t received = 0;
    SOAP_SOCKET (*fopen)(struct soap*, const char*, const char*, int) = nullptr;
    int (*fsend)(struct soap*, const char*, std::size_t) = nullptr;
    std::size_t (*frecv)(struct soap*, char*, std::size_t) = nullptr;

    void Start(bool lentConnection)
    {
        lent = lentConnection;
        opened = false;
        sendFailed = false;
        peerClosed = false;
        received = 0;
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
    const int status = watch->fsend(soap, data, size);
    if (status != SOAP_OK)
        watch->sendFailed = true;
    return status;
}

std::size_t WatchedReceive(struct soap* soap, char* data, std::size_t size)
{
    TransportWatch* watch = LookupWatch(soap);
    if (!watch)
        return 0;
    const std::size_t got = watch->frecv(soap, data, size);
    watch->received += got;
    if (got == 0 && soap_valid_socket(soap->socket)) {
        // Closed (or reset) by the peer, or only a time-out: the socket tells.
        char byte;
        const ssize_t peeked = ::recv(soap->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)))
            watch->peerClosed = true;
    }
    return got;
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
    if (Clock::now() - kept.since >= kKeptConnectionIdleLimit) {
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
    if (!watch || !watch->lent || watch->opened)
        return false;
    if (!watch->sendFailed && (watch->received != 0 || !watch->peerClosed))
        return false;
    CloseConnection(soap);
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
