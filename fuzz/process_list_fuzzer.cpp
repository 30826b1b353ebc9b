// The parser of ps lines, on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "collectors/process_list.h"
#include "platform/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    for (const auto& line : Util::Split(output, '\n')) {
        const auto info = Data::Processes::ParseLine(line);
        if (!info) continue;
        // Names of nothing but invalid bytes come out empty: the process is still listed.
        if (info->command.size() > Data::Processes::kMaxCommandLength) __builtin_trap();
        if (Util::SanitizeUtf8(info->command) != info->command || Util::SanitizeUtf8(info->user) != info->user)
            __builtin_trap();
        if (info->cpuTime.count() < 0) __builtin_trap();
        if (!(info->cpuUsage == info->cpuUsage) || !(info->memoryUsage == info->memoryUsage)) __builtin_trap();
    }
    return 0;
}
