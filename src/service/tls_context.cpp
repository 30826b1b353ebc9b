#include "service/tls_context.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "service/exchange_bounds.h"
#include "stdsoap2.h"

namespace Core {

namespace {

using AuthFunction = int (*)(struct soap*);

std::atomic<unsigned long> caLoads{0};
std::atomic<AuthFunction> gsoapAuth{nullptr};

// gSOAP's own context builder, counted. Its contexts refuse a renegotiation that the server
// starts (nothing in the protocol needs one), and their handshakes run within the exchange's bounds.
int CountedAuth(struct soap* soap)
{
    caLoads.fetch_add(1, std::memory_order_relaxed);
    const int status = gsoapAuth.load()(soap);
    if (status == SOAP_OK && soap->ctx) {
        SSL_CTX_set_options(soap->ctx, SSL_OP_NO_RENEGOTIATION);
        WatchHandshakes(soap->ctx);
    }
    return status;
}

struct SharedContext {
    std::once_flag built;
    std::atomic<SSL_CTX*> context{nullptr};  // never freed: it lives as long as the process
    CaLocations locations;

    std::mutex sessionMutex;
    SSL_SESSION* session = nullptr;  // one reference held here
    std::string sessionHost;
    int sessionPort = 0;
};

SharedContext& Shared()
{
    static SharedContext shared;
    return shared;
}

// Builds the context through a gSOAP context of its own, with the caller's TLS flags: exactly
// what gSOAP would build on the caller's first connect, minus the default CA paths.
SSL_CTX* Build(const struct soap& caller, const CaLocations& locations)
{
    struct soap* builder = soap_new();
    if (!builder)
        return nullptr;
    builder->ssl_flags = caller.ssl_flags;
    builder->fsslverify = caller.fsslverify;
    if (!locations.file.empty())
        builder->cafile = locations.file.c_str();
    if (!locations.directory.empty())
        builder->capath = locations.directory.c_str();
    // Without a bundle or directory the default paths are the only trust there is.
    if (builder->cafile || builder->capath)
        builder->ssl_flags |= SOAP_SSL_NO_DEFAULT_CA_PATH;
    CountCaLoads(*builder);
    SSL_CTX* context = nullptr;
    if (builder->fsslauth(builder) == SOAP_OK)
        context = builder->ctx;
    // The builder's teardown must not free what it built.
    builder->ctx = nullptr;
    builder->cafile = nullptr;
    builder->capath = nullptr;
    soap_free(builder);
    return context;
}

}  // namespace

void CountCaLoads(struct soap& soap)
{
    AuthFunction expected = nullptr;
    gsoapAuth.compare_exchange_strong(expected, soap.fsslauth);
    if (soap.fsslauth == gsoapAuth.load())
        soap.fsslauth = CountedAuth;
}

bool UseSharedTlsContext(struct soap& soap, const CaLocations& locations)
{
    SharedContext& shared = Shared();
    std::call_once(shared.built, [&] {
        shared.locations = locations;
        shared.context = Build(soap, locations);
    });
    SSL_CTX* const context = shared.context.load();
    if (!context || !(locations == shared.locations) || soap.ctx)
        return false;
    soap.ctx = context;

    std::lock_guard lock(shared.sessionMutex);
    if (shared.session && !soap.session && shared.sessionHost.size() < sizeof(soap.session_host) &&
        SSL_SESSION_up_ref(shared.session) == 1) {
        // gSOAP offers it only when the connection goes to this host and port, and frees it.
        soap.session = shared.session;
        std::memcpy(soap.session_host, shared.sessionHost.c_str(), shared.sessionHost.size() + 1);
        soap.session_port = shared.sessionPort;
    }
    return true;
}

namespace {

// Takes over one reference to the session as the one to offer next.
void KeepSession(SSL_SESSION* session, const char* host, int port)
{
    SharedContext& shared = Shared();
    std::lock_guard lock(shared.sessionMutex);
    if (shared.session)
        SSL_SESSION_free(shared.session);
    shared.session = session;
    shared.sessionHost = host;
    shared.sessionPort = port;
}

}  // namespace

void ReleaseSharedTlsContext(struct soap& soap, bool succeeded)
{
    SharedContext& shared = Shared();
    if (!soap.ctx || soap.ctx != shared.context.load())
        return;
    soap.ctx = nullptr;
    // gSOAP keeps the session of a closed connection, with its host and port.
    if (!succeeded || !soap.session || !SSL_SESSION_is_resumable(soap.session) || !soap.session_host[0])
        return;
    if (SSL_SESSION_up_ref(soap.session) != 1)
        return;
    KeepSession(soap.session, soap.session_host, soap.session_port);
}

void RememberOpenSession(struct soap& soap)
{
    if (!soap.ssl || !soap.ctx || soap.ctx != Shared().context.load() || !soap.host[0])
        return;
    // The context's own offer is older: it must not replace this one when the context ends.
    if (soap.session) {
        SSL_SESSION_free(soap.session);
        soap.session = nullptr;
    }
    // A copy: an error on the connection later marks its own session as spent.
    const SSL_SESSION* open = SSL_get0_session(soap.ssl);
    if (!open || !SSL_SESSION_is_resumable(open))
        return;
    if (SSL_SESSION* copy = SSL_SESSION_dup(open))
        KeepSession(copy, soap.host, soap.port);
}

void OfferKeptSession(struct soap& soap)
{
    SharedContext& shared = Shared();
    if (!soap.ctx || soap.ctx != shared.context.load())
        return;
    if (soap.session && SSL_SESSION_is_resumable(soap.session))
        return;
    std::lock_guard lock(shared.sessionMutex);
    if (!shared.session || shared.sessionHost.size() >= sizeof(soap.session_host) ||
        SSL_SESSION_up_ref(shared.session) != 1)
        return;
    if (soap.session)
        SSL_SESSION_free(soap.session);
    soap.session = shared.session;
    std::memcpy(soap.session_host, shared.sessionHost.c_str(), shared.sessionHost.size() + 1);
    soap.session_port = shared.sessionPort;
}

TlsContextStats GetTlsContextStats()
{
    TlsContextStats stats;
    stats.caLoads = caLoads.load();
    if (SSL_CTX* context = Shared().context.load()) {
        stats.sharedHandshakes = SSL_CTX_sess_connect(context);
        stats.sharedResumptions = SSL_CTX_sess_hits(context);
    }
    return stats;
}

}  // namespace Core
