#include "platform/strings.h"

#include <jansson.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace Util {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// White space as the C locale has it, whatever the process's locale.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Days since 1970-01-01 of a proleptic Gregorian date; month 1 to 12, any day.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, std::int64_t day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468 + (day - 1);
}

// Reads "<white space><+><digits>" as an input stream extracts an unsigned long; the rest is ignored.
std::optional<unsigned long> ReadListLength(const std::string& text, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end && IsSpace(text[i])) ++i;
    if (i < end && text[i] == '+') ++i;
    if (i == end || !IsDigit(text[i])) return std::nullopt;
    unsigned long value = 0;
    constexpr unsigned long kMax = std::numeric_limits<unsigned long>::max();
    for (; i < end && IsDigit(text[i]); ++i) {
        const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool IsEscapeParameter(char c) { return IsDigit(c) || c == ',' || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string ToLower(const std::string& text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string ToUpper(const std::string& text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> Split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t at = text.find(delimiter, begin);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

std::optional<bool> ParseBool(const std::string& text) {
    const std::string lower = ToLower(text);
    if (lower == "true") return true;
    if (lower == "false") return false;
    return std::nullopt;
}

std::optional<int> ToInt(const std::string& text) {
    try {
        return std::stoi(text, nullptr, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<long long> LeadingInteger(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const unsigned long long largest = std::numeric_limits<long long>::max();
    const unsigned long long limit = negative ? largest + 1 : largest;
    unsigned long long magnitude = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<long long>(magnitude);
    if (magnitude == limit) return std::numeric_limits<long long>::min();
    return -static_cast<long long>(magnitude);
}

std::optional<int> LeadingInt32(const std::string& text) {
    const std::optional<long long> value = LeadingInteger(text);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<unsigned long> ToUnsignedLong(const std::string& text) {
    const std::string trimmed = Trim(text);
    if (trimmed.empty() || trimmed[0] == '-') return std::nullopt;
    try {
        return std::stoul(trimmed, nullptr, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<unsigned long long> ToUnsignedLongLong(const std::string& text) {
    const std::string trimmed = Trim(text);
    if (trimmed.empty() || trimmed[0] == '-') return std::nullopt;
    try {
        return std::stoull(trimmed, nullptr, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> ToDouble(const std::string& text) {
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::chrono::system_clock::time_point> ParseDate(const std::string& text, int order) {
    try {
        static const std::regex pattern(R"(^(\d{1,4})[\/\.-](\d{1,2})[\/\.-](\d{1,4})$)");
        std::smatch match;
        if (!std::regex_match(text, match, pattern)) return std::nullopt;
        const unsigned long first = std::stoul(match[1].str(), nullptr, 10);
        const unsigned long second = std::stoul(match[2].str(), nullptr, 10);
        const unsigned long third = std::stoul(match[3].str(), nullptr, 10);
        unsigned long day, month, year;
        switch (order) {
        case 0: day = first; month = second; year = third; break;
        case 1: month = first; day = second; year = third; break;
        case 2: year = first; month = second; day = third; break;
        default: return std::nullopt;
        }
        // What timegm() gives, normalising month 0 or 13 and day 0 alike, but in 64 bits so that
        // a 32-bit time_t does not end the calendar in 2038.
        std::int64_t y = static_cast<std::int64_t>(year);
        std::int64_t m = static_cast<std::int64_t>(month) - 1;
        y += m >= 0 ? m / 12 : (m - 11) / 12;
        m = ((m % 12) + 12) % 12;
        const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m + 1), static_cast<std::int64_t>(day));
        const std::chrono::seconds seconds(days * 86400);
        using Duration = std::chrono::system_clock::duration;
        if (seconds > std::chrono::duration_cast<std::chrono::seconds>(Duration::max()) ||
            seconds < std::chrono::duration_cast<std::chrono::seconds>(Duration::min()))
            return std::nullopt;
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<Duration>(seconds));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string FormatTime(std::chrono::system_clock::time_point time, const std::string& format) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
        return {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm broken{};
    if (gmtime_r(&t, &broken) == nullptr) return {};
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&broken, format.c_str());
    return out.str();
}

std::string FormatDouble(int precision, double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(precision) << value;
    return out.str();
}

std::vector<std::string> ParseLengthPrefixedList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t dot = text.find('.', p);
        if (dot == std::string::npos) break;
        const std::optional<unsigned long> length = ReadListLength(text, p, dot);
        if (!length) return {};
        const std::size_t q = dot + 1;
        if (*length > text.size() - q) break;
        items.push_back(text.substr(q, *length));
        p = q + *length;
    }
    return items;
}

std::string TruncateUtf8(const std::string& text, unsigned maximum) {
    if (maximum >= text.size()) return text;
    std::string prefix = text.substr(0, maximum);
    if (prefix.empty() || static_cast<unsigned char>(prefix.back()) < 0x80) return prefix;
    const std::size_t window = std::min<std::size_t>(6, prefix.size());
    for (std::size_t i = 1; i <= window; ++i) {
        const unsigned char c = static_cast<unsigned char>(prefix[prefix.size() - i]);
        std::size_t length;
        if (c < 0x80) break;  // stray continuation bytes after plain ASCII: no sequence to cut
        if ((c & 0xF8) == 0xF0) length = 4;
        else if ((c & 0xF0) == 0xE0) length = 3;
        else if ((c & 0xE0) == 0xC0) length = 2;
        else continue;
        if (i != length) prefix.resize(prefix.size() - i);
        break;
    }
    return prefix;
}

std::size_t Utf8Length(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) i += 1;
        else if ((c & 0xE0) == 0xC0) i += 2;
        else if ((c & 0xF0) == 0xE0) i += 3;
        else if ((c & 0xF8) == 0xF0) i += 4;
        else return 0;
    }
    return count;
}

namespace {

// Removes what "\x1b\[([0-9,A-Z]{1,3}(;[0-9]{1,3})*)?[m|K]?" matches, without a regex engine:
// every part after ESC '[' is optional, so the greedy first try always is the match. It works in
// the text's own memory, writing behind where it reads.
void StripAnsiEscapesInPlace(std::string& text) {
    std::size_t kept = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (text[i] != '\x1b' || i + 1 >= n || text[i + 1] != '[') {
            text[kept++] = text[i++];
            continue;
        }
        std::size_t j = i + 2;
        std::size_t k = j;
        while (k < n && k - j < 3 && IsEscapeParameter(text[k])) ++k;
        if (k > j) {
            j = k;
            while (j < n && text[j] == ';') {
                k = j + 1;
                while (k < n && k - (j + 1) < 3 && IsDigit(text[k])) ++k;
                if (k == j + 1) break;
                j = k;
            }
        }
        if (j < n && (text[j] == 'm' || text[j] == '|' || text[j] == 'K')) ++j;
        i = j;
    }
    text.resize(kept);
}

}  // namespace

std::string StripAnsiEscapes(const std::string& text) {
    std::string result = text;
    StripAnsiEscapesInPlace(result);
    return result;
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 when there is none
// there: no overlong form, no surrogate, nothing above U+10FFFF. U+FFFE and U+FFFF are refused
// as well, since XML forbids them.
std::size_t WellFormedLength(const std::string& text, std::size_t i) {
    const std::size_t left = text.size() - i;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const auto tail = [&](std::size_t k) { return k < left && (at(k) & 0xC0) == 0x80; };
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;  // a continuation byte, or the lead of an overlong 2-byte form
    if (c < 0xE0) return tail(1) ? 2 : 0;
    if (c < 0xF0) {
        if (left < 2) return 0;
        const unsigned char second = at(1);
        if (c == 0xE0 && second < 0xA0) return 0;  // overlong
        if (c == 0xED && second > 0x9F) return 0;  // surrogate
        if (!tail(1) || !tail(2)) return 0;
        if (c == 0xEF && second == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)) return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (left < 2) return 0;
        const unsigned char second = at(1);
        if (c == 0xF0 && second < 0x90) return 0;  // overlong
        if (c == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
        return tail(1) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// Keeps the well-formed sequences in the text's own memory: it writes behind where it reads.
void SanitizeUtf8InPlace(std::string& text) {
    std::size_t kept = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = WellFormedLength(text, i);
        if (length == 0) {
            ++i;  // the byte starts nothing well-formed; what follows is looked at afresh
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (length > 1 || c >= 0x20 || c == '\t' || c == '\n') {
            for (std::size_t b = 0; b < length; ++b) text[kept++] = text[i + b];
        }
        i += length;
    }
    text.resize(kept);
}

}  // namespace

std::string SanitizeUtf8(const std::string& text) {
    std::string result = text;
    SanitizeUtf8InPlace(result);
    return result;
}

std::string CleanCommandOutput(const std::string& text) {
    std::string result = text;
    CleanCommandOutputInPlace(result);
    return result;
}

void CleanCommandOutputInPlace(std::string& text) {
    StripAnsiEscapesInPlace(text);
    SanitizeUtf8InPlace(text);
}

std::string EscapeName(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const std::size_t length = WellFormedLength(name, i);
        if (length > 1 || (length == 1 && c >= 0x20 && c != 0x7F && c != '\\')) {
            result.append(name, i, length);
            i += length;
            continue;
        }
        result += {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
        ++i;
    }
    return result;
}

std::string UnescapeName(const std::string& text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 &&
            hex(text[i + 3]) >= 0) {
            result.push_back(static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3])));
            i += 4;
        } else {
            result.push_back(text[i++]);
        }
    }
    return result;
}

std::string GetScriptShell() {
    if (std::filesystem::exists("/bin/bash")) return "/bin/bash";
    return "/bin/sh";
}

std::string GetTerminalShell() {
    if (std::filesystem::exists("/bin/bash")) return "/bin/bash";
    if (std::filesystem::exists("/bin/csh")) return "/bin/csh";
    return "/bin/sh";
}

std::string GenerateUuid() {
    uuid_t uuid;
    uuid_generate(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

json_t* ParseJson(const std::string& text) {
    json_error_t error;
    return json_loads(text.c_str(), 0, &error);
}

}  // namespace Util
