// DMI reader: runs dmidecode and parses its text; installs dmidecode once when it is missing.
// The output of each finished run is kept for the life of the reader (the tables change only
// with a reboot). Not safe for concurrent calls: the system collector is its only user.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/dmi.h"
#include "platform/util_factory.h"

namespace Data {

class DmiDecode final : public IDmiDecode {
public:
    explicit DmiDecode(Util::IUtilFactory& factory);

    std::optional<DmiRecord> GetRecord(DmiType type) noexcept override;
    std::vector<std::string> GetRecordHandles(DmiType type) override;
    std::optional<DmiRecord> GetRecordByHandle(const std::string& handle) noexcept override;
    std::optional<std::string> GetSmbiosVersion() override;

    // Parsers of dmidecode's output. Any text is accepted; none of them throws.
    // The first record of the output (header lines count too); empty when no line is "Key: value".
    static std::optional<DmiRecord> ParseRecord(const std::string& output) noexcept;
    static std::vector<std::string> ParseRecordHandles(const std::string& output) noexcept;
    static std::optional<std::string> ParseSmbiosVersion(const std::string& output) noexcept;

private:
    bool EnsureDmidecode();
    bool FindDmidecode();
    std::optional<std::string> Run(const std::vector<std::string>& arguments);

    std::unique_ptr<Util::IPackageManager> packageManager;
    std::unique_ptr<Util::IProcessFactory> processFactory;
    std::string dmidecodePath;  // set once dmidecode answered "--version"
    bool installTried = false;  // the package tool runs at most once per reader
    std::map<std::string, std::optional<std::string>> outputs;  // by arguments; empty for a failed run
};

}  // namespace Data
