// Compressed policy profiles as the loader receives them: items of a section code and gzip
// bytes, decompressed and laid over a configuration.
//
// Input: items of one byte (section choice), two bytes of length (little-endian) and that many
// bytes of value; a value cut short by the end of the input runs to the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "config/effective_settings.h"
#include "platform/codecs.h"

namespace {

// The eight section codes, and one that no section has.
constexpr int kCodes[] = {1, 5, 6, 12, 13, 16, 18, 19, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::map<int, std::string> profiles;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const int code = kCodes[data[at] % (sizeof kCodes / sizeof kCodes[0])];
        std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
        at += 3;
        if (length > size - at)
            length = size - at;
        std::string text;
        if (Util::GzipDecompress(text, std::string(reinterpret_cast<const char*>(data + at), length)))
            profiles[code] = std::move(text);
        at += length;
    }

    Core::EffectiveSettings settings;
    settings.ApplyGroupPolicyProfiles(AgentSettings(), profiles);
    // The list sections with a base record always keep it.
    if (settings.GetPingSettings().empty() || settings.GetEventNotificationSettings().empty() ||
        settings.GetResourceNotificationSettings().empty())
        std::abort();
    return 0;
}
