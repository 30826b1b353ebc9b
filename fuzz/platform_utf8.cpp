// Output of automation scripts and terminals. The first two bytes give a truncation length.
// The cleaned text is checked by a decoder of its own that works on code points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "platform/strings.h"

namespace {

// True when every character decodes to a code point that its length may carry, that is no
// surrogate, at most U+10FFFF, neither U+FFFE nor U+FFFF, and no control but tab and line feed.
bool IsCleanUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead >> 7 == 0) length = 1, point = lead;
        else if (lead >> 5 == 0x6) length = 2, point = lead & 0x1F;
        else if (lead >> 4 == 0xE) length = 3, point = lead & 0x0F;
        else if (lead >> 3 == 0x1E) length = 4, point = lead & 0x07;
        else return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 0x2) return false;
            point = point << 6 | (next & 0x3F);
        }
        static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        if (point == 0xFFFE || point == 0xFFFF) return false;
        if (point < 0x20 && point != '\t' && point != '\n') return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned maximum = static_cast<unsigned>(data[0] | data[1] << 8);
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::string truncated = Util::TruncateUtf8(text, maximum);
    if (truncated.size() > maximum || text.compare(0, truncated.size(), truncated) != 0) std::abort();
    if (Util::Utf8Length(text) > text.size()) std::abort();

    const std::string clean = Util::SanitizeUtf8(text);
    if (clean.size() > text.size() || !IsCleanUtf8(clean) || Util::SanitizeUtf8(clean) != clean) std::abort();
    // Text that is clean already stays as it is.
    if (IsCleanUtf8(text) && clean != text) std::abort();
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
