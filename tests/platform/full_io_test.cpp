#include "platform/full_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/files.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> handled{0};
extern "C" void CountSignal(int) { handled.fetch_add(1); }

// SIGUSR1 interrupts blocking calls (no SA_RESTART) while a test runs.
class FullIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previousUsr1), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        handled = 0;
    }
    void TearDown() override
    {
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
        ::sigaction(SIGUSR1, &previousUsr1, nullptr);
        ::sigaction(SIGPIPE, &previousPipe, nullptr);
    }
    void CloseEnd(int which)
    {
        ::close(ends[which]);
        ends[which] = -1;
    }

    int ends[2] = {-1, -1};
    struct sigaction previousUsr1 {};
    struct sigaction previousPipe {};
};

// Waits until the thread sleeps in the kernel (blocked in its read or write).
bool WaitUntilBlocked(pid_t thread)
{
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Interrupts the thread once and waits until the handler ran.
bool Interrupt(pthread_t thread, pid_t id)
{
    if (!WaitUntilBlocked(id))
        return false;
    const int before = handled.load();
    ::pthread_kill(thread, SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (handled.load() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return handled.load() > before;
}

TEST_F(FullIoTest, ReadGoesOnAfterSignalsAndShortCounts)
{
    char buffer[10] = {};
    std::atomic<pid_t> id{0};
    Util::IoResult result;
    std::thread reader([&] {
        id = static_cast<pid_t>(::syscall(SYS_gettid));
        result = Util::ReadAll(ends[0], buffer, sizeof buffer);
    });
    while (id.load() == 0)
        std::this_thread::yield();
    ASSERT_TRUE(Interrupt(reader.native_handle(), id));
    ASSERT_EQ(::write(ends[1], "hello", 5), 5);
    ASSERT_TRUE(Interrupt(reader.native_handle(), id));
    ASSERT_EQ(::write(ends[1], "world", 5), 5);
    reader.join();
    EXPECT_EQ(result.bytes, 10u);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "helloworld");
}

TEST_F(FullIoTest, WriteGoesOnAfterSignalsAndShortCounts)
{
    // Far more than a pipe holds: the writer blocks, and a signal cuts its write short.
    std::string text(1 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 7);
    std::atomic<pid_t> id{0};
    Util::IoResult result;
    std::thread writer([&] {
        id = static_cast<pid_t>(::syscall(SYS_gettid));
        result = Util::WriteAll(ends[1], text);
    });
    while (id.load() == 0)
        std::this_thread::yield();
    ASSERT_TRUE(Interrupt(writer.native_handle(), id));
    std::string got(text.size() + 1, '\0');
    const Util::IoResult read = Util::ReadAll(ends[0], got.data(), text.size());
    writer.join();
    EXPECT_EQ(result.bytes, text.size());
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(read.bytes, text.size());
    got.resize(read.bytes);
    EXPECT_TRUE(got == text);
}

TEST_F(FullIoTest, EndsAndFailuresAreReported)
{
    char buffer[8];
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    CloseEnd(1);
    // The end of input: what there was, no error.
    Util::IoResult result = Util::ReadAll(ends[0], buffer, sizeof buffer);
    EXPECT_EQ(result.bytes, 3u);
    EXPECT_FALSE(result.Failed());
    result = Util::ReadAll(ends[0], buffer, sizeof buffer);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_FALSE(result.Failed());

    result = Util::ReadAll(-1, buffer, sizeof buffer);
    EXPECT_EQ(result.error, EBADF);
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    ::close(other[0]);
    result = Util::WriteAll(other[1], "text");
    ::close(other[1]);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(result.error, EPIPE);
}

TEST_F(FullIoTest, CopyTellsWhichSideFailed)
{
    const Support::TempFolder folder;
    const std::string source = folder / "source";
    const std::string copy = folder / "copy";
    std::string text(200000, 'x');
    text[199999] = 'y';
    std::ofstream(source, std::ios::binary) << text;

    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(Util::CopyAll(in, out), Util::CopyResult::Done);
    ::close(out);
    std::ifstream copied(copy, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copied), {}) == text);

    const int directory = ::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(Util::CopyAll(directory, ends[1]), Util::CopyResult::ReadFailed);
    ::close(directory);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
        ::lseek(in, 0, SEEK_SET);
        EXPECT_EQ(Util::CopyAll(in, full), Util::CopyResult::WriteFailed);
        ::close(full);
    }
    ::close(in);
}

}  // namespace
