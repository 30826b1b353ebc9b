// Readers of the /proc texts that the samplers read again and again: they walk the text in
// place and copy no line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/hardware.h"

namespace Data {

struct CpuTimes {
    std::uint64_t busy = 0;   // user + nice + system
    std::uint64_t total = 0;  // busy + idle
};

// The aggregate line of /proc/stat ("cpu" and blanks: cpu0, cpu1... never count); none when
// there is no such line with four numbers.
std::optional<CpuTimes> ParseCpuTimes(std::string_view text);

// MemTotal, MemAvailable, Buffers and Cached of /proc/meminfo in bytes ("NAME: N kB", name and
// unit in any case; a later line wins; a figure that is missing stays 0).
MemoryData ParseMemoryFigures(std::string_view text);

struct InterfaceCounters {
    std::string name;           // as the kernel writes it
    std::uint64_t received = 0; // bytes, the first column
    std::uint64_t sent = 0;     // bytes, the ninth column
};

// The byte counters of /proc/net/dev, in file order, into `counters` (replaced; its capacity
// and the names' buffers are reused). The header lines and malformed lines are skipped; of two
// lines for one name the later counts.
void ParseInterfaceCounters(std::string_view text, std::vector<InterfaceCounters>& counters);

}  // namespace Data
