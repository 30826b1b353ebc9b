// The attribute pre-check on reply bytes: however the bytes are cut, the guard gives the same
// verdict, and a refusal holds until Reset. The first byte picks the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "service/reply_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t bound = data[0] % 8 == 0 ? Core::kMaxAttributesPerElement : data[0] % 8;
    const std::size_t piece = 1 + data[1] % 13;
    const char* text = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;

    Core::AttributeGuard whole(bound);
    const bool accepted = whole.Feed(text, length);
    Core::AttributeGuard cut(bound);
    bool pieces = true;
    for (std::size_t at = 0; at < length; at += piece)
        pieces = cut.Feed(text + at, piece < length - at ? piece : length - at);
    if (accepted != pieces || whole.Refused() == accepted)
        std::abort();
    if (!accepted && whole.Feed("", 0))
        std::abort();
    whole.Reset();
    if (!whole.Feed("<a b='1'/>", 10))
        std::abort();
    return 0;
}
