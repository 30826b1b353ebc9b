// Bearer-token payloads (base64) and group-policy profiles (gzip).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string decoded;
    const bool valid = Util::Base64Decode(decoded, input);
    if (decoded.size() > (size + 3) / 4 * 3) std::abort();

    std::string inflated = "unchanged";
    if (!Util::GzipDecompress(inflated, input) && inflated != "unchanged") std::abort();
    if (valid && !decoded.empty()) Util::GzipDecompress(inflated, decoded);
    return 0;
}
