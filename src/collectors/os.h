// The operating system and its people: release, boot time, root device, accounts, groups, sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Data {

struct OsData {
    std::string name;     // name and version as the distribution words them
    std::string version;
    std::optional<std::chrono::system_clock::time_point> installDate;
};

struct UserData {
    std::string name;
    std::string fullName;
    std::string homeDirectory;
    bool lockedOut = false;
    bool disabled = false;  // the account has expired
    bool passwordExpired = false;
    bool passwordRequired = true;
    std::optional<std::chrono::system_clock::time_point> passwordLastSet;
};

struct SessionData {
    std::int32_t sessionId = 0;  // process id of the login record
    std::string userName;
    std::string displayName;
    std::string sessionName;  // terminal line
    std::string clientName;   // "Local" or the remote host
    std::optional<std::chrono::system_clock::time_point> lastInputTime;
    std::string state;
    std::optional<std::chrono::system_clock::time_point> logonTime;
};

struct GroupData {
    std::string groupId;
    std::string name;
    std::string members;  // comma-separated, as in the group file
};

class IOsCollector {
public:
    virtual ~IOsCollector() = default;
    virtual std::optional<OsData> GetOsData() = 0;
    virtual std::optional<std::chrono::system_clock::time_point> GetBootTime() = 0;
    virtual std::optional<std::string> GetSystemDisk() = 0;
    // Ordinary accounts (uid 1000 to 60000) in file order.
    virtual std::optional<std::vector<UserData>> GetUsers() = 0;
    virtual std::optional<std::vector<SessionData>> GetLoggedInUsers() const = 0;
    virtual std::optional<std::vector<GroupData>> GetGroups() = 0;
    virtual std::optional<std::string> GetLastLogin() = 0;
};

}  // namespace Data
