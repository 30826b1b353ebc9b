#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "actions/actions_environment.h"

namespace Actions {

namespace {

constexpr long long kUnixEpochTicks = 621355968000000000LL;
constexpr long long kTicksPerSecond = 10000000LL;

}  // namespace

unsigned ClampOutputLimit(long long limit)
{
    return static_cast<unsigned>(std::clamp<long long>(limit, 0, std::numeric_limits<std::int32_t>::max()));
}

long long TicksToUnixSeconds(const std::string& ticks)
{
    long long value = std::strtoll(ticks.c_str(), nullptr, 10);
    value = std::max(value, std::numeric_limits<long long>::min() + kUnixEpochTicks);
    return (value - kUnixEpochTicks) / kTicksPerSecond;
}

long long ParseId(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos)
        throw std::invalid_argument("Invalid id '" + text + "'");
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size())
        throw std::invalid_argument("Invalid id '" + text + "'");
    return value;
}

}  // namespace Actions
