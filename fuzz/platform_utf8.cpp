// Output of automation scripts and terminals. The first two bytes give a truncation length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "platform/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned maximum = static_cast<unsigned>(data[0] | data[1] << 8);
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::string truncated = Util::TruncateUtf8(text, maximum);
    if (truncated.size() > maximum || text.compare(0, truncated.size(), truncated) != 0) std::abort();
    if (Util::Utf8Length(text) > text.size()) std::abort();

    const std::string clean = Util::SanitizeUtf8(text);
    if (clean.size() > text.size()) std::abort();
    const std::string stripped = Util::StripAnsiEscapes(text);
    if (stripped.size() > text.size()) std::abort();
    Util::CleanCommandOutput(text);

    // The escape stripper removes what the regular expression it stands for matches.
    if (text.size() <= 256) {
        static const std::regex expression("\x1b\\[([0-9,A-Z]{1,3}(;[0-9]{1,3})*)?[m|K]?");
        if (std::regex_replace(text, expression, "") != stripped) std::abort();
    }
    return 0;
}
