// Rewrites on a full file system: a small tmpfs in a private mount namespace, filled up.
// The configuration file must stay whole and readable, and no temporary file may remain.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/configuration.h"
#include "support/config_test_support.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

constexpr int kNoNamespace = 77;

// Mounts a 64 KiB tmpfs on folder in a new mount namespace of this (child) process.
bool MountSmallTmpfs(const std::string& folder)
{
    return Support::PrivateMounts().empty() && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
}

// Fills the file system until a write fails.
void Fill(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return;
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
    }
    std::fclose(file);
}

// The checks of the child; returns the number of the first failed check, 0 when all pass.
int RunOnFullDisk(const std::string& folder)
{
    if (!MountSmallTmpfs(folder))
        return kNoNamespace;
    const std::string path = folder + "/config.xml";
    // A plain password: the first read wants to write the file back.
    Support::WriteText(path, "<config>\n\t<!-- " + std::string(6000, 'c') +
                                 " -->\n\t<Account Username='operator' Password='secret-pw'/>\n"
                                 "\t<ComputerInformation Name='host' Group='g'/>\n\t<MaintenanceMode>false</MaintenanceMode>\n"
                                 "</config>\n");
    const std::string original = Support::ReadText(path);
    Fill(folder + "/filler");

    Util::UtilFactory factory;
    Core::Configuration config(factory, path);
    Support::ClearLog();
    if (!config.Read())
        return 1;  // a failed write-back does not fail the reading
    if (!Support::Logged(LOG_ERR, "Can't write updated config file") || config.GetPassword() != "secret-pw")
        return 2;
    config.SetGroupName(std::string(8000, 'g'));
    config.SetMaintenanceMode(true);
    if (!Support::Logged(LOG_ERR, "Exception during WriteGroupName: Can't write updated config file") ||
        !Support::Logged(LOG_ERR, "Could not write to configuration file"))
        return 3;
    if (Support::ReadText(path) != original)
        return 4;
    if (Support::Listing(folder) != "config.xml filler")
        return 5;

    // With room again, the same change lands whole.
    ::unlink((folder + "/filler").c_str());
    config.SetMaintenanceMode(true);
    if (!config.Read() || !config.GetMaintenanceMode() || Support::Listing(folder) != "config.xml")
        return 6;
    return 0;
}

TEST(FullDisk, RewritesNeverLeaveAPartialFile)
{
    Support::TempFolder dir;
    const Support::ChildResult result =
        Support::RunInChild([] { return std::string(); }, [&] { return std::to_string(RunOnFullDisk(dir.Path())); });
    ASSERT_EQ(result.status, Support::ChildResult::Done) << result.text;
    if (result.text == std::to_string(kNoNamespace))
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result.text, "0") << "check " << result.text << " failed";
}

}  // namespace
