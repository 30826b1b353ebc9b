// The reporting modules and the report-type ids by which the rest of the system names them.
#pragma once

#include <optional>

namespace Data {

enum class ReportingModuleType {
    Core = 0,
    Drive = 1,
    Network = 2,
    Ip = 3,
    Assets = 4,
    Applications = 5,
    // 6 has no module.
    UserAccount = 7,
};

// Value + 1 for the values 0 to 7, else 0.
int ToReportTypeId(ReportingModuleType type) noexcept;
// Id - 1 for the ids 1 to 8 (7 gives the value 6, which has no module), else empty.
std::optional<ReportingModuleType> FromReportTypeId(int id) noexcept;

}  // namespace Data
