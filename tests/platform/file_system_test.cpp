#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/full_io.h"
#include "platform/replace_file.h"
#include "support/files.h"

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

class FileSystemTest : public ::testing::Test {
protected:
    void Put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string Get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    Support::TempFolder folder;
    fs::path root = folder.Path();
    Util::FileSystem files;
};

TEST_F(FileSystemTest, WriteAndReadKeepEveryByte) {
    std::string text(200000, 'x');
    text[10] = '\0';
    text[150000] = '\n';
    ASSERT_TRUE(files.WriteFile(root / "a", text));
    EXPECT_EQ(files.ReadFile(root / "a"), text);

    // A shorter text over a longer file leaves exactly the new text.
    ASSERT_TRUE(files.WriteFile(root / "a", "short"));
    EXPECT_EQ(Get(root / "a"), "short");

    ASSERT_TRUE(files.WriteFile(root / "empty", ""));
    EXPECT_EQ(files.ReadFile(root / "empty"), std::string());
}

TEST_F(FileSystemTest, ReadFailuresGiveNoValue) {
    EXPECT_EQ(files.ReadFile(root / "missing"), std::nullopt);
    EXPECT_EQ(files.ReadFile(root), std::nullopt);  // a directory opens but cannot be read
}

TEST_F(FileSystemTest, ReadsPseudoFilesWithoutSize) {
    const auto status = files.ReadFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST_F(FileSystemTest, WriteFailuresGiveFalse) {
    EXPECT_FALSE(files.WriteFile(root / "no-such-dir" / "a", "text"));
    EXPECT_FALSE(fs::exists(root / "no-such-dir"));
    // /dev/full opens fine and fails every write, as a full disk does.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(files.WriteFile("/dev/full", "text"));
}

TEST_F(FileSystemTest, ReplacementIsWholeOrNothing) {
    const fs::path target = root / "target";
    const auto mode = [](const fs::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 07777;
    };
    const auto names = [this] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    Put(target, "old");
    // The content goes through a temporary beside the target, named as asked.
    Util::Replacement how;
    how.mode = 0751;
    how.temporaryName = ".named";
    fs::path temporary;
    EXPECT_TRUE(Util::ReplaceFileFrom(target.string(), how, [&](int fd) {
        char link[PATH_MAX] = {};
        if (::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1) > 0) temporary = link;
        return !Util::WriteAll(fd, "new").Failed();
    }));
    EXPECT_EQ(temporary.parent_path(), fs::canonical(root));
    EXPECT_EQ(temporary.filename().string().rfind(".named.", 0), 0u) << temporary;
    EXPECT_EQ(Get(target), "new");
    EXPECT_EQ(mode(target), 0751u);

    // A failed fill leaves the old file and no temporary.
    EXPECT_FALSE(Util::ReplaceFileFrom(target.string(), how, [](int fd) {
        Util::WriteAll(fd, "partial");
        return false;
    }));
    EXPECT_EQ(Get(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"target"});

    // ReplaceFile keeps the mode of the file it replaces; a new file gets 0600.
    ASSERT_TRUE(files.ReplaceFile(target, "third"));
    EXPECT_EQ(Get(target), "third");
    EXPECT_EQ(mode(target), 0751u);
    ASSERT_TRUE(files.ReplaceFile(root / "fresh", "x"));
    EXPECT_EQ(mode(root / "fresh"), 0600u);
    EXPECT_FALSE(files.ReplaceFile(root / "no-such-dir" / "a", "x"));
    EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "target"}));
}

TEST_F(FileSystemTest, Remove) {
    fs::create_directories(root / "tree" / "sub");
    Put(root / "tree" / "sub" / "f", "1");
    Put(root / "file", "1");

    EXPECT_FALSE(files.Remove(root / "missing", true));
    EXPECT_FALSE(files.Remove(root / "missing", false));
    EXPECT_FALSE(files.Remove(root / "tree", false));
    EXPECT_TRUE(fs::exists(root / "tree" / "sub" / "f"));
    EXPECT_TRUE(files.Remove(root / "tree", true));
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_TRUE(files.Remove(root / "file", false));
    EXPECT_FALSE(fs::exists(root / "file"));
}

TEST_F(FileSystemTest, CreateDirectoryOnlyCreatesTheLastComponent) {
    EXPECT_TRUE(files.CreateDirectory(root / "d"));
    EXPECT_TRUE(fs::is_directory(root / "d"));
    EXPECT_FALSE(files.CreateDirectory(root / "d"));
    EXPECT_FALSE(files.CreateDirectory(root / "missing" / "d"));
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(FileSystemTest, ListDirectoryGivesFullPathsOfDirectEntries) {
    fs::create_directories(root / "list" / "sub");
    Put(root / "list" / "f", "");
    Put(root / "list" / "sub" / "deep", "");

    auto entries = files.ListDirectory(root / "list");
    ASSERT_TRUE(entries);
    std::sort(entries->begin(), entries->end());
    EXPECT_EQ(*entries, (std::vector<fs::path>{root / "list" / "f", root / "list" / "sub"}));

    EXPECT_EQ(files.ListDirectory(root / "list" / "sub" / "deep"), std::nullopt);
    EXPECT_EQ(files.ListDirectory(root / "missing"), std::nullopt);
    fs::create_directory(root / "empty");
    EXPECT_EQ(files.ListDirectory(root / "empty"), std::vector<fs::path>{});
}

TEST_F(FileSystemTest, Copy) {
    Put(root / "src", "new");
    Put(root / "dst", "old and longer");
    EXPECT_TRUE(files.Copy(root / "src", root / "dst"));
    EXPECT_EQ(Get(root / "dst"), "new");

    // Into an existing directory, a file keeps its name.
    fs::create_directory(root / "into");
    EXPECT_TRUE(files.Copy(root / "src", root / "into"));
    EXPECT_EQ(Get(root / "into" / "src"), "new");

    // A tree lands whole in a destination that is created.
    fs::create_directories(root / "tree" / "sub");
    Put(root / "tree" / "sub" / "f", "deep");
    EXPECT_TRUE(files.Copy(root / "tree", root / "copy"));
    EXPECT_EQ(Get(root / "copy" / "sub" / "f"), "deep");

    EXPECT_FALSE(files.Copy(root / "missing", root / "other"));
    EXPECT_FALSE(fs::exists(root / "other"));
}

TEST_F(FileSystemTest, ExistsFollowsLinks) {
    Put(root / "f", "");
    fs::create_symlink(root / "f", root / "link");
    fs::create_symlink(root / "gone", root / "dangling");
    EXPECT_TRUE(files.Exists(root / "f"));
    EXPECT_TRUE(files.Exists(root));
    EXPECT_TRUE(files.Exists(root / "link"));
    EXPECT_FALSE(files.Exists(root / "dangling"));
    EXPECT_FALSE(files.Exists(root / "missing"));
}

TEST_F(FileSystemTest, TimesAreTheWholeSecondsOfTheFollowedTarget) {
    Put(root / "f", "");
    const struct timespec times[2] = {{1000000000, 700000000}, {1200000000, 300000000}};  // access, write
    ASSERT_EQ(utimensat(AT_FDCWD, (root / "f").c_str(), times, 0), 0);
    fs::create_symlink(root / "f", root / "link");
    struct stat status {};
    ASSERT_EQ(stat((root / "f").c_str(), &status), 0);

    for (const fs::path& path : {root / "f", root / "link"}) {
        EXPECT_EQ(files.GetLastAccessTime(path), Clock::from_time_t(1000000000));
        EXPECT_EQ(files.GetLastWriteTime(path), Clock::from_time_t(1200000000));
        EXPECT_EQ(files.GetStatusChangeTime(path), Clock::from_time_t(status.st_ctim.tv_sec));
    }
    EXPECT_EQ(files.GetLastAccessTime(root / "missing"), std::nullopt);
    EXPECT_EQ(files.GetLastWriteTime(root / "missing"), std::nullopt);
    EXPECT_EQ(files.GetStatusChangeTime(root / "missing"), std::nullopt);
}

}  // namespace

namespace {

TEST_F(FileSystemTest, KeptFileIsReadWholeAndAfreshThroughOneDescriptor) {
    const fs::path path = root / "kept";
    const std::string large(10000, 'x');  // beyond the first read's buffer
    Put(path, "first");
    const std::unique_ptr<Util::IKeptFile> kept = files.OpenKept(path);
    ASSERT_NE(kept, nullptr);
    std::string text;
    ASSERT_TRUE(kept->Read(text));
    EXPECT_EQ(text, "first");
    Put(path, large);  // the same file, rewritten
    ASSERT_TRUE(kept->Read(text));
    EXPECT_EQ(text, large);
    Put(path, "short");
    ASSERT_TRUE(kept->Read(text));
    EXPECT_EQ(text, "short");

    // Beyond the bound it reads as a failure; a file that cannot be opened gives none.
    fs::resize_file(path, Util::IKeptFile::kMaxBytes + 1);
    EXPECT_FALSE(kept->Read(text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(files.OpenKept(root / "missing"), nullptr);
}

TEST_F(FileSystemTest, KeptProcFileGivesTheFiguresOfTheMomentOfEachRead) {
    // The processor counters only grow: one read through the kept descriptor, a fresh read of
    // the file, another read through the kept descriptor.
    const std::unique_ptr<Util::IKeptFile> kept = files.OpenKept("/proc/stat");
    ASSERT_NE(kept, nullptr);
    const auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    const auto total = [&](const std::string& text) {
        std::istringstream line(firstLine(text));
        std::string label;
        unsigned long long sum = 0, value = 0;
        line >> label;
        while (line >> value) sum += value;
        return sum;
    };
    std::string before, after;
    ASSERT_TRUE(kept->Read(before));
    const std::optional<std::string> fresh = files.ReadFile("/proc/stat");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(kept->Read(after));
    EXPECT_EQ(firstLine(before).substr(0, 4), "cpu ");
    EXPECT_LE(total(before), total(*fresh));
    EXPECT_LE(total(*fresh), total(after));
    // Reads go on showing new figures: the kept descriptor is not at its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (firstLine(after) == firstLine(before) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(kept->Read(after));
    }
    EXPECT_LT(total(before), total(after));
}

}  // namespace
