// The fake service itself: it refuses requests that break its table of request elements, and
// its stalls and closes reach the client as failures. Later end-to-end tests rely on both.
#include "soapHalvernSoapProxy.h"
#include "support/exchange_support.h"

namespace ServiceTest {
namespace {

using FakeServiceTest = ExchangeTest;

TEST_F(FakeServiceTest, RefusesRequestsThatBreakItsTable)
{
    const std::string url = fake->Url(kServiceHost);
    HalvernSoapProxy proxy(SOAP_C_UTFSTRING | SOAP_DOM_TREE);
    proxy.soap_endpoint = url.c_str();
    proxy.cafile = TestPki().caFile.c_str();
    std::string user = kUser;

    _ns1__RegisterOnline request;  // no password and no computer identifier
    request.username = &user;
    _ns1__RegisterOnlineResponse response;
    EXPECT_NE(proxy.RegisterOnline(&request, response), SOAP_OK);
    ASSERT_NE(proxy.soap_fault_string(), nullptr);
    EXPECT_STREQ(proxy.soap_fault_string(), "Request check failed: RegisterOnline: missing password");

    _ns1__GetServerInfo other;  // an operation that the agent does not call
    _ns1__GetServerInfoResponse otherResponse;
    EXPECT_NE(proxy.GetServerInfo(&other, otherResponse), SOAP_OK);

    const std::vector<RecordedRequest> requests = fake->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].error, "RegisterOnline: missing password");
    EXPECT_EQ(requests[1].error, "operation GetServerInfo is not one the agent calls");
}

TEST_F(FakeServiceTest, StallsAndClosesFailTheCall)
{
    fake->SetScript(R"({"stall_seconds": 1, "replies": {"RegisterOnline": [{"stall": true}, {"close": true}]},
                        "connections": ["trusted", "trusted", "close"]})");
    auto connection = Connect();
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_TRUE(connection->registerOnline(kComputer).empty());
        EXPECT_NE(connection->lastError, "") << attempt;
    }
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), 2u);
}

}  // namespace
}  // namespace ServiceTest
