// A connection opens on an address that the exchange's own lookup of the service's name found:
// the TLS handshake asks for the name and the certificate is checked against the name, on IPv4 and
// IPv6 alike; an address that refuses gives way to the next. The name is looked up once, by the
// exchange (resolvers that answer only the first lookup of a name are enough), and a name the
// resolvers do not know fails as before.
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/connection.h"
#include "support/exchange_support.h"
#include "support/name_server.h"
#include "tls_server.h"

namespace ServiceTest {
namespace {

struct AddressCase {
    const char* name;
    const char* host;  // the service's name
    const char* server;  // the address the TLS server listens on
    bool certified;  // the certificate names the host
};

void PrintTo(const AddressCase& c, std::ostream* out)
{
    *out << c.name;
}

class AddressOpenTest : public ExchangeTest, public testing::WithParamInterface<AddressCase> { };

// The first address the resolver gives for the name, as numeric text.
std::string FirstAddress(const char* host)
{
    addrinfo hints = {};
    hints.ai_family = PF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, "1", &hints, &found) != 0)
        return "";
    char text[NI_MAXHOST] = "";
    getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    return text;
}

TEST_P(AddressOpenTest, TheHandshakeAndTheCertificateCheckGoByTheName)
{
    const AddressCase c = GetParam();
    std::unique_ptr<TlsServer> server;
    try {
        server = std::make_unique<TlsServer>(TestPki(), TLS1_3_VERSION, std::vector<TlsServer::Step>{}, c.server);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no TLS server on " << c.server;
    }
    if (std::string(c.host) == kDualHost) {
        // The address tried first has no server: the connect is refused there.
        ASSERT_EQ(FirstAddress(kDualHost), "::1");
    }
    ConnectionSettings settings = Settings();
    settings.CustomServerAddress = std::string(c.host) + ":" + std::to_string(server->Port());
    Connection connection(settings);
    connection.registerOnline(kComputer);
    if (c.certified) {
        EXPECT_EQ(connection.lastError, "");
        EXPECT_TRUE(server->WaitFor("1 request"));
    } else {
        // The TLS error, in the runtime's words for a certificate whose host it refuses.
        EXPECT_EQ(connection.lastError,
                  "SOAP 1.1 fault SOAP-ENV:Client[no subcode]\n\"SSL/TLS error\"\n"
                  "Detail: SSL/TLS certificate host name mismatch in tcp_connect()\n");
        EXPECT_TRUE(server->WaitFor("1 closed"));
        EXPECT_EQ(server->Events(), std::vector<std::string>{"1 closed"});
    }
    EXPECT_EQ(server->ServerNames(), std::vector<std::string>{c.host});
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressOpenTest,
                         testing::Values(AddressCase{"IPv4", kServiceHost, "127.0.0.1", true},
                                         AddressCase{"IPv6", kSixHost, "::1", true},
                                         AddressCase{"RefusedThenNext", kDualHost, "127.0.0.1", true},
                                         AddressCase{"IPv4NotCertified", kWrongHost, "127.0.0.1", false},
                                         AddressCase{"IPv6NotCertified", kWrongSixHost, "::1", false}),
                         [](const testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

using LookupTest = ExchangeTest;

// Resolvers that answer the first lookup of a name and no other (no answer to a second lookup
// before the resolver gives up, a minute): the exchange looks the name up once and connects to the
// address it found, so that no lookup of the runtime's waits.
TEST_F(LookupTest, TheNameIsLookedUpOnceAndItsAddressConnectedTo)
{
    Support::NameServer nameServer({kResolvedHost});
    NameServerInUse inUse(nameServer.Address(), "timeout:30 attempts:2");
    ConnectionSettings settings = Settings();
    settings.CustomServerAddress = std::string(kResolvedHost) + ":" + std::to_string(fake->Port());
    Connection connection(settings);
    connection.registerOnline(kComputer);
    EXPECT_EQ(connection.lastError, "");
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), 1u);
    EXPECT_GT(nameServer.Asked(), 0u);
    EXPECT_EQ(nameServer.Unanswered(), 0u);

    // A name that the resolvers say does not exist fails as the runtime's own lookup of it did.
    settings.CustomServerAddress = "unknown.vexholm.test:1";
    Connection unknown(settings);
    unknown.registerOnline(kComputer);
    EXPECT_NE(unknown.lastError.find("Name or service not known"), std::string::npos) << unknown.lastError;
    EXPECT_NE(unknown.lastError.find("getaddrinfo failed in tcp_connect()"), std::string::npos) << unknown.lastError;
    EXPECT_EQ(nameServer.Unanswered(), 0u);
}

}  // namespace
}  // namespace ServiceTest
