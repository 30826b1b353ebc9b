// The service's address: the default host and the shards of the domain.
#include <gtest/gtest.h>

#include <string>

#include "deployment.h"
#include "service/service_url.h"

namespace {

TEST(ServiceUrl, ShardsByTheUserNamesByteSum)
{
    const std::string domain = Deployment::kServiceDomain;
    const std::string prefix = Deployment::kServiceShardPrefix;
    EXPECT_EQ(Core::GetServiceUrl("", false), std::string("https://") + Deployment::kServiceDefaultHost + "/Halvern.asmx");
    EXPECT_EQ(Core::GetServiceUrl("abc", true), "https://" + prefix + "14." + domain + "/Halvern.asmx");
    EXPECT_EQ(Core::GetServiceUrl("ABC", false), "http://" + prefix + "14." + domain + "/Halvern.asmx");
    EXPECT_EQ(Core::GetServiceUrl("(", true), "https://" + prefix + "0." + domain + "/Halvern.asmx");  // 40
    EXPECT_EQ(Core::GetServiceUrl("\xff", true), "https://" + prefix + "15." + domain + "/Halvern.asmx");
    EXPECT_EQ(Core::GetServiceUrl(std::string(1000000, 'z'), true),
              "https://" + prefix + "0." + domain + "/Halvern.asmx");  // 122 * 10^6
}

}  // namespace
