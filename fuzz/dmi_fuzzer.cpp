// The parsers of dmidecode's output, on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "collectors/dmi_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    if (const auto record = Data::DmiDecode::ParseRecord(output)) {
        for (const auto& [key, value] : *record)
            if (key.empty() || value.empty()) __builtin_trap();
    }
    for (const auto& handle : Data::DmiDecode::ParseRecordHandles(output))
        if (handle.empty() || handle.find(',') != std::string::npos) __builtin_trap();
    if (const auto version = Data::DmiDecode::ParseSmbiosVersion(output))
        if (version->find('.') == std::string::npos) __builtin_trap();
    return 0;
}
