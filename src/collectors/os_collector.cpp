#include "collectors/os_collector.h"

#include <utmpx.h>

#include <cstring>
#include <mutex>
#include <regex>
#include <string_view>

#include "platform/scope_guard.h"
#include "platform/strings.h"

namespace Data {

namespace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Seconds since the epoch as a time point; empty when the clock cannot hold them.
std::optional<TimePoint> FromSeconds(std::uint64_t seconds) {
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
    if (seconds > static_cast<std::uint64_t>(limit)) return std::nullopt;
    return TimePoint(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

bool IsDigits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The fields of a colon-separated line, as views into it.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        line.remove_prefix(colon + 1);
    }
}

std::optional<std::uint64_t> Number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    return Util::ToUnsignedLongLong(std::string(digits));
}

// A fixed-size record field that need not end in NUL.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The system library keeps one cursor over the login records per process.
std::mutex loginRecordsMutex;

// Holds the text of the shadow file and wipes it when done, so no hash outlives the read.
struct WipedText {
    std::string text;
    ~WipedText() {
        if (!text.empty()) explicit_bzero(text.data(), text.size());
    }
};

}  // namespace

OsCollector::OsCollector(Util::IUtilFactory& factory)
    : fileSystem(factory.CreateFileSystem()),
      processFactory(factory.CreateProcessFactory()),
      systemApi(factory.CreateSystemApiWrapper()) {}

std::optional<std::string> OsCollector::ReadFile(const std::string& path) const {
    if (!fileSystem) return std::nullopt;
    return fileSystem->ReadFile(path);
}

std::optional<std::string> OsCollector::RunCommand(const std::string& commandLine) const {
    if (!processFactory) return std::nullopt;
    const auto process = processFactory->CreateProcess(commandLine);
    if (!process || !process->Succeeded()) return std::nullopt;
    auto output = process->GetOutput();
    if (output.empty()) return std::nullopt;
    return output;
}

std::optional<std::string> OsCollector::FindFirstMatch(const std::vector<std::string>& lines, const std::string& expression) {
    try {
        const std::regex pattern(expression, std::regex::ECMAScript);
        for (const auto& line : lines) {
            std::smatch match;
            if (std::regex_match(line, match, pattern) && match.size() == 2) return match[1].str();
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<OsData> OsCollector::GetOsData() {
    OsData data;
    try {
        if (fileSystem) {
            const auto changed = fileSystem->GetStatusChangeTime("/");
            if (changed && *changed > TimePoint{}) data.installDate = changed;
        }
        if (const auto osRelease = ReadFile("/etc/os-release")) {
            const auto lines = Util::Split(*osRelease, '\n');
            if (auto name = FindFirstMatch(lines, R"re(^PRETTY_NAME="(.+)"$)re")) data.name = *name;
            if (auto version = FindFirstMatch(lines, R"re(^VERSION="(.+)"$)re")) data.version = *version;
        } else if (const auto systemRelease = ReadFile("/etc/system-release")) {
            data.name = Util::Trim(*systemRelease);
        } else if (const auto platform = ReadFile("/etc/platform")) {
            data.name = Util::Trim(*platform);
            if (const auto version = ReadFile("/etc/version")) {
                data.version = Util::Trim(*version);
                data.name += " " + data.version;
            }
        }
    } catch (...) {
    }
    // What the files hold may be in any encoding; the records carry valid UTF-8 only.
    data.name = Util::SanitizeUtf8(data.name);
    data.version = Util::SanitizeUtf8(data.version);
    return data;
}

std::optional<TimePoint> OsCollector::GetBootTime() {
    try {
        const auto stat = ReadFile("/proc/stat");
        if (!stat) return std::nullopt;
        const auto seconds = FindFirstMatch(Util::Split(*stat, '\n'), R"(^btime\s(\d+)$)");
        // 64 bits: a boot after 2038 is still a boot time.
        const auto value = seconds ? Util::ToUnsignedLongLong(*seconds) : std::nullopt;
        if (!value) return std::nullopt;
        return FromSeconds(*value);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> OsCollector::GetSystemDisk() {
    try {
        const auto output = RunCommand("df /");
        if (!output) return std::nullopt;
        static const std::regex rootLine(R"(^(\S+)\s+.+\/$)", std::regex::ECMAScript);
        for (const auto& line : Util::Split(*output, '\n')) {
            std::smatch match;
            if (std::regex_search(line, match, rootLine) && match.size() == 2) return Util::SanitizeUtf8(match[1].str());
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::vector<UserData>> OsCollector::GetUsers() {
    try {
        const auto passwd = ReadFile("/etc/passwd");
        if (!passwd) return std::nullopt;
        WipedText shadow;
        bool haveShadow = false;
        std::vector<UserData> users;
        for (const auto& line : Util::Split(*passwd, '\n')) {
            // name:password:uid:gid:comment:home[:shell]
            const auto fields = Fields(line);
            if (fields.size() < 6 || fields[0].empty() || fields[1].empty()) continue;
            if (fields[2].empty() || !IsDigits(fields[2]) || fields[3].empty() || !IsDigits(fields[3])) continue;
            const auto uid = Util::ToInt(std::string(fields[2]));
            const auto gid = Util::ToInt(std::string(fields[3]));
            if (!uid || !gid) continue;
            // Ordinary accounts: root, system accounts and nobody (65534) drop out.
            if (*uid < 1000 || *uid > 60000) continue;
            UserData user;
            user.name = std::string(fields[0]);
            user.fullName = std::string(fields[4]);
            user.homeDirectory = std::string(fields[5]);
            if (!haveShadow) {
                if (auto text = ReadFile("/etc/shadow")) shadow.text = std::move(*text);
                haveShadow = true;
            }
            if (!shadow.text.empty()) ReadShadowEntry(shadow.text, user);
            user.name = Util::SanitizeUtf8(user.name);
            user.fullName = Util::SanitizeUtf8(user.fullName);
            user.homeDirectory = Util::SanitizeUtf8(user.homeDirectory);
            users.push_back(std::move(user));
        }
        return users;
    } catch (...) {
        return std::nullopt;
    }
}

void OsCollector::ReadShadowEntry(const std::string& shadow, UserData& user) {
    std::string_view text = shadow;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // name:password:last change:minimum:maximum:warning:inactivity:expiry:reserved
        const auto fields = Fields(line);
        if (fields.size() < 9 || fields[0].empty() || fields[0] != user.name) continue;
        bool numeric = true;
        for (std::size_t i = 2; i <= 7; ++i) numeric = numeric && IsDigits(fields[i]);
        if (!numeric) continue;

        const std::string_view password = fields[1];
        user.lockedOut = !password.empty() && password.front() == '!';
        user.passwordRequired = !password.empty();

        const auto lastChange = Number(fields[2]);
        const auto maximumAge = Number(fields[4]);
        const auto expiry = Number(fields[7]);
        if (lastChange && *lastChange <= UINT64_MAX / 86400) user.passwordLastSet = FromSeconds(*lastChange * 86400);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
        const std::uint64_t today = static_cast<std::uint64_t>(now) / 86400;
        if (lastChange && maximumAge) {
            std::uint64_t expires = 0;
            user.passwordExpired = !__builtin_add_overflow(*lastChange, *maximumAge, &expires) && expires < today;
        }
        if (expiry) user.disabled = *expiry < today;
        return;
    }
}

std::optional<std::vector<SessionData>> OsCollector::GetLoggedInUsers() const {
    if (!systemApi) return std::nullopt;
    std::lock_guard lock(loginRecordsMutex);
    try {
        systemApi->setutxent();
        const auto end = Util::MakeScopeGuard([this] { systemApi->endutxent(); });

        std::vector<SessionData> sessions;
        while (const struct utmpx* record = systemApi->getutxent()) {
            const std::string user = Util::SanitizeUtf8(Field(record->ut_user));
            const std::string rawLine = Field(record->ut_line);
            const std::string line = Util::SanitizeUtf8(rawLine);
            if (user.empty() || record->ut_type != USER_PROCESS || line == "~") continue;
            const std::string host = Util::SanitizeUtf8(Field(record->ut_host));

            SessionData session;
            session.sessionId = record->ut_pid;
            session.userName = user;
            session.sessionName = line;
            if (host == ":0" || Util::StartsWith(host, "tty")) {
                session.displayName = user + " - Current Display";
                session.clientName = "Local";
            } else {
                session.displayName = user + " - " + line;
                session.clientName = host.empty() ? "Local" : host;
            }
            const std::int64_t loginSeconds = record->ut_tv.tv_sec;
            if (loginSeconds > 0) session.logonTime = FromSeconds(static_cast<std::uint64_t>(loginSeconds));
            if (fileSystem) session.lastInputTime = fileSystem->GetLastAccessTime("/dev/" + rawLine);
            session.state = "Active";
            sessions.push_back(std::move(session));
        }
        return sessions;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::vector<GroupData>> OsCollector::GetGroups() {
    try {
        const auto groupFile = ReadFile("/etc/group");
        if (!groupFile) return std::nullopt;
        std::vector<GroupData> groups;
        for (const auto& line : Util::Split(*groupFile, '\n')) {
            // name:password:gid:members, the members non-empty
            const auto fields = Fields(line);
            if (fields.size() < 4 || fields[0].empty() || fields[1].empty() || fields[2].empty() || !IsDigits(fields[2]))
                continue;
            const auto membersStart = static_cast<std::size_t>(fields[3].data() - line.data());
            if (membersStart >= line.size()) continue;
            groups.push_back({std::string(fields[2]), Util::SanitizeUtf8(std::string(fields[0])),
                              Util::SanitizeUtf8(line.substr(membersStart))});
        }
        return groups;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> OsCollector::GetLastLogin() {
    try {
        // Several entries: the newest may be a reboot, and an empty log prints only "wtmp begins ...".
        const auto output = RunCommand("last -n 20");
        if (!output) return std::nullopt;
        static const std::regex entry(R"(^(\S+)\s+(\S+)\s+\S+)", std::regex::ECMAScript);
        for (const auto& rawLine : Util::Split(*output, '\n')) {
            const std::string line = Util::Trim(rawLine);
            std::smatch match;
            if (!std::regex_search(line, match, entry) || match.size() != 3) continue;
            const std::string user = match[1].str();
            const std::string second = match[2].str();
            // "reboot   system boot ...", "shutdown system down ...", "wtmp begins ...".
            if (second == "system" || second == "begins" || user == "runlevel") continue;
            return Util::SanitizeUtf8(user);
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace Data
