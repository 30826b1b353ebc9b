// Command and task arguments as the service sends them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto items = Util::ParseLengthPrefixedList(text);

    // The items come out of the text, each behind its own length and dot.
    std::size_t bytes = 0;
    std::string encoded;
    for (const auto& item : items) {
        bytes += item.size() + 2;
        encoded += std::to_string(item.size()) + "." + item;
    }
    if (bytes > size) std::abort();
    // Their canonical encoding reads back the same.
    if (Util::ParseLengthPrefixedList(encoded) != items) std::abort();
    return 0;
}
