// The service's certificate names the service's host by the standard host-name rule, whichever
// way the connection opens: by name on the exchange's own lookup, through the proxy, to a numeric
// address, and through the proxy to a numeric address. Each certificate is signed by the CA the
// agent trusts; one that does not name the host ends the connection after the handshake with the
// TLS error, logged once with the host and the reason, and not a byte of the request reaches the
// server.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <syslog.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_service/tiny_proxy.h"
#include "service/connection.h"
#include "support/exchange_support.h"
#include "support/log_capture.h"
#include "tls_server.h"

namespace ServiceTest {
namespace {

using namespace std::string_literals;

constexpr char kAddressHost[] = "127.0.0.1";
constexpr char kHostFault[] = "SOAP 1.1 fault SOAP-ENV:Client[no subcode]\n\"SSL/TLS error\"\n"
                              "Detail: SSL/TLS certificate host name mismatch in tcp_connect()\n";
constexpr char kRefusalLine[] = "Refusing the service's TLS certificate for ";

struct HostCase {
    const char* name;
    std::string commonName;  // empty: none
    std::vector<std::string> alternativeNames;  // "DNS:<name>" (any bytes) or "IP:<address>"
    bool nameAccepted;  // for the host by name
    bool addressAccepted;  // for the host 127.0.0.1
    const char* host = kServiceHost;
};

void PrintTo(const HostCase& c, std::ostream* out)
{
    *out << c.name;
}

enum class Way { Lookup, Proxy, Address, ProxyToAddress };

const char* WayName(Way way)
{
    switch (way) {
    case Way::Lookup:
        return "by name on the exchange's own lookup";
    case Way::Proxy:
        return "through the proxy";
    case Way::Address:
        return "to the numeric address";
    case Way::ProxyToAddress:
        return "through the proxy to the numeric address";
    }
    return "";
}

template <typename T, void (*Free)(T*)> struct OpenSslFree {
    void operator()(T* object) const { Free(object); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES, GENERAL_NAMES_free>>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr OpenFile(const std::string& path, const char* mode)
{
    FilePtr file(std::fopen(path.c_str(), mode));
    if (!file)
        throw std::runtime_error("cannot open " + path);
    return file;
}

void Require(bool done, const char* what)
{
    if (!done)
        throw std::runtime_error(std::string("making the certificate failed: ") + what);
}

GENERAL_NAME* AlternativeName(const std::string& entry)
{
    GENERAL_NAME* const name = GENERAL_NAME_new();
    Require(name != nullptr, "GENERAL_NAME_new");
    if (entry.rfind("DNS:", 0) == 0) {
        ASN1_IA5STRING* const text = ASN1_IA5STRING_new();
        Require(text && ASN1_STRING_set(text, entry.data() + 4, static_cast<int>(entry.size() - 4)) == 1,
                "the DNS name");
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
    } else {
        ASN1_OCTET_STRING* const address = a2i_IPADDRESS(entry.substr(3).c_str());
        Require(entry.rfind("IP:", 0) == 0 && address, "the IP address");
        GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    }
    return name;
}

// A server certificate with the case's names and a key of its own, signed by the test CA: the
// test PKI with them in place of the server's.
Pki CertificateFor(const HostCase& c, const std::string& directory)
{
    Pki pki = TestPki();
    const X509Ptr ca(PEM_read_X509(OpenFile(pki.caFile, "r").get(), nullptr, nullptr, nullptr));
    const KeyPtr caKey(PEM_read_PrivateKey(OpenFile(pki.caKeyFile, "r").get(), nullptr, nullptr, nullptr));
    const KeyPtr key(EVP_EC_gen("P-256"));
    const X509Ptr certificate(X509_new());
    Require(ca && caKey && key && certificate, "the CA, the key");
    X509* const x = certificate.get();
    Require(X509_set_version(x, X509_VERSION_3) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 2) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 86400) &&
                X509_set_issuer_name(x, X509_get_subject_name(ca.get())) == 1 && X509_set_pubkey(x, key.get()) == 1,
            "the fields");
    if (!c.commonName.empty()) {
        Require(X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(c.commonName.c_str()), -1, -1,
                                           0) == 1,
                "the common name");
    }
    if (!c.alternativeNames.empty()) {
        const NamesPtr names(GENERAL_NAMES_new());
        Require(names != nullptr, "GENERAL_NAMES_new");
        for (const std::string& entry : c.alternativeNames)
            Require(sk_GENERAL_NAME_push(names.get(), AlternativeName(entry)) > 0, "a name");
        Require(X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
                "the alternative names");
    }
    Require(X509_sign(x, caKey.get(), EVP_sha256()) > 0, "the signature");
    pki.certFile = directory + "/host-case.pem";
    pki.keyFile = directory + "/host-case.key";
    Require(PEM_write_X509(OpenFile(pki.certFile, "w").get(), x) == 1 &&
                PEM_write_PrivateKey(OpenFile(pki.keyFile, "w").get(), key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) == 1,
            "the files");
    return pki;
}

int RefusalLines()
{
    int count = 0;
    for (const Support::LogLine& line : Support::LoggedLines())
        count += line.text.rfind(kRefusalLine, 0) == 0;
    return count;
}

class CertificateHostTest : public ExchangeTest, public testing::WithParamInterface<HostCase> { };

TEST_P(CertificateHostTest, TheCertificateNamesTheHostByTheStandardRule)
{
    if (!TinyProxy::IsAvailable())
        GTEST_SKIP() << "tinyproxy is not installed";
    const HostCase c = GetParam();
    const Pki pki = CertificateFor(c, dir->Path());
    for (const Way way : {Way::Lookup, Way::Proxy, Way::Address, Way::ProxyToAddress}) {
        SCOPED_TRACE(WayName(way));
        const bool byAddress = way == Way::Address || way == Way::ProxyToAddress;
        const bool throughProxy = way == Way::Proxy || way == Way::ProxyToAddress;
        const std::string host = byAddress ? kAddressHost : c.host;
        const bool accepted = byAddress ? c.addressAccepted : c.nameAccepted;
        // A server of its own for each way: a connection that is kept stays with its server.
        TlsServer server(pki, TLS1_3_VERSION, {});
        std::unique_ptr<TinyProxy> proxy;
        ConnectionSettings settings = Settings();
        settings.CustomServerAddress = host + ":" + std::to_string(server.Port());
        if (throughProxy) {
            proxy = std::make_unique<TinyProxy>(dir->Path(), "", "", server.Port());
            settings.ProxyEnabled = true;
            settings.ProxyHost = kProxyHost;
            settings.ProxyPort = proxy->Port();
        }
        Support::ClearLog();
        Connection connection(settings);
        connection.registerOnline(kComputer);
        if (accepted) {
            EXPECT_EQ(connection.lastError, "");
            EXPECT_TRUE(server.WaitFor("1 request"));
            EXPECT_EQ(RefusalLines(), 0);
            continue;
        }
        // The TLS error of a certificate the runtime refuses, status 30.
        EXPECT_EQ(connection.lastError, kHostFault);
        EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection error: ERROR_CODE: 30, ERROR_MESSAGE:  "s + kHostFault));
        EXPECT_EQ(RefusalLines(), 1);
        bool named = false;
        for (const Support::LogLine& line : Support::LoggedLines())
            named = named || (line.priority == LOG_ERR && line.text.rfind(kRefusalLine + host + ": ", 0) == 0);
        EXPECT_TRUE(named) << "no line names " << host;
        // The handshake was made, then the connection closed with nothing sent on it.
        EXPECT_TRUE(server.WaitFor("1 closed"));
        EXPECT_EQ(server.Events(), std::vector<std::string>{"1 closed"});
        EXPECT_EQ(server.ReceivedBytes(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateHostTest,
    testing::Values(
        HostCase{"ExactName", "", {"DNS:service.vexholm.test"}, true, false},
        HostCase{"ExactNameOtherCase", "", {"DNS:SERVICE.Vexholm.TEST"}, true, false},
        HostCase{"ExactAddress", "", {"IP:127.0.0.1"}, false, true},
        HostCase{"CommonNameWithoutAlternativeNames", "service.vexholm.test", {}, true, false},
        HostCase{"WildcardLabel", "", {"DNS:*.vexholm.test"}, true, false},
        // A '-' is a character like any other; a '*' stands for one whole label.
        HostCase{"DashForDot", "", {"DNS:service-vexholm.test"}, false, false},
        HostCase{"DashForLastDot", "", {"DNS:service.vexholm-test"}, false, false},
        HostCase{"DashesForDashAndDot", "", {"DNS:vexholm-local-test"}, false, false, kDashedHost},
        HostCase{"StarAlone", "*", {"DNS:*"}, false, false},
        HostCase{"WildcardOverTopLabel", "", {"DNS:*.test"}, false, false},
        HostCase{"TwoWildcards", "", {"DNS:*.*.test"}, false, false},
        HostCase{"PartialWildcard", "", {"DNS:s*.vexholm.test"}, false, false},
        HostCase{"WildcardGluedToLabel", "", {"DNS:*vexholm.test"}, false, false},
        HostCase{"OtherName", "", {"DNS:other.vexholm.test"}, false, false},
        // The common name counts only when no DNS name is there.
        HostCase{"CommonNameBesideOtherNames", "service.vexholm.test", {"DNS:other.vexholm.test"}, false, false},
        // An address matches an IP address entry alone, byte for byte.
        HostCase{"AddressInCommonNameOnly", "127.0.0.1", {}, false, false},
        HostCase{"AddressAsDnsName", "", {"DNS:127.0.0.1"}, false, false},
        HostCase{"MappedAddress", "", {"IP:::ffff:127.0.0.1"}, false, false},
        HostCase{"EmbeddedNul", "", {"DNS:service.vexholm.test\0.other.test"s}, false, false}),
    [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ServiceTest
