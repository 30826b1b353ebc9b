#include "collectors/process_list.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <regex>
#include <string_view>

#include "platform/process.h"
#include "platform/strings.h"

namespace Data {

namespace {

constexpr std::string_view kSpace = " \t\r\f\v";

bool IsNumber(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Takes the next field that is followed by white space off the front of the text.
std::optional<std::string> NextField(std::string_view& rest) {
    const auto start = rest.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = rest.find_first_of(kSpace, start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string field(rest.substr(start, end - start));
    rest.remove_prefix(end);
    return field;
}

}  // namespace

Processes::Processes(Util::IUtilFactory& factory, std::chrono::milliseconds timeLimit)
    : processFactory(factory.CreateProcessFactory()), timeLimit(timeLimit)
{
}

std::optional<std::chrono::seconds> Processes::ParseCpuTime(const std::string& text) {
    // A short column of ps's own making; the regular expression never sees user text.
    static const std::regex pattern(R"(^(?:(\d{1,9})-|(\d{2}):)?(\d{2}):(\d{2}):(\d{2})$)", std::regex::ECMAScript);
    std::smatch match;
    if (text.size() > 32 || !std::regex_match(text, match, pattern)) return std::nullopt;
    const auto hours = Util::ToUnsignedLongLong(match[3].str());
    const auto minutes = Util::ToUnsignedLongLong(match[4].str());
    const auto seconds = Util::ToUnsignedLongLong(match[5].str());
    if (!hours || !minutes || !seconds) return std::nullopt;
    unsigned long long days = 0;
    const std::string dayText = match[1].matched ? match[1].str() : match[2].str();
    if (!dayText.empty()) {
        const auto parsed = Util::ToUnsignedLongLong(dayText);
        if (!parsed) return std::nullopt;
        days = *parsed;
    }
    return std::chrono::seconds(static_cast<std::int64_t>(((days * 24 + *hours) * 60 + *minutes) * 60 + *seconds));
}

std::optional<Types::ProcessInfo> Processes::ParseLine(const std::string& line) {
    // Seven columns of ps's making, then the command line, which any user controls: no regular
    // expression over the whole line (the matcher's recursion overflows on long lines).
    std::string_view rest(line);
    std::optional<std::string> fields[7];
    for (auto& field : fields) {
        field = NextField(rest);
        if (!field) return std::nullopt;
    }
    const auto commandStart = rest.find_first_not_of(kSpace);
    if (commandStart == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(commandStart);
    if (rest.substr(0, 3) == "ps ") return std::nullopt;  // the listing itself
    if (!IsNumber(*fields[0]) || !IsNumber(*fields[3]) || !IsNumber(*fields[5])) return std::nullopt;

    const auto pid = Util::ToInt(*fields[0]);
    const auto cpuUsage = Util::ToDouble(*fields[1]);
    const auto memoryUsage = Util::ToDouble(*fields[2]);
    const auto residentKilobytes = Util::ToUnsignedLongLong(*fields[3]);
    const auto threadCount = Util::ToUnsignedLong(*fields[5]);
    if (!pid || !cpuUsage || !memoryUsage || !residentKilobytes || !threadCount) return std::nullopt;
    // Infinities and NaN would break the sort orders.
    if (!std::isfinite(*cpuUsage) || !std::isfinite(*memoryUsage) || *threadCount > UINT32_MAX) return std::nullopt;

    Types::ProcessInfo info;
    info.pid = *pid;
    info.cpuUsage = *cpuUsage;
    info.memoryUsage = *memoryUsage;
    info.residentMemory = static_cast<std::uint64_t>(*residentKilobytes) << 10;
    info.threadCount = static_cast<std::uint32_t>(*threadCount);
    info.cpuTime = ParseCpuTime(*fields[4]).value_or(std::chrono::seconds(0));
    // Any user names processes and arguments: the record keeps their valid UTF-8.
    info.user = Util::SanitizeUtf8(*fields[6]);
    info.command =
        Util::TruncateUtf8(Util::SanitizeUtf8(std::string(rest.substr(0, kMaxCommandLength + 4))), kMaxCommandLength);
    return info;
}

std::vector<Types::ProcessInfo> Processes::GetProcesses() {
    try {
        if (!processFactory) return {};
        Util::RunOptions options;
        options.timeLimit = timeLimit;
        options.stopEvent = endEvent;
        options.carriesResult = endEvent >= 0;
        const auto process = processFactory->CreateProcess(
            "/bin/sh", {"-c", "ps axo pid,%cpu,%mem,rss,time,nlwp,user,command"}, options);
        if (!process || !process->Succeeded()) return {};
        std::vector<Types::ProcessInfo> processes;
        for (const auto& line : Util::Split(process->GetOutput(), '\n'))
            if (auto info = ParseLine(line)) processes.push_back(std::move(*info));
        return processes;
    } catch (...) {
        return {};
    }
}

std::vector<Types::ProcessInfo> Processes::GetProcessesSortedBy(SortOrder order) {
    if (order != CpuUsage && order != MemoryUsage && order != ResidentMemory)
        return {};
    try {
        return SortProcesses(GetProcesses(), order);
    } catch (...) {
        return {};
    }
}

std::vector<Types::ProcessInfo> SortProcesses(std::vector<Types::ProcessInfo> processes, IProcesses::SortOrder order)
{
    using Info = Types::ProcessInfo;
    std::function<bool(const Info&, const Info&)> before;
    switch (order) {
    case IProcesses::CpuUsage:
        before = [](const Info& a, const Info& b) { return a.cpuUsage > b.cpuUsage; };
        break;
    case IProcesses::MemoryUsage:
        before = [](const Info& a, const Info& b) { return a.memoryUsage > b.memoryUsage; };
        break;
    case IProcesses::ResidentMemory:
        before = [](const Info& a, const Info& b) { return a.residentMemory > b.residentMemory; };
        break;
    default: return {};
    }
    std::stable_sort(processes.begin(), processes.end(), before);
    return processes;
}

}  // namespace Data
