#include "config/monitored_items.h"

#include <tuple>

std::string ping_response_key(const MonitoredPingResponse& response)
{
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(response.Minutes);
    return response.Address + "_" + std::to_string(static_cast<long long>(response.Milliseconds.count())) + "_" +
           std::to_string(static_cast<long long>(minutes.count()));
}

std::string ping_response_display_name(const MonitoredPingResponse& response)
{
    if (response.Alias.empty())
        return response.Address;
    return response.Alias + " (" + response.Address + ")";
}

bool operator<(const MonitoredPort& left, const MonitoredPort& right)
{
    return std::tie(left.Number, left.Type, left.Address, left.Name) <
           std::tie(right.Number, right.Type, right.Address, right.Name);
}

bool operator<(const MonitoredWebSite& left, const MonitoredWebSite& right)
{
    return std::tie(left.Url, left.Type, left.Name) < std::tie(right.Url, right.Type, right.Name);
}

bool operator<(const MonitoredCertificate& left, const MonitoredCertificate& right)
{
    return std::tie(left.Port, left.Server) < std::tie(right.Port, right.Server);
}
