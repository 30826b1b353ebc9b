// Operating-system collector: release files, /proc/stat, the account files, the login records, df and last.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/os.h"
#include "platform/util_factory.h"

namespace Data {

class OsCollector final : public IOsCollector {
public:
    explicit OsCollector(Util::IUtilFactory& factory);

    std::optional<OsData> GetOsData() override;
    std::optional<std::chrono::system_clock::time_point> GetBootTime() override;
    std::optional<std::string> GetSystemDisk() override;
    std::optional<std::vector<UserData>> GetUsers() override;
    // Scans of the login records are serialised process-wide: libc has one cursor over them.
    std::optional<std::vector<SessionData>> GetLoggedInUsers() const override;
    std::optional<std::vector<GroupData>> GetGroups() override;
    // The most recent real login; reboot entries and the "wtmp begins" line are passed over.
    std::optional<std::string> GetLastLogin() override;

    // Group 1 of the first line that matches the expression whole (one group); empty otherwise.
    static std::optional<std::string> FindFirstMatch(const std::vector<std::string>& lines, const std::string& expression);

private:
    std::optional<std::string> ReadFile(const std::string& path) const;
    std::optional<std::string> RunCommand(const std::string& commandLine) const;
    // Completes the record from the user's line of the shadow file's text; the hash is tested, never copied.
    static void ReadShadowEntry(const std::string& shadow, UserData& user);

    std::unique_ptr<Util::IFileSystem> fileSystem;
    std::unique_ptr<Util::IProcessFactory> processFactory;
    std::unique_ptr<Util::ISystemApiWrapper> systemApi;
};

}  // namespace Data
