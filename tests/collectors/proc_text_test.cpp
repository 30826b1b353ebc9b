// The /proc readers of the samplers give the figures that the line-by-line regular expressions
// they replaced gave: on hand-made texts with the awkward cases and on this machine's /proc.
#include "collectors/proc_text.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/strings.h"

namespace {

using Data::CpuTimes;
using Data::MemoryData;

// The readers as they were.
std::optional<CpuTimes> RegexCpuTimes(const std::string& text) {
    static const std::regex cpuLine(R"(^cpu\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))", std::regex::ECMAScript);
    for (const auto& rawLine : Util::Split(text, '\n')) {
        const std::string line = Util::ToLower(Util::Trim(rawLine));
        std::smatch match;
        if (!std::regex_search(line, match, cpuLine) || match.size() != 5) continue;
        const auto user = Util::ToUnsignedLongLong(match[1].str());
        const auto nice = Util::ToUnsignedLongLong(match[2].str());
        const auto system = Util::ToUnsignedLongLong(match[3].str());
        const auto idle = Util::ToUnsignedLongLong(match[4].str());
        if (!user || !nice || !system || !idle) continue;
        const std::uint64_t busy = *user + *nice + *system;
        return CpuTimes{busy, busy + *idle};
    }
    return std::nullopt;
}

MemoryData RegexMemoryFigures(const std::string& text) {
    static const std::regex figureLine(R"(^([^:]+)\:\s+(\d+)\s+kb)", std::regex::ECMAScript);
    MemoryData memory;
    for (const auto& rawLine : Util::Split(text, '\n')) {
        const std::string line = Util::ToLower(Util::Trim(rawLine));
        std::smatch match;
        if (!std::regex_search(line, match, figureLine) || match.size() != 3) continue;
        const std::string key = match[1].str();
        std::uint64_t* field = key == "memtotal"       ? &memory.total
                               : key == "memavailable" ? &memory.available
                               : key == "buffers"      ? &memory.buffers
                               : key == "cached"       ? &memory.cached
                                                       : nullptr;
        if (!field) continue;
        const auto kilobytes = Util::ToUnsignedLongLong(match[2].str());
        if (!kilobytes) continue;
        *field = static_cast<std::uint64_t>(*kilobytes) << 10;
    }
    return memory;
}

using CounterMap = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

CounterMap RegexInterfaceCounters(const std::string& text) {
    CounterMap counters;
    static const std::regex line(R"(^(\S+):\s+(\d+)\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+(\d+)\s+)",
                                 std::regex::ECMAScript);
    for (const auto& rawLine : Util::Split(text, '\n')) {
        const std::string trimmed = Util::Trim(rawLine);
        std::smatch match;
        if (!std::regex_search(trimmed, match, line) || match.size() != 4) continue;
        const auto received = Util::ToUnsignedLongLong(match[2].str());
        const auto sent = Util::ToUnsignedLongLong(match[3].str());
        if (received && sent) counters[match[1].str()] = {*received, *sent};
    }
    return counters;
}

CounterMap ParsedInterfaceCounters(const std::string& text) {
    std::vector<Data::InterfaceCounters> counters(3);  // leftovers of an earlier read
    counters[0].name = "stale";
    Data::ParseInterfaceCounters(text, counters);
    CounterMap byName;
    for (const Data::InterfaceCounters& entry : counters) byName[entry.name] = {entry.received, entry.sent};
    EXPECT_EQ(byName.size(), counters.size()) << "one entry per name";
    return byName;
}

void ExpectSameAsBefore(const std::string& stat, const std::string& meminfo, const std::string& dev) {
    const std::optional<CpuTimes> cpu = Data::ParseCpuTimes(stat);
    const std::optional<CpuTimes> cpuBefore = RegexCpuTimes(stat);
    ASSERT_EQ(cpu.has_value(), cpuBefore.has_value());
    if (cpu) {
        EXPECT_EQ(cpu->busy, cpuBefore->busy);
        EXPECT_EQ(cpu->total, cpuBefore->total);
    }
    const MemoryData memory = Data::ParseMemoryFigures(meminfo);
    const MemoryData memoryBefore = RegexMemoryFigures(meminfo);
    EXPECT_EQ(memory.total, memoryBefore.total);
    EXPECT_EQ(memory.available, memoryBefore.available);
    EXPECT_EQ(memory.buffers, memoryBefore.buffers);
    EXPECT_EQ(memory.cached, memoryBefore.cached);
    EXPECT_EQ(ParsedInterfaceCounters(dev), RegexInterfaceCounters(dev));
}

TEST(ProcText, AwkwardTextsGiveTheFiguresTheyGaveBefore) {
    const char* const stats[] = {
        "cpu  10 20 30 40 50 60\ncpu0 1 2 3 4\n",
        "  CPU\t1\t2\t3\t4",
        "cpu0 1 2 3 4\ncpu1 5 6 7 8\n",
        "cpu 1 2 3\ncpu  5 6 7 8 9\n",
        "cpu 99999999999999999999 1 1 1\ncpu 2 2 2 2\n",
        "cpu 1 2 3 4x\n",
        "cpu -1 2 3 4\n",
        "cpux 1 2 3 4\n",
        "",
    };
    const char* const meminfos[] = {
        ("MemTotal:        2048 kB\nMemFree:  100 kB\nMemAvailable:    1024 kB\nBuffers:  10 kB\n"
         "Cached:  20 kB\nSwapCached:  999 kB\nHugePages_Total:       0\n"),
        "MEMTOTAL: 1 KB\nmemavailable: 2 kb\nMemTotal: 3 kB\n",
        "  MemTotal:\t4 kBytes\r\nCached :5 kB\nBuffers: 99999999999999999999 kB\nMem Total: 6 kB\n",
        "MemTotal: 2048\nMemAvailable:1024 kB\nMemAvailable: 7  kb trailing\n:8 kB\n",
        "",
    };
    const char* const devs[] = {
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
        "compressed\n"
        "    lo: 1234 10 0 0 0 0 0 0 1234 10 0 0 0 0 0 0\n"
        "  eth0: 100000 5 0 0 0 0 0 0 50000 4 0 0 0 0 0 0\n",
        "eth0:123 1 0 0 0 0 0 0 200 1 0 0 0 0 0 0\neth0: 300 1 0 0 0 0 0 0 400 1 0 0 0 0 0 0\n",
        "a:b: 1 2 3 4 5 6 7 8 9 10\nEth1: 1 2 3 4 5 6 7 8 9\neth2: 1 2 3 4 5 6 7 8 9 \n",
        "eth3: 1 99999999999999999999 3 4 5 6 7 8 9 10\neth4: 99999999999999999999 2 3 4 5 6 7 8 9 10\n",
        "eth5: 1 2 3 4 5 6 7 x 9 10\n: 1 2 3 4 5 6 7 8 9 10\neth6:  7 2 3 4 5 6 7 8 9 10\neth6: 8 2 3 4 5 6 7 8 9 1\n",
        "",
    };
    for (const char* stat : stats) {
        SCOPED_TRACE(stat);
        ExpectSameAsBefore(stat, "", "");
    }
    for (const char* meminfo : meminfos) {
        SCOPED_TRACE(meminfo);
        ExpectSameAsBefore("", meminfo, "");
    }
    for (const char* dev : devs) {
        SCOPED_TRACE(dev);
        ExpectSameAsBefore("", "", dev);
    }
}

TEST(ProcText, ThisMachinesProcGivesTheFiguresItGaveBefore) {
    Util::FileSystem files;
    std::string stat, meminfo, dev;
    for (auto [path, text] : {std::pair{"/proc/stat", &stat}, {"/proc/meminfo", &meminfo}, {"/proc/net/dev", &dev}}) {
        const std::unique_ptr<Util::IKeptFile> kept = files.OpenKept(path);
        ASSERT_NE(kept, nullptr) << path;
        ASSERT_TRUE(kept->Read(*text)) << path;
    }
    ASSERT_TRUE(Data::ParseCpuTimes(stat));
    EXPECT_GT(Data::ParseMemoryFigures(meminfo).total, 0u);
    EXPECT_FALSE(ParsedInterfaceCounters(dev).empty()) << dev;
    ExpectSameAsBefore(stat, meminfo, dev);
}

}  // namespace
