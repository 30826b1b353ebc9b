#include "collectors/reporting_module_type.h"

namespace Data {

int ToReportTypeId(ReportingModuleType type) noexcept {
    const int value = static_cast<int>(type);
    return value >= 0 && value <= 7 ? value + 1 : 0;
}

std::optional<ReportingModuleType> FromReportTypeId(int id) noexcept {
    if (id < 1 || id > 8) return std::nullopt;
    return static_cast<ReportingModuleType>(id - 1);
}

}  // namespace Data
