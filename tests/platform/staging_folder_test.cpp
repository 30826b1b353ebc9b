// The checks of the folders an update is staged in and copied into, on trees of the test's own
// below the temporary folder (root's, sticky): owners and modes as a user of uid 1234 would meet
// them. Needs root to give folders away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/staging_folder.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 1234;

bool Owned(const std::string& path, uid_t user, gid_t group, mode_t mode)
{
    return ::lchown(path.c_str(), user, group) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Each case makes folder/real/update and reaches it so, or as folder/parent/update through a link:
// the staging folder's check, and the destination folder's, which lets the last name be a link. A
// fault above the last folder names the folder.
TEST(StagingFolderCheck, EveryFolderFromTheRootDownIsRootsAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to a user";
    const Support::TempFolder folder;
    const std::string real = folder / "real";
    const std::string parent = folder / "parent";
    const std::string staging = parent + "/update";
    const std::string realStaging = real + "/update";
    const auto asParent = [&] { fs::create_directory_symlink("real", parent); };
    struct Case {
        const char* name;
        std::function<bool()> prepare;
        std::string stagingFault;  // StagingFolderFault(staging)
        std::string destinationFault;  // DestinationFolderFault(staging)
    };
    const std::vector<Case> cases = {
        {"parent 0755 root", [&] { return Owned(real, 0, 0, 0755); }, "", ""},
        {"parent 0775 root:root", [&] { return Owned(real, 0, 0, 0775); }, "", ""},
        {"parent 0777 root", [&] { return Owned(real, 0, 0, 0777); }, real + " writable by others",
         real + " writable by others"},
        {"parent 0775 root:1234", [&] { return Owned(real, 0, kUser, 0775); }, real + " writable by group 1234",
         real + " writable by group 1234"},
        {"parent 1777 root", [&] { return Owned(real, 0, 0, 01777); }, "", ""},
        {"parent 1775 root:1234", [&] { return Owned(real, 0, kUser, 01775); }, "", ""},
        {"parent 0755 owned by the user", [&] { return Owned(real, kUser, kUser, 0755); }, real + " owned by user 1234",
         real + " owned by user 1234"},
        {"parent 1777 owned by the user", [&] { return Owned(real, kUser, 0, 01777); }, real + " owned by user 1234",
         real + " owned by user 1234"},
        {"staging folder 1777", [&] { return Owned(realStaging, 0, 0, 01777); }, "writable by others",
         "writable by others"},
        {"staging folder 1770 root:1234", [&] { return Owned(realStaging, 0, kUser, 01770); }, "writable by group 1234",
         "writable by group 1234"},
        {"staging folder 0770 root:1234", [&] { return Owned(realStaging, 0, kUser, 0770); }, "writable by group 1234",
         "writable by group 1234"},
        {"staging folder owned by the user", [&] { return Owned(realStaging, kUser, 0, 0700); }, "owned by user 1234",
         "owned by user 1234"},
        {"staging folder a link of root's",
         [&] {
             fs::rename(realStaging, real + "/elsewhere");
             fs::create_directory_symlink("elsewhere", realStaging);
             return true;
         },
         "not a folder", ""},
    };
    const std::vector<Case> linkCases = {
        {"root's link to a folder of root's", [&] { return true; }, "", ""},
        {"root's link to a folder everyone may write", [&] { return Owned(real, 0, 0, 0777); },
         real + " writable by others", real + " writable by others"},
        {"the user's link to a folder of root's", [&] { return ::lchown(parent.c_str(), kUser, kUser) == 0; },
         parent + " a link owned by user 1234", parent + " a link owned by user 1234"},
    };
    const auto run = [&](const Case& test, bool throughLink) {
        SCOPED_TRACE(test.name);
        fs::remove_all(real);
        fs::remove_all(parent);
        fs::create_directories(realStaging);
        ::chmod(real.c_str(), 0755);
        ::chmod(realStaging.c_str(), 0750);
        if (throughLink)
            asParent();
        ASSERT_TRUE(test.prepare());
        const std::string path = throughLink ? staging : realStaging;
        EXPECT_EQ(Util::StagingFolderFault(path), test.stagingFault);
        EXPECT_EQ(Util::DestinationFolderFault(path), test.destinationFault);
    };
    for (const Case& test : cases)
        run(test, false);
    for (const Case& test : linkCases)
        run(test, true);
}

// Links on the way are followed as the kernel follows them: relative ones from the folder that
// holds them, ".." included, and only so many.
TEST(StagingFolderCheck, LinksOnTheWayLeadWhereLookupLeads)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to a user";
    const Support::TempFolder folder;
    fs::create_directories(folder / "open/update");
    ASSERT_TRUE(Owned(folder / "open", 0, 0, 0777));
    fs::create_directories(folder / "safe/update");
    ASSERT_TRUE(Owned(folder / "safe", 0, 0, 0755));
    fs::create_directories(folder / "hops");
    // "hops/back" leads through ".." to the folder the link's own folder is in.
    fs::create_directory_symlink("../open", folder / "hops/back");
    EXPECT_EQ(Util::StagingFolderFault(folder / "hops/back/update"), folder / "open writable by others");
    fs::create_directory_symlink(folder / "safe", folder / "hops/absolute");
    EXPECT_EQ(Util::StagingFolderFault(folder / "hops/absolute/update"), "");
    fs::create_directory_symlink("loop", folder / "hops/loop");
    EXPECT_EQ(Util::StagingFolderFault(folder / "hops/loop/update"),
              folder / "hops/loop more than 40 links on the way");
    EXPECT_EQ(Util::StagingFolderFault(folder / "hops/missing/update"),
              folder / "hops/missing: No such file or directory");
    EXPECT_EQ(Util::StagingFolderFault("relative/update"), "not an absolute path");
}

// The staging folder is the folder a path ends on, whatever the spelling: a folder everyone may
// write to (sticky, as /tmp) passes as a folder above, and is refused as the staging folder also
// when the path reaches it through "..", ".", a slash at the end or a link on the way. A link as
// the last name is refused; as a destination folder, the folder it leads to gets the strict check.
TEST(StagingFolderCheck, FolderThePathEndsOnGetsTheStrictCheckHoweverSpelled)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to a user";
    const Support::TempFolder folder;
    const std::string real = folder / "real";
    fs::create_directories(real + "/shared/sub");
    ASSERT_TRUE(Owned(real, 0, 0, 0755));
    ASSERT_TRUE(Owned(real + "/shared", 0, 0, 01777));
    ASSERT_TRUE(Owned(real + "/shared/sub", 0, 0, 0750));
    fs::create_directory_symlink("real", folder / "link");
    fs::create_directory_symlink(".", real + "/shared/self");
    fs::create_directory_symlink("..", real + "/shared/sub/up");
    const std::pair<std::string, std::string> cases[] = {
        {"real/shared", "writable by others"},
        {"real/shared/", "writable by others"},
        {"real/shared//", "writable by others"},
        {"real/shared/.", "writable by others"},
        {"real/./shared", "writable by others"},
        {"real/shared/sub/..", "writable by others"},
        {"real/shared/sub/../", "writable by others"},
        {"real/shared/sub/../.", "writable by others"},
        {"link/shared", "writable by others"},
        {"link/shared/sub/..", "writable by others"},
        {"real/shared/sub/up/.", "not a folder"},
        {"real/shared/sub/up/sub/..", "writable by others"},
        {"real/shared/self", "not a folder"},
        {"real/shared/self/", "not a folder"},
        {"real/shared/sub", ""},
        {"real/shared/sub/../sub", ""},
        {"real/shared/self/..", ""},
        {"real/shared/..", ""},
        {"real/shared/sub/../..", ""},
    };
    for (const auto& [spelling, fault] : cases) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(Util::StagingFolderFault(folder / spelling), fault);
        if (fault != "not a folder") {
            EXPECT_EQ(Util::DestinationFolderFault(folder / spelling), fault);
        }
    }
    for (const char* spelling : {"real/shared/self", "real/shared/self/", "real/shared/sub/up/."})
        EXPECT_EQ(Util::DestinationFolderFault(folder / spelling), "writable by others") << spelling;
}

}  // namespace
