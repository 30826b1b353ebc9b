// A FUSE file system served by a thread of the test, straight over /dev/fuse, with a few regular
// files that behave as a file system that stalls would:
//   plain      answers every read with its text
//   silent     never answers a read
//   no-open    never answers the open
//   empty-now  answers every read with EAGAIN: a file with nothing to give yet
// and a size query (statfs) that is held until ReleaseSizeQueries, as a stuck file system's.
// Mounting needs root and a mount namespace of the process's own (the exchange fixture's).
// Ending it aborts the connection, so every call still waiting on it returns.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Support {

class FuseFiles {
public:
    static constexpr char kPlainText[] = "plain text over fuse\n";
    // The size the released size queries give: 8 MiB, a quarter free.
    static constexpr std::uint64_t kSizeBlocks = 2048;
    static constexpr std::uint64_t kSizeFreeBlocks = 512;
    static constexpr std::uint32_t kSizeBlockSize = 4096;

    explicit FuseFiles(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}
    ~FuseFiles() { Unmount(); }
    FuseFiles(const FuseFiles&) = delete;
    FuseFiles& operator=(const FuseFiles&) = delete;

    // Empty once mounted and served; else why not.
    std::string Mount()
    {
        if (::mkdir(mountPoint_.c_str(), 0755) != 0 && errno != EEXIST)
            return Error("mkdir");
        device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (device_ < 0)
            return Error("open /dev/fuse");
        quit_ = ::eventfd(0, EFD_CLOEXEC);
        const std::string options =
            "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("vexholm-test", mountPoint_.c_str(), "fuse.vexholm-test", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0)
            return Error("mount fuse");
        mounted_ = true;
        server_ = std::thread([this] { Serve(); });
        return {};
    }

    std::string Path(const std::string& name) const { return mountPoint_ + "/" + name; }

    // Reads of `silent` that arrived and were never answered.
    std::size_t UnansweredReads() const { return unansweredReads_.load(); }

    // Size queries that arrived before the release and were held.
    std::size_t HeldSizeQueries() const
    {
        const std::lock_guard lock(sizeMutex_);
        return heldSizeQueries_.size();
    }
    // Answers the held size queries, and every later one at once.
    void ReleaseSizeQueries()
    {
        const std::lock_guard lock(sizeMutex_);
        sizesReleased_ = true;
        for (const fuse_in_header& query : heldSizeQueries_)
            ReplySize(query);
    }

    // Stops serving and aborts the connection: whatever waits on the file system returns.
    void Unmount()
    {
        if (server_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(quit_, &one, sizeof one);
            server_.join();
        }
        if (mounted_)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        mounted_ = false;
        for (int* fd : {&device_, &quit_}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

private:
    static constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
    static constexpr std::uint64_t kPlain = kRoot + 1;
    static constexpr std::uint64_t kSilent = kRoot + 2;
    static constexpr std::uint64_t kNoOpen = kRoot + 3;
    static constexpr std::uint64_t kEmptyNow = kRoot + 4;

    static std::string Error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

    static fuse_attr Attributes(std::uint64_t node)
    {
        fuse_attr attr{};
        attr.ino = node;
        attr.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0444);
        attr.nlink = node == kRoot ? 2 : 1;
        attr.size = node == kPlain ? sizeof kPlainText - 1 : 4096;
        attr.blksize = 4096;
        return attr;
    }

    void Reply(const fuse_in_header& in, int error, const void* data = nullptr, std::size_t size = 0)
    {
        fuse_out_header out{};
        out.len = static_cast<std::uint32_t>(sizeof out + size);
        out.error = -error;
        out.unique = in.unique;
        iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), size}};
        (void)!::writev(device_, parts, size > 0 ? 2 : 1);
    }

    void ReplySize(const fuse_in_header& in)
    {
        fuse_statfs_out out{};
        out.st.blocks = kSizeBlocks;
        out.st.bfree = kSizeFreeBlocks;
        out.st.bavail = kSizeFreeBlocks;
        out.st.bsize = kSizeBlockSize;
        out.st.frsize = kSizeBlockSize;
        out.st.namelen = 255;
        Reply(in, 0, &out, sizeof out);
    }

    void Handle(const fuse_in_header& in, const char* body)
    {
        switch (in.opcode) {
        case FUSE_INIT: {
            const auto* init = reinterpret_cast<const fuse_init_in*>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init->max_readahead;
            out.max_write = 4096;
            Reply(in, 0, &out, sizeof out);
            return;
        }
        case FUSE_LOOKUP: {
            const std::string name(body);
            const std::uint64_t node = name == "plain" ? kPlain
                : name == "silent"                     ? kSilent
                : name == "no-open"                    ? kNoOpen
                : name == "empty-now"                  ? kEmptyNow
                                                       : 0;
            if (in.nodeid != kRoot || node == 0)
                return Reply(in, ENOENT);
            fuse_entry_out out{};
            out.nodeid = node;
            out.generation = 1;
            out.attr = Attributes(node);
            return Reply(in, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = Attributes(in.nodeid);
            return Reply(in, 0, &out, sizeof out);
        }
        case FUSE_OPEN: {
            if (in.nodeid == kNoOpen)
                return;
            fuse_open_out out{};
            out.fh = in.nodeid;
            out.open_flags = FOPEN_DIRECT_IO;
            return Reply(in, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            const auto* read = reinterpret_cast<const fuse_read_in*>(body);
            if (in.nodeid == kSilent) {
                ++unansweredReads_;
                return;
            }
            if (in.nodeid == kEmptyNow)
                return Reply(in, EAGAIN);
            const std::string text = kPlainText;
            const std::size_t from = std::min<std::size_t>(read->offset, text.size());
            const std::size_t size = std::min<std::size_t>(read->size, text.size() - from);
            return Reply(in, 0, text.data() + from, size);
        }
        case FUSE_STATFS: {
            const std::lock_guard lock(sizeMutex_);
            if (!sizesReleased_)
                return heldSizeQueries_.push_back(in);
            return ReplySize(in);
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
            return Reply(in, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;  // no reply: a read that waits for `silent` goes on waiting
        default:
            return Reply(in, ENOSYS);
        }
    }

    void Serve()
    {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
        for (;;) {
            pollfd waits[2] = {{device_, POLLIN, 0}, {quit_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR)
                return;
            if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return;
            const ssize_t count = ::read(device_, buffer.data(), buffer.size());
            if (count < static_cast<ssize_t>(sizeof(fuse_in_header)))
                continue;
            fuse_in_header in{};
            std::memcpy(&in, buffer.data(), sizeof in);
            Handle(in, buffer.data() + sizeof in);
        }
    }

    std::string mountPoint_;
    int device_ = -1;
    int quit_ = -1;
    bool mounted_ = false;
    std::thread server_;
    std::atomic<std::size_t> unansweredReads_{0};
    mutable std::mutex sizeMutex_;
    std::vector<fuse_in_header> heldSizeQueries_;  // under sizeMutex_, answered on the release
    bool sizesReleased_ = false;  // under sizeMutex_
};

}  // namespace Support
