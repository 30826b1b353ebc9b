#include "collectors/proc_text.h"

#include <charconv>

namespace Data {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (Lower(text[i]) != lowerCase[i]) return false;
    return true;
}

// Walks one line at a time.
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {}
    bool Next(std::string_view& line) {
        if (rest_.empty()) return false;
        const std::size_t end = rest_.find('\n');
        line = rest_.substr(0, end);
        rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
        return true;
    }

private:
    std::string_view rest_;
};

// Reads a line from the front: blanks, words, numbers.
class Scanner {
public:
    explicit Scanner(std::string_view line) : rest_(line) {}
    // Skips blanks; false when there were none.
    bool Blanks() {
        std::size_t count = 0;
        while (count < rest_.size() && IsBlank(rest_[count])) ++count;
        rest_.remove_prefix(count);
        return count > 0;
    }
    // The text up to the next blank (or the end).
    std::string_view Word() {
        std::size_t count = 0;
        while (count < rest_.size() && !IsBlank(rest_[count])) ++count;
        const std::string_view word = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return word;
    }
    // Decimal digits; none for no digit or a value beyond 64 bits.
    std::optional<std::uint64_t> Number() {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
        if (end == rest_.data()) return std::nullopt;
        const std::size_t used = static_cast<std::size_t>(end - rest_.data());
        rest_.remove_prefix(used);
        if (error != std::errc()) return std::nullopt;
        return value;
    }
    // Skips decimal digits, however many; false for none.
    bool Digits() {
        std::size_t count = 0;
        while (count < rest_.size() && rest_[count] >= '0' && rest_[count] <= '9') ++count;
        rest_.remove_prefix(count);
        return count > 0;
    }
    std::string_view Rest() const { return rest_; }

private:
    std::string_view rest_;
};

}  // namespace

std::optional<CpuTimes> ParseCpuTimes(std::string_view text) {
    Lines lines(text);
    for (std::string_view line; lines.Next(line);) {
        Scanner scan(line);
        scan.Blanks();
        if (!EqualsIgnoringCase(scan.Word(), "cpu")) continue;
        std::uint64_t figures[4];
        bool complete = true;
        for (std::uint64_t& figure : figures) {
            const std::optional<std::uint64_t> number = scan.Blanks() ? scan.Number() : std::nullopt;
            if (!number) {
                complete = false;
                break;
            }
            figure = *number;
        }
        if (!complete) continue;
        const std::uint64_t busy = figures[0] + figures[1] + figures[2];
        return CpuTimes{busy, busy + figures[3]};
    }
    return std::nullopt;
}

MemoryData ParseMemoryFigures(std::string_view text) {
    MemoryData memory;
    Lines lines(text);
    for (std::string_view line; lines.Next(line);) {
        Scanner scan(line);
        scan.Blanks();
        const std::size_t colon = scan.Rest().find(':');
        if (colon == 0 || colon == std::string_view::npos) continue;
        const std::string_view key = scan.Rest().substr(0, colon);
        std::uint64_t* field = EqualsIgnoringCase(key, "memtotal")       ? &memory.total
                               : EqualsIgnoringCase(key, "memavailable") ? &memory.available
                               : EqualsIgnoringCase(key, "buffers")      ? &memory.buffers
                               : EqualsIgnoringCase(key, "cached")       ? &memory.cached
                                                                          : nullptr;
        if (!field) continue;
        Scanner value(scan.Rest().substr(colon + 1));
        if (!value.Blanks()) continue;
        const std::optional<std::uint64_t> kilobytes = value.Number();
        if (!kilobytes || !value.Blanks()) continue;
        const std::string_view unit = value.Rest().substr(0, 2);
        if (!EqualsIgnoringCase(unit, "kb")) continue;
        *field = *kilobytes << 10;
    }
    return memory;
}

void ParseInterfaceCounters(std::string_view text, std::vector<InterfaceCounters>& counters) {
    std::size_t used = 0;
    Lines lines(text);
    for (std::string_view line; lines.Next(line);) {
        Scanner scan(line);
        scan.Blanks();
        const std::string_view token = scan.Word();
        if (token.size() < 2 || token.back() != ':' || !scan.Blanks()) continue;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        bool complete = true;
        for (int column = 1; column <= 9 && complete; ++column) {
            if (column > 1 && !scan.Blanks()) {
                complete = false;
            } else if (column == 1 || column == 9) {
                const std::optional<std::uint64_t> number = scan.Number();
                complete = number.has_value();
                (column == 1 ? received : sent) = number.value_or(0);
            } else {
                complete = scan.Digits();  // only the two byte columns are read
            }
        }
        // The ninth column is followed by more.
        if (!complete || !scan.Blanks() || scan.Rest().empty()) continue;
        const std::string_view name = token.substr(0, token.size() - 1);
        std::size_t index = 0;
        while (index < used && counters[index].name != name) ++index;
        if (index == counters.size()) counters.emplace_back();
        if (index == used) ++used;
        InterfaceCounters& entry = counters[index];
        entry.name.assign(name.data(), name.size());
        entry.received = received;
        entry.sent = sent;
    }
    counters.resize(used);
}

}  // namespace Data
