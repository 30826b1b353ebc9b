#include "service/certificate_host.h"

#include <openssl/asn1.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "stdsoap2.h"

namespace Core {

namespace {

bool AlternativeNameMatches(X509* peer, const char* host)
{
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return false;
    STACK_OF(CONF_VALUE)* values = i2v_GENERAL_NAMES(nullptr, names, nullptr);
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    if (!values)
        return false;
    bool matches = false;
    for (int i = 0; i < sk_CONF_VALUE_num(values) && !matches; ++i) {
        const CONF_VALUE* value = sk_CONF_VALUE_value(values, i);
        matches = value && value->name && value->value &&
            (std::strcmp(value->name, "DNS") == 0 || std::strcmp(value->name, "IP Address") == 0) &&
            soap_tag_cmp(host, value->value) == 0;
    }
    sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
    return matches;
}

bool CommonNameMatches(const ASN1_STRING* name, const char* host)
{
    const char* const data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name));
    if (data && soap_tag_cmp(host, data) == 0)
        return true;
    unsigned char* text = nullptr;
    if (ASN1_STRING_to_UTF8(&text, name) < 0 || !text)
        return false;
    const char* const pattern = reinterpret_cast<const char*>(text);
    bool matches = soap_tag_cmp(host, pattern) == 0;
    if (!matches && pattern[0] == '*') {
        const char* const rest = std::strchr(host, '.');
        matches = rest && soap_tag_cmp(rest, pattern + 1) == 0;
    }
    OPENSSL_free(text);
    return matches;
}

bool SubjectMatches(X509* peer, const char* host)
{
    const X509_NAME* const subject = X509_get_subject_name(peer);
    if (!subject)
        return false;
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i != -1;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        const ASN1_STRING* const name = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        if (name && CommonNameMatches(name, host))
            return true;
    }
    return false;
}

}  // namespace

const char* CertificateHostFault(SSL* ssl, const char* host)
{
    X509* const peer = SSL_get1_peer_certificate(ssl);
    if (!peer)
        return "No SSL/TLS certificate was presented by the peer in tcp_connect()";
    const bool matches = AlternativeNameMatches(peer, host) || SubjectMatches(peer, host);
    X509_free(peer);
    return matches ? nullptr : "SSL/TLS certificate host name mismatch in tcp_connect()";
}

}  // namespace Core
