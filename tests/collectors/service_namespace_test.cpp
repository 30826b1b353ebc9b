// The service list where systemd seems to run: a private /run in a mount namespace of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "collectors/service_list.h"
#include "support/collector_fakes.h"
#include "support/sandbox.h"

namespace {

using Support::ChildResult;

TEST(ServiceNamespace, RunningSystemdIsChosen) {
    if (!CollectorTest::Shell("command -v systemctl")) GTEST_SKIP() << "no systemctl here";
    const auto result = Support::RunInChild(
        [] {
            if (auto error = Support::PrivateMounts(); !error.empty()) return error;
            if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return Support::Errno("mount tmpfs");
            if (mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/system", 0755) != 0) return Support::Errno("mkdir");
            return std::string();
        },
        [] {
            Util::UtilFactory real;
            Data::Services services(real);
            // Without a manager behind the marker, systemctl's listing fails, and so does the list.
            const bool listed = CollectorTest::Shell("systemctl list-unit-files -t service -a 2>&1").has_value();
            return std::to_string(static_cast<int>(services.GetInitSystem())) + " " +
                   (services.GetServices().has_value() == listed ? "same" : "different");
        });
    if (result.status == ChildResult::Unsupported) GTEST_SKIP() << "mount namespaces not permitted here: " << result.text;
    ASSERT_EQ(result.status, ChildResult::Done) << result.text;
    EXPECT_EQ(result.text, std::to_string(static_cast<int>(Data::InitSystem::SYSTEMD)) + " same");
}

}  // namespace
