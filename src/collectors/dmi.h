// SMBIOS/DMI tables as dmidecode prints them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Data {

enum class DmiType {
    Bios = 0,
    System = 1,
    BaseBoard = 2,
    Chassis = 3,
    Processor = 4,
    MemoryController = 5,
    SystemBoot = 6,  // SMBIOS structure 32
};

// The SMBIOS structure number as dmidecode takes it after "-t"; throws std::runtime_error on other values.
std::string DmiTypeToText(DmiType type);

// One record: lower-cased keys ("serial number") to values as printed.
using DmiRecord = std::map<std::string, std::string>;

class IDmiDecode {
public:
    virtual ~IDmiDecode() = default;
    // The first record of the type.
    virtual std::optional<DmiRecord> GetRecord(DmiType type) noexcept = 0;
    // The handles ("0x0400") of all records of the type, in table order.
    virtual std::vector<std::string> GetRecordHandles(DmiType type) = 0;
    virtual std::optional<DmiRecord> GetRecordByHandle(const std::string& handle) noexcept = 0;
    // "3.0.0" from the header line "SMBIOS 3.0.0 present."
    virtual std::optional<std::string> GetSmbiosVersion() = 0;
};

}  // namespace Data
