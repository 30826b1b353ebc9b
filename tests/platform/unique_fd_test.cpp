#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, OwnsClosesAndHandsOver)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    {
        Util::UniqueFd read(ends[0]);
        Util::UniqueFd moved(std::move(read));
        EXPECT_EQ(read.Get(), -1);
        EXPECT_EQ(moved.Get(), ends[0]);
        Util::UniqueFd write(ends[1]);
        const int released = write.Release();
        EXPECT_EQ(write.Get(), -1);
        write.Reset(released);
        EXPECT_TRUE(IsOpen(ends[1]));
    }
    EXPECT_FALSE(IsOpen(ends[0]));
    EXPECT_FALSE(IsOpen(ends[1]));
}

TEST(UniqueFdTest, CloseReportsTheOutcome)
{
    Util::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.Get(), 0);
    const int fd = file.Get();
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(file.Get(), -1);
    EXPECT_FALSE(IsOpen(fd));
    // Nothing left to close.
    EXPECT_FALSE(file.Close());
}

}  // namespace
