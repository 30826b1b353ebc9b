// The TLS certificate check of a server: does the handshake work, is the certificate's
// identity verified (chain and host name), and how many days until it expires.
#pragma once

#include <openssl/asn1.h>

#include <chrono>
#include <cstdint>
#include <string>

struct SslCertificateCheck {
    std::string host;
    int daysUntilExpiry = 0;        // negative when expired; 0 when no certificate was read
    std::int64_t expiresAt = 0;     // notAfter in seconds since the epoch (UTC); 0 when unknown
    const char* status = nullptr;   // "Valid" once the handshake succeeded
    const char* warning = nullptr;  // "Identity not verified"
    const char* error = nullptr;    // set instead of status
};

struct SslCheckLimits {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds handshake{10000};
};

// Connects to host:port (port as decimal text) within the limits and checks the certificate
// against the computer's CA directory; the host name (or IP literal) must match it.
SslCertificateCheck check_ssl_certificate(const char* host, const char* port, const SslCheckLimits& limits = {});
// The first of the usual CA directories that exists; null when none does.
const char* find_ca_certificates_dir();
// OpenSSL's name of a verification result with "ERR_" for its prefix; "ERR_UNKNOWN" otherwise.
const char* x509_verify_error_name(int code);
// Whole days from now until the expiry (the remaining seconds dropped), negative after it.
int days_until_expiry(std::int64_t expiresAt, std::int64_t now);
// Seconds since the epoch (UTC) of an ASN.1 UTCTime or GeneralizedTime; 0 when unreadable.
std::int64_t asn1_time_to_time(const ASN1_TIME* time);
// The same from the time's text and kind (V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME).
std::int64_t asn1_text_to_time(const char* text, std::size_t length, int type);
// "Wed Dec 31 23:59:59 2049" for seconds since the epoch (UTC), whatever time_t's width.
std::string utc_time_text(std::int64_t seconds);
