// The process's TLS client context. gSOAP builds a new context, and parses the CA store, for
// every gSOAP context that connects; Connections instead share one, built on first use with
// gSOAP's own settings from the CA bundle and directory (and not the default paths again).
// A Connection with other CA settings, or one through a proxy, keeps building its own.
//
// Every gSOAP context that takes the shared one gives it back before soap_done, which would
// otherwise free it. The last session of an exchange that succeeded is offered again to the
// same host and port (resumption; the server may refuse it).
#pragma once

#include <string>

struct soap;

namespace Core {

struct CaLocations {
    std::string file;
    std::string directory;
    bool operator==(const CaLocations& other) const { return file == other.file && directory == other.directory; }
};

// Routes the context's CA loads through the counter of TlsContextStats.
void CountCaLoads(struct soap& soap);

// Hands the context the shared TLS context when the locations are the shared context's (the
// first caller's), building it on first use, with the previous session to offer. False, and the
// context untouched, when the locations differ or the shared context could not be built.
bool UseSharedTlsContext(struct soap& soap, const CaLocations& locations);

// Takes the shared context back from a context before it is destroyed; keeps its session for
// the next exchange when `succeeded`. Does nothing for a context that builds its own.
void ReleaseSharedTlsContext(struct soap& soap, bool succeeded);

// Keeps the session of the context's open connection to offer next, as ReleaseSharedTlsContext
// does for a closed one, and drops the older one the context was offered. Does nothing for a
// context that builds its own.
void RememberOpenSession(struct soap& soap);

// Before a new connection of a context that shares the TLS context: when the session it would
// offer is missing or spent (a connection that failed marks its own), offers the last one kept.
void OfferKeptSession(struct soap& soap);

struct TlsContextStats {
    unsigned long caLoads = 0;        // CA stores loaded by any counted context, the shared one included
    long sharedHandshakes = 0;        // handshakes started with the shared context
    long sharedResumptions = 0;       // of these, resumed sessions
};
TlsContextStats GetTlsContextStats();

}  // namespace Core
