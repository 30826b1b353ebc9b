#include "service/service_url.h"

#include "deployment.h"
#include "platform/strings.h"

namespace Core {

std::string GetServiceUrl(const std::string& userName, bool secure)
{
    if (userName.empty())
        return std::string("https://") + Deployment::kServiceDefaultHost + "/Halvern.asmx";
    unsigned shard = 0;  // the byte sum modulo 20, kept small so no name can overflow it
    for (const char c : Util::ToLower(userName))
        shard = (shard + static_cast<unsigned char>(c)) % 20;
    return std::string(secure ? "https://" : "http://") + Deployment::kServiceShardPrefix + std::to_string(shard) +
           "." + Deployment::kServiceDomain + "/Halvern.asmx";
}

}  // namespace Core
