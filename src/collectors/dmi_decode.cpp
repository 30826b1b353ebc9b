#include "collectors/dmi_decode.h"

#include <stdexcept>
#include <string_view>

#include "platform/strings.h"

namespace Data {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Calls visit(line) for every piece of the text between "\n"; stops when visit returns false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
    for (;;) {
        const auto end = text.find('\n');
        if (!visit(text.substr(0, end)) || end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// "  Key: value" split at the first colon that white space follows; both parts must be non-empty.
bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
    std::size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) ++start;
    for (std::size_t colon = start; colon + 1 < line.size(); ++colon) {
        if (line[colon] != ':' || !IsSpace(line[colon + 1])) continue;
        std::size_t valueStart = colon + 1;
        while (valueStart < line.size() && IsSpace(line[valueStart])) ++valueStart;
        if (colon == start || valueStart == line.size()) return false;
        key = line.substr(start, colon - start);
        value = line.substr(valueStart);
        return true;
    }
    return false;
}

}  // namespace

std::string DmiTypeToText(DmiType type) {
    switch (type) {
        case DmiType::Bios: return "0";
        case DmiType::System: return "1";
        case DmiType::BaseBoard: return "2";
        case DmiType::Chassis: return "3";
        case DmiType::Processor: return "4";
        case DmiType::MemoryController: return "5";
        case DmiType::SystemBoot: return "32";
    }
    throw std::runtime_error("Bad dmi data type");
}

DmiDecode::DmiDecode(Util::IUtilFactory& factory)
    : packageManager(factory.CreatePackageManager()), processFactory(factory.CreateProcessFactory()) {}

std::optional<DmiRecord> DmiDecode::GetRecord(DmiType type) noexcept {
    try {
        if (!EnsureDmidecode()) return std::nullopt;
        const auto output = Run({"-t", DmiTypeToText(type)});
        return output ? ParseRecord(*output) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::string> DmiDecode::GetRecordHandles(DmiType type) {
    try {
        if (!EnsureDmidecode()) return {};
        const auto output = Run({"-t", DmiTypeToText(type)});
        return output ? ParseRecordHandles(*output) : std::vector<std::string>{};
    } catch (...) {
        return {};
    }
}

std::optional<DmiRecord> DmiDecode::GetRecordByHandle(const std::string& handle) noexcept {
    try {
        if (!EnsureDmidecode()) return std::nullopt;
        const auto output = Run({"-H", handle});
        return output ? ParseRecord(*output) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> DmiDecode::GetSmbiosVersion() {
    try {
        if (!EnsureDmidecode()) return std::nullopt;
        // Type 100 does not exist: the run prints only the header, which holds the version.
        const auto output = Run({"-t", "100"});
        return output ? ParseSmbiosVersion(*output) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

bool DmiDecode::EnsureDmidecode() {
    if (!dmidecodePath.empty() || FindDmidecode()) return true;
    // Installing takes the package lock and runs as root: try it once, not on every query.
    if (installTried || !packageManager) return false;
    installTried = true;
    return packageManager->Install("dmidecode") && FindDmidecode();
}

bool DmiDecode::FindDmidecode() {
    if (!processFactory) return false;
    const auto path = processFactory->FindExecutable("dmidecode");
    if (!path || path->empty()) return false;
    const auto process = processFactory->CreateProcess(*path, {"--version"});
    if (!process || !process->Succeeded()) return false;
    dmidecodePath = *path;
    return true;
}

std::optional<std::string> DmiDecode::Run(const std::vector<std::string>& arguments) {
    std::string key;
    for (const auto& argument : arguments) key += argument + '\n';
    if (const auto known = outputs.find(key); known != outputs.end()) return known->second;
    const auto process = processFactory->CreateProcess(dmidecodePath, arguments);
    if (!process) return std::nullopt;  // not started: tried again next time
    // The tables do not change until a reboot: a finished run is kept, whatever its status.
    std::optional<std::string> output;
    if (std::string text = process->GetOutput(); process->Succeeded() && !text.empty()) output = std::move(text);
    outputs.emplace(std::move(key), output);
    return output;
}

std::optional<DmiRecord> DmiDecode::ParseRecord(const std::string& output) noexcept {
    try {
        DmiRecord record;
        bool started = false;
        ForEachLine(output, [&](std::string_view line) {
            if (line.empty()) return !started;
            if (line.find("DMI type ") != std::string_view::npos) {
                started = true;
                return true;
            }
            std::string_view key, value;
            if (SplitKeyValue(line, key, value)) {
                // A value with nothing valid left is no value.
                std::string text = Util::SanitizeUtf8(std::string(value));
                if (!text.empty()) record[Util::ToLower(std::string(key))] = std::move(text);
            }
            return true;
        });
        if (record.empty()) return std::nullopt;
        return record;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::string> DmiDecode::ParseRecordHandles(const std::string& output) noexcept {
    constexpr std::string_view handle = "Handle ";
    constexpr std::string_view dmiType = ", DMI type ";
    std::vector<std::string> handles;
    try {
        ForEachLine(output, [&](std::string_view line) {
            // "Handle 0x0400, DMI type 4, 48 bytes": the first place in the line that fits.
            for (auto at = line.find(handle); at != std::string_view::npos; at = line.find(handle, at + 1)) {
                const auto start = at + handle.size();
                auto end = start;
                while (end < line.size() && line[end] != ',' && !IsSpace(line[end])) ++end;
                if (end == start || line.substr(end, dmiType.size()) != dmiType) continue;
                const auto digit = end + dmiType.size();
                if (digit >= line.size() || !IsDigit(line[digit])) continue;
                handles.emplace_back(line.substr(start, end - start));
                break;
            }
            return true;
        });
    } catch (...) {
        return {};
    }
    return handles;
}

std::optional<std::string> DmiDecode::ParseSmbiosVersion(const std::string& output) noexcept {
    constexpr std::string_view smbios = "SMBIOS";
    std::optional<std::string> version;
    try {
        ForEachLine(output, [&](std::string_view line) {
            // "SMBIOS 3.0.0 present.": digits, a dot, then everything up to white space.
            for (auto at = line.find(smbios); at != std::string_view::npos; at = line.find(smbios, at + 1)) {
                auto position = at + smbios.size();
                const auto spaces = position;
                while (position < line.size() && IsSpace(line[position])) ++position;
                if (position == spaces) continue;
                const auto start = position;
                while (position < line.size() && IsDigit(line[position])) ++position;
                if (position == start || position >= line.size() || line[position] != '.') continue;
                if (++position >= line.size() || IsSpace(line[position])) continue;
                while (position < line.size() && !IsSpace(line[position])) ++position;
                version = Util::SanitizeUtf8(std::string(line.substr(start, position - start)));
                return false;
            }
            return true;
        });
    } catch (...) {
        return std::nullopt;
    }
    return version;
}

}  // namespace Data
