// Stored passwords as config.xml holds them. The first byte gives the passphrase length; the
// rest is tried as it is and with the passphrase's marker in place, so that decryption runs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = std::min<std::size_t>(data[0] % 32, input.size());
    const std::string passphrase = input.substr(0, split);
    const std::string stored = input.substr(split);

    std::string out = "unchanged";
    if (!Util::DecryptString(out, stored, passphrase) && out != "unchanged") std::abort();
    if (stored.size() >= 11) {
        const std::string marked = stored.substr(0, 11) + Util::DeriveEncryptionMarker(passphrase) + stored.substr(11);
        if (Util::DecryptString(out, marked, passphrase) && out.size() >= marked.size() / 2) std::abort();
    }

    std::vector<unsigned char> buffer(stored.size() / 2);
    try {
        if (Util::FromHexString(buffer.data(), buffer.size(), stored) != static_cast<int>(buffer.size())) std::abort();
    } catch (const std::runtime_error&) {
    }
    // A buffer one byte short is refused before anything is written.
    if (!buffer.empty()) {
        try {
            Util::FromHexString(buffer.data(), buffer.size() - 1, stored);
            std::abort();
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
