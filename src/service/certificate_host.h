// The check of the service's certificate against the service's host, made on every connection the
// transport opens to the service (by name on the exchange's own lookup, through a proxy, to a
// numeric address), right after the TLS handshake and before any request byte. It is the standard
// host-name rule (RFC 6125, as OpenSSL's X509_check_host applies it with partial wildcards
// refused), not the SOAP runtime's own check, which matches the certificate's names as patterns
// ('-' any one character, '*' any run of characters, dots included): the runtime is told to skip
// its check, and this one is made instead.
#pragma once

#include <openssl/ssl.h>

#include <optional>

namespace Core {

// Why the certificate does not name the host.
struct CertificateHostMismatch {
    const char* detail;  // the fault's detail, in the runtime's words for a certificate it refuses
    const char* reason;  // what the log says
};

// None when the certificate the server presented on the connection names `host`:
// - a host name matches a DNS name of the certificate's subject alternative names, or, only when
//   it has none, a common name of its subject; letter case aside, a '*' matches exactly one label
//   and only as the whole left-most label with at least two labels after it ("*.vexholm.test",
//   never "*", "*.test", "s*.vexholm.test" or "*vexholm.test"); '-' is a character like any
//   other; a name that holds a NUL never matches;
// - a numeric host (IPv4 or IPv6) matches only an IP address entry of the subject alternative
//   names with the same bytes; never a DNS name or a common name.
std::optional<CertificateHostMismatch> CertificateHostFault(SSL* ssl, const char* host);

}  // namespace Core
