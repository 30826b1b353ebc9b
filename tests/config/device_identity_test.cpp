// The device identifier, the version marker and the single-instance lock, on real files.
// The lock is checked from other processes with the real flock tool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config/device_identity.h"
#include "support/child_process.h"
#include "support/fakes.h"
#include "support/files.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

// 0 when another process can take the lock on the file at once, 1 when it is held.
int FlockFromAnotherProcess(const std::string& file)
{
    return Support::RunTool("/usr/bin/flock", {"-n", file, "true"}).exitCode;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class DeviceIdentityTest : public ::testing::Test {
protected:
    Support::TempFolder folder;
    std::string state = folder / "state";  // missing until something creates it
    std::string idFile = state + "/vexholm.id";
    Util::UtilFactory factory;
};

TEST_F(DeviceIdentityTest, FirstStartCreatesTheDirectoryTheLockFileAndAnIdentifier)
{
    Core::DeviceIdentity identity(factory, state);
    EXPECT_FALSE(identity.ReadVersionMarker());

    // The lock comes first at start-up: it creates the directory when missing.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(identity.Lock());
    EXPECT_TRUE(fs::is_directory(state));
    ASSERT_TRUE(identity.WriteVersionMarker());
    EXPECT_EQ(ReadText(state + "/vexholm.ver2"), Version::kBuildNumberText);
    EXPECT_EQ(identity.ReadVersionMarker(), Version::kBuildNumberText);
    struct stat created {};
    ASSERT_EQ(::stat(idFile.c_str(), &created), 0);
    EXPECT_EQ(created.st_size, 0);
    EXPECT_EQ(created.st_mode & 0777, 0600 & ~mask);
    EXPECT_EQ(identity.ReadDeviceId(), "");

    ASSERT_TRUE(identity.WriteNewDeviceId());
    const std::string text = ReadText(idFile);
    EXPECT_TRUE(std::regex_match(
        text, std::regex("# DO NOT CHANGE THIS! Device ID\n[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << text;
    EXPECT_EQ(identity.ReadDeviceId(), text.substr(32));
    identity.Unlock();
}

TEST_F(DeviceIdentityTest, LockIsExclusiveUntilUnlock)
{
    fs::create_directory(state);
    Core::DeviceIdentity first(factory, state);
    Core::DeviceIdentity second(factory, state);
    ASSERT_TRUE(first.Lock());
    EXPECT_EQ(FlockFromAnotherProcess(idFile), 1);
    EXPECT_FALSE(second.Lock());
    EXPECT_EQ(errno, EWOULDBLOCK);

    first.Unlock();
    EXPECT_EQ(FlockFromAnotherProcess(idFile), 0);
    EXPECT_TRUE(second.Lock());
    EXPECT_FALSE(first.Lock());
    second.Unlock();
    second.Unlock();  // a second release does nothing
    EXPECT_EQ(FlockFromAnotherProcess(idFile), 0);
}

// Taken while standard input is closed, the lock is held on a number above the standard streams
// (where a child's own streams never land) and released like any other.
TEST_F(DeviceIdentityTest, LockTakenWithClosedStandardInputIsReleasedLikeAnyOther)
{
    fs::create_directory(state);
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    {
        Core::DeviceIdentity identity(factory, state);
        const bool locked = identity.Lock();
        const bool zeroFree = ::fcntl(0, F_GETFD) == -1;
        const bool aboveStreams = identity.LockDescriptor() > 2;
        const int whileHeld = FlockFromAnotherProcess(idFile);
        identity.Unlock();
        const int afterUnlock = FlockFromAnotherProcess(idFile);
        ::dup2(savedInput, 0);
        ::close(savedInput);
        EXPECT_TRUE(locked);
        EXPECT_TRUE(zeroFree);
        EXPECT_TRUE(aboveStreams);
        EXPECT_EQ(whileHeld, 1);
        EXPECT_EQ(afterUnlock, 0);
    }
}

TEST_F(DeviceIdentityTest, ChildThatOutlivesTheHolderDoesNotKeepTheLock)
{
    fs::create_directory(state);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The holder takes the lock, starts a long-lived child and ends without unlocking.
        Util::UtilFactory childFactory;
        Core::DeviceIdentity identity(childFactory, state);
        if (!identity.Lock())
            ::_exit(2);
        Util::ProcessFactory processes;
        const auto run = processes.CreateProcess("sleep 60 > /dev/null 2>&1 & echo $!");
        const std::string pid = run ? run->GetOutput() : "";
        if (::write(report[1], pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
            ::_exit(3);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string output;
    char buffer[64];
    for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(count));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const pid_t sleeper = std::stoi(output);
    ASSERT_GT(sleeper, 0);

    EXPECT_EQ(::kill(sleeper, 0), 0) << "the child should still run";
    EXPECT_EQ(FlockFromAnotherProcess(idFile), 0);
    ::kill(sleeper, SIGKILL);
}

TEST_F(DeviceIdentityTest, NewIdentifierIsWrittenInPlaceUnderTheLock)
{
    fs::create_directory(state);
    Core::DeviceIdentity holder(factory, state);
    ASSERT_TRUE(holder.Lock());
    struct stat before {};
    ASSERT_EQ(::stat(idFile.c_str(), &before), 0);

    ASSERT_TRUE(holder.WriteNewDeviceId());
    const std::string firstId = holder.ReadDeviceId();
    ASSERT_TRUE(holder.WriteNewDeviceId());
    EXPECT_NE(holder.ReadDeviceId(), firstId);

    struct stat after {};
    ASSERT_EQ(::stat(idFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(FlockFromAnotherProcess(idFile), 1);
    Core::DeviceIdentity second(factory, state);
    EXPECT_FALSE(second.Lock());
    holder.Unlock();
}

// A crash between truncating and writing would give the computer a new identity: a reader in
// another process never finds the file empty or without an identifier while it is rewritten.
TEST_F(DeviceIdentityTest, RewrittenIdentifierIsNeverSeenEmpty)
{
    fs::create_directory(state);
    Core::DeviceIdentity holder(factory, state);
    ASSERT_TRUE(holder.Lock());
    ASSERT_TRUE(holder.WriteNewDeviceId());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(pipeFds[1]);
        ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
        int empty = 0;
        char byte;
        while (::read(pipeFds[0], &byte, 1) != 0) {
            const int fd = ::open(idFile.c_str(), O_RDONLY);
            char buffer[128];
            const ssize_t size = fd == -1 ? 0 : ::read(fd, buffer, sizeof buffer);
            if (size < 40)
                ++empty;
            if (fd != -1)
                ::close(fd);
        }
        ::_exit(empty == 0 ? 0 : 1);
    }
    ::close(pipeFds[0]);
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(holder.WriteNewDeviceId());
    ::close(pipeFds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader saw an empty or short file";
    EXPECT_EQ(FlockFromAnotherProcess(idFile), 1);
    holder.Unlock();
}

TEST_F(DeviceIdentityTest, FilesAreReadAtTheirFirstLineThatIsNoComment)
{
    fs::create_directory(state);
    Core::DeviceIdentity identity(factory, state);
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"\n  \n\t# comment\n   # indented comment\n  ABC \t\n DEF\n", "ABC"},
        {"# one\n#two\n", ""},
        {"1234-ABCD", "1234-ABCD"},
        {"\r\nX Y\r\n", "X Y"},
        {"", ""},
    };
    for (const Case& c : cases) {
        WriteText(idFile, c.text);
        EXPECT_EQ(identity.ReadDeviceId(), c.expected) << c.text;
        WriteText(state + "/vexholm.ver2", c.text);
        EXPECT_EQ(identity.ReadVersionMarker().value_or(""), c.expected) << c.text;
        EXPECT_EQ(identity.ReadVersionMarker().has_value(), *c.expected != '\0') << c.text;
    }
    WriteText(state + "/vexholm.ver2", std::string(Version::kBuildNumberText) + "\n");
    EXPECT_EQ(identity.ReadVersionMarker(), Version::kBuildNumberText);
    fs::remove(idFile);
    EXPECT_EQ(identity.ReadDeviceId(), "");
}

TEST_F(DeviceIdentityTest, ClearStateDirectoryEmptiesItWithSubfolders)
{
    Core::DeviceIdentity identity(factory, state);
    identity.ClearStateDirectory();  // missing: nothing to do
    EXPECT_FALSE(fs::exists(state));

    ASSERT_TRUE(identity.WriteVersionMarker());
    ASSERT_TRUE(identity.WriteNewDeviceId());
    fs::create_directories(state + "/update/usr/bin");
    WriteText(state + "/update/usr/bin/vexholm", "binary");
    WriteText(state + "/shutdown", "");
    ASSERT_TRUE(identity.Lock());

    identity.ClearStateDirectory();
    EXPECT_TRUE(fs::is_directory(state));
    EXPECT_TRUE(fs::is_empty(state));
    identity.Unlock();
}

TEST(DeviceIdentityFailureTest, WriteFailuresAndAMissingFileSystemAreReported)
{
    Fake::UtilFactory fakes;
    fakes.files->failWrites = true;
    Core::DeviceIdentity failing(fakes, "/nowhere");
    EXPECT_FALSE(failing.WriteNewDeviceId());
    EXPECT_FALSE(failing.WriteVersionMarker());

    fakes.files = nullptr;
    Core::DeviceIdentity without(fakes, "/nowhere");
    EXPECT_FALSE(without.WriteNewDeviceId());
    EXPECT_EQ(without.ReadDeviceId(), "");
    EXPECT_FALSE(without.ReadVersionMarker());
    without.ClearStateDirectory();
}

}  // namespace
