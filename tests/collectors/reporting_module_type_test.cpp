#include "collectors/reporting_module_type.h"

#include <gtest/gtest.h>

namespace {

using Data::ReportingModuleType;

TEST(ReportTypeId, BothDirections) {
    EXPECT_EQ(Data::ToReportTypeId(ReportingModuleType::Core), 1);
    EXPECT_EQ(Data::ToReportTypeId(ReportingModuleType::Applications), 6);
    EXPECT_EQ(Data::ToReportTypeId(static_cast<ReportingModuleType>(6)), 7);
    EXPECT_EQ(Data::ToReportTypeId(ReportingModuleType::UserAccount), 8);
    EXPECT_EQ(Data::ToReportTypeId(static_cast<ReportingModuleType>(8)), 0);
    EXPECT_EQ(Data::ToReportTypeId(static_cast<ReportingModuleType>(-1)), 0);

    EXPECT_EQ(Data::FromReportTypeId(1), ReportingModuleType::Core);
    EXPECT_EQ(Data::FromReportTypeId(4), ReportingModuleType::Ip);
    EXPECT_EQ(Data::FromReportTypeId(7), static_cast<ReportingModuleType>(6));
    EXPECT_EQ(Data::FromReportTypeId(8), ReportingModuleType::UserAccount);
    for (int id : {0, 9, -1}) EXPECT_EQ(Data::FromReportTypeId(id), std::nullopt) << id;
}

}  // namespace
