#include "service/certificate_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace Core {

namespace {

constexpr char kHostMismatchDetail[] = "SSL/TLS certificate host name mismatch in tcp_connect()";

// An address as the numeric forms the connection takes it in (what X509_check_ip_asc reads).
bool IsNumericHost(const char* host)
{
    in_addr four;
    in6_addr six;
    return inet_pton(AF_INET, host, &four) == 1 || inet_pton(AF_INET6, host, &six) == 1;
}

// The subject alternative names hold a DNS name: then the common names do not count.
bool HasDnsName(X509* peer)
{
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return false;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* const name = sk_GENERAL_NAME_value(names, i);
        found = name && name->type == GEN_DNS;
    }
    GENERAL_NAMES_free(names);
    return found;
}

std::optional<CertificateHostMismatch> Mismatch(X509* peer, const char* host)
{
    if (IsNumericHost(host)) {
        const int matched = X509_check_ip_asc(peer, host, 0);
        if (matched == 1)
            return std::nullopt;
        return CertificateHostMismatch{kHostMismatchDetail,
                                       matched == 0
                                           ? "no IP address entry of the certificate's alternative names is the address"
                                           : "the certificate's addresses could not be compared with the address"};
    }
    const int matched = X509_check_host(peer, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    if (matched == 1)
        return std::nullopt;
    if (matched != 0)
        return CertificateHostMismatch{kHostMismatchDetail,
                                       "the certificate's names could not be compared with the host"};
    return CertificateHostMismatch{kHostMismatchDetail,
                                   HasDnsName(peer)
                                       ? "no DNS name of the certificate's alternative names matches the host"
                                       : "the certificate has no DNS name and no common name that matches the host"};
}

}  // namespace

std::optional<CertificateHostMismatch> CertificateHostFault(SSL* ssl, const char* host)
{
    X509* const peer = SSL_get1_peer_certificate(ssl);
    if (!peer)
        return CertificateHostMismatch{"No SSL/TLS certificate was presented by the peer in tcp_connect()",
                                       "the service presented no certificate"};
    const std::optional<CertificateHostMismatch> mismatch = Mismatch(peer, host);
    X509_free(peer);
    return mismatch;
}

}  // namespace Core
