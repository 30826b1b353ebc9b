// A FUSE file system served by a thread of the test, straight over /dev/fuse, with a few regular
// files and folders that behave as a file system that stalls would:
//   plain        answers every read with its text
//   silent       holds every read
//   no-open      holds the open
//   empty-now    answers every read with EAGAIN: a file with nothing to give yet
//   hung/        a folder that holds every read of its entries; it holds `note`
//   stuck/       a folder that lists at once: `note` and `silent`
//   */note       answers every read with its text, as plain does
//   big/         files of kBigSize bytes each (BigFiles: text, a script, data), read at once
//   many/        kManyFolders empty folders, d00, d01...
//   program      once ServeProgram gave its bytes: a file that may be run (a copy of a binary)
// and a size query (statfs) that is held too. HoldEverything holds every request from then on, as
// a server that has just died. A held request waits, as on a server that does not answer, until
// Release answers it; from then on nothing is held: silent answers as plain does, no-open opens,
// hung/ lists its entry and a size query is answered at once. A slow server is made with
// SetRequestDelay (each request answered so long after the one before), SetRequestLatency (each
// request answered so long after it came, many at once, as a share far away) and SetReadRate (each
// read answered at that many bytes a second), with SetReadPiece its reads trickling in short answers,
// and SetStatusDelay (each lookup and status answered so long after it came, many at once);
// HoldReadsFrom holds the reads of big/ past an offset.
// InterruptReadsOf fails every read of a file with EINTR at once; RenumberNodes gives the nodes a
// fresh inode number at each lookup and status, as servers that number a node afresh once the kernel
// forgot it; ChangeKindOf makes a file a folder from its second lookup on.
// Mounting needs root and a mount namespace of the process's own (the exchange fixture's).
// Ending it aborts the connection, so every call still waiting on it returns.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/peer_priority.h"
#include "support/wait.h"

namespace Support {

class FuseFiles {
public:
    static constexpr char kPlainText[] = "plain text over fuse\n";
    // The size the released size queries give: 8 MiB, a quarter free.
    static constexpr std::uint64_t kSizeBlocks = 2048;
    static constexpr std::uint64_t kSizeFreeBlocks = 512;
    static constexpr std::uint32_t kSizeBlockSize = 4096;
    // The size of each file of big/, and the folders of many/.
    static constexpr std::uint64_t kBigSize = 8u << 20;
    static constexpr std::size_t kManyFolders = 40;

    // The names of the files of big/.
    static std::vector<std::string> BigFiles() { return {"notes.log", "run.sh", "data.bin"}; }
    // The bytes of a file of big/, for a copy elsewhere (`file -i` on it).
    static std::string BigContent(const std::string& name)
    {
        const std::vector<std::string> names = BigFiles();
        const std::uint64_t node =
            kBigFirst + static_cast<std::uint64_t>(std::find(names.begin(), names.end(), name) - names.begin());
        std::string bytes(kBigSize, '\0');
        FillBig(node, 0, bytes.data(), bytes.size());
        return bytes;
    }
    // The name of a folder of many/.
    static std::string ManyFolder(std::size_t index)
    {
        return std::string(index < 10 ? "d0" : "d") + std::to_string(index);
    }

    explicit FuseFiles(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}
    ~FuseFiles() { Unmount(); }
    FuseFiles(const FuseFiles&) = delete;
    FuseFiles& operator=(const FuseFiles&) = delete;

    // Empty once mounted and served; else why not. With a process, into that process's mount
    // namespace (a daemon started before), which a child of this one enters to mount it.
    std::string Mount(pid_t inNamespaceOf = 0)
    {
        if (::mkdir(mountPoint_.c_str(), 0755) != 0 && errno != EEXIST)
            return Error("mkdir");
        device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (device_ < 0)
            return Error("open /dev/fuse");
        quit_ = ::eventfd(0, EFD_CLOEXEC);
        release_ = ::eventfd(0, EFD_CLOEXEC);
        const std::string options =
            "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (!InNamespace(inNamespaceOf, [&] {
                return ::mount("vexholm-test", mountPoint_.c_str(), "fuse.vexholm-test", MS_NOSUID | MS_NODEV,
                               options.c_str()) == 0;
            }))
            return Error("mount fuse");
        mounted_ = true;
        namespaceOf_ = inNamespaceOf;
        server_ = std::thread([this] { Serve(); });
        return {};
    }

    std::string Path(const std::string& name) const { return mountPoint_ + "/" + name; }

    // Reads of `silent` that arrived and were held.
    std::size_t UnansweredReads() const { return unansweredReads_.load(); }
    // Requests held now, of every kind.
    std::size_t HeldRequests() const { return heldCount_.load(); }

    // Answers every request held so far and holds none from then on; returns once they are
    // answered (false when the server did not get to them within a minute).
    bool Release()
    {
        answered_ = false;
        const std::uint64_t one = 1;
        (void)!::write(release_, &one, sizeof one);
        return WaitUntil([this] { return answered_.load(); }, std::chrono::seconds(60));
    }

    // Size queries that arrived and were held.
    std::size_t HeldSizeQueries() const { return heldSizeQueries_.load(); }

    // Holds every request that comes from now on (lookups, status, reads...) until the release.
    void HoldEverything() { holdAll_ = true; }
    // The same, once so many more requests were answered.
    void HoldEverythingAfter(std::size_t requests) { holdAfter_ = answeredCount_.load() + requests; }

    // Answers each request (but the kernel's own: init, forget, interrupt, release) so long after
    // the one before at the earliest, as a slow server does.
    void SetRequestDelay(std::chrono::milliseconds delay) { requestDelay_ = delay.count(); }
    // Answers each request (but the kernel's own) so long after it came, whatever else waits for
    // an answer: a share that answers many calls at once, each slowly.
    void SetRequestLatency(std::chrono::milliseconds latency) { requestLatency_ = latency.count(); }
    // Answers each read of big/ at that many bytes a second (0: at once).
    void SetReadRate(std::uint64_t bytesPerSecond) { readRate_ = bytesPerSecond; }
    // Answers each read of big/ with at most that many bytes (0: as many as asked), as a file that
    // trickles: a reader asks again for the rest.
    void SetReadPiece(std::uint32_t bytes) { readPiece_ = bytes; }
    // Answers each lookup and status request so long after it came, whatever else waits for an
    // answer: a share whose `stat` is slow. Not to be mixed with SetRequestLatency.
    void SetStatusDelay(std::chrono::milliseconds delay) { statusDelay_ = delay.count(); }
    // Holds the reads of big/ from that offset on, until the (next) release.
    void HoldReadsFrom(std::uint64_t offset) { holdReadsFrom_ = offset; }
    // Fails every read of the file of that name (at the root or in big/) with EINTR, at once.
    void InterruptReadsOf(const std::string& name) { interrupted_ = NodeNamed(name); }
    // A fresh inode number for every node at each lookup and status from now on.
    void RenumberNodes() { renumber_ = true; }
    // The file of that name (at the root or in big/) is looked up once more as itself, and as an
    // empty folder from then on: a name whose kind changed after a listing read it.
    void ChangeKindOf(const std::string& name) { changed_ = NodeNamed(name); }
    // Serves `program` at the root with these bytes, a file that may be run; given once, before the
    // file system is asked for it.
    void ServeProgram(std::string bytes)
    {
        program_ = std::move(bytes);
        programServed_.store(true, std::memory_order_release);
    }
    // Requests answered, of every kind, and lookups of the names of many/.
    std::size_t Answered() const { return answeredCount_.load(); }
    std::size_t ManyLookups() const { return manyLookups_.load(); }

    // Unmounts lazily while the server goes on, its held requests still held: the mount leaves the
    // table, and another may be mounted at the same path.
    void Detach()
    {
        if (mounted_)
            InNamespace(namespaceOf_, [&] { return ::umount2(mountPoint_.c_str(), MNT_DETACH) == 0; });
        mounted_ = false;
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
            InNamespace(namespaceOf_, [&] { return ::umount2(mountPoint_.c_str(), MNT_DETACH) == 0; });
        mounted_ = false;
        for (int* fd : {&device_, &quit_, &release_}) {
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
    static constexpr std::uint64_t kHung = kRoot + 5;
    static constexpr std::uint64_t kStuck = kRoot + 6;
    static constexpr std::uint64_t kNote = kRoot + 7;
    static constexpr std::uint64_t kBig = kRoot + 8;
    static constexpr std::uint64_t kMany = kRoot + 9;
    static constexpr std::uint64_t kBigFirst = kRoot + 10;
    static constexpr std::uint64_t kManyFirst = kBigFirst + 16;
    // The folder a file became (ChangeKindOf).
    static constexpr std::uint64_t kBecameFolder = kManyFirst + kManyFolders;
    static constexpr std::uint64_t kProgram = kBecameFolder + 1;

    static bool IsBig(std::uint64_t node) { return node >= kBigFirst && node < kBigFirst + BigFiles().size(); }
    static bool IsManyFolder(std::uint64_t node) { return node >= kManyFirst && node < kManyFirst + kManyFolders; }

    // The bytes of a file of big/ from the offset: lines of text, a shell script, or data.
    static void FillBig(std::uint64_t node, std::uint64_t offset, char* out, std::size_t size)
    {
        static const std::string line = "a line of the log, with a few words on it\n";
        static const std::string script = "#!/bin/sh\n# a script\n";
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint64_t at = offset + i;
            switch (node - kBigFirst) {
            case 0:
                out[i] = line[at % line.size()];
                break;
            case 1:
                out[i] = at < script.size() ? script[at] : line[(at - script.size()) % line.size()];
                break;
            default:
                out[i] = static_cast<char>((at * 2654435761u) >> 13);
                break;
            }
        }
    }

    struct Entry {
        const char* name;
        std::uint64_t node;
    };
    // What each folder holds.
    static std::vector<Entry> Entries(std::uint64_t folder)
    {
        switch (folder) {
        case kRoot:
            return {{"plain", kPlain}, {"silent", kSilent}, {"no-open", kNoOpen}, {"empty-now", kEmptyNow},
                    {"hung", kHung},   {"stuck", kStuck},   {"big", kBig},        {"many", kMany}};
        case kHung:
            return {{"note", kNote}};
        case kStuck:
            return {{"note", kNote}, {"silent", kSilent}};
        case kBig: {
            // Names that live as long as the process: an entry keeps a pointer to its name.
            static const std::vector<std::string> names = BigFiles();
            std::vector<Entry> entries;
            for (std::size_t i = 0; i < names.size(); ++i)
                entries.push_back({names[i].c_str(), kBigFirst + i});
            return entries;
        }
        case kMany: {
            static const std::vector<std::string> names = [] {
                std::vector<std::string> all;
                for (std::size_t i = 0; i < kManyFolders; ++i)
                    all.push_back(ManyFolder(i));
                return all;
            }();
            std::vector<Entry> entries;
            for (std::size_t i = 0; i < names.size(); ++i)
                entries.push_back({names[i].c_str(), kManyFirst + i});
            return entries;
        }
        default:
            return {};
        }
    }
    static bool IsFolder(std::uint64_t node)
    {
        return node == kRoot || node == kHung || node == kStuck || node == kBig || node == kMany ||
            IsManyFolder(node) || node == kBecameFolder;
    }
    // What the folder holds now: the root holds `program` once it is served.
    std::vector<Entry> Listed(std::uint64_t folder) const
    {
        std::vector<Entry> entries = Entries(folder);
        if (folder == kRoot && programServed_.load(std::memory_order_acquire))
            entries.push_back({"program", kProgram});
        return entries;
    }
    static std::uint64_t NodeNamed(const std::string& name)
    {
        for (const std::uint64_t folder : {kRoot, kBig}) {
            for (const Entry& entry : Entries(folder)) {
                if (name == entry.name)
                    return entry.node;
            }
        }
        return 0;
    }
    // The node's attributes, its inode number fresh at each call while nodes are renumbered.
    fuse_attr Answered(std::uint64_t node)
    {
        fuse_attr attr = Attributes(node);
        if (node == kProgram) {
            attr.mode = S_IFREG | 0555;
            attr.size = program_.size();
        }
        if (renumber_.load())
            attr.ino = node + (++renumbered_ << 20);
        return attr;
    }

    // A request kept to be answered at the release.
    struct Held {
        fuse_in_header in;
        std::string body;
    };

    static std::string Error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

    // Runs the call here, or in a child that entered the process's mount namespace; whether it did.
    template <typename Call> static bool InNamespace(pid_t process, Call call)
    {
        if (process == 0)
            return call();
        const std::string path = "/proc/" + std::to_string(process) + "/ns/mnt";
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            const int space = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(space >= 0 && ::setns(space, CLONE_NEWNS) == 0 && call() ? 0 : 1);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static fuse_attr Attributes(std::uint64_t node)
    {
        fuse_attr attr{};
        attr.ino = node;
        attr.mode = IsFolder(node) ? (S_IFDIR | 0755) : (S_IFREG | 0444);
        attr.nlink = IsFolder(node) ? 2 : 1;
        attr.size = node == kPlain || node == kNote ? sizeof kPlainText - 1 : IsBig(node) ? kBigSize : 4096;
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
        const bool quiet = IsKernels(in);
        if ((holdAll_.load() || answeredCount_.load() >= holdAfter_.load()) && !quiet && Hold(in, body))
            return;
        if (!quiet)
            Pace(in, body);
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
            std::uint64_t node = 0;
            for (const Entry& entry : Listed(in.nodeid)) {
                if (std::strcmp(entry.name, body) == 0)
                    node = entry.node;
            }
            if (node == 0)
                return Reply(in, ENOENT);
            if (in.nodeid == kMany)
                ++manyLookups_;
            if (node == changed_.load() && ++changedLookups_ > 1)
                node = kBecameFolder;
            fuse_entry_out out{};
            out.nodeid = node;
            out.generation = 1;
            out.attr = Answered(node);
            return Reply(in, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = Answered(in.nodeid);
            return Reply(in, 0, &out, sizeof out);
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            if (in.nodeid == kNoOpen && Hold(in, body))
                return;
            fuse_open_out out{};
            out.fh = in.nodeid;
            // The program is mapped as it runs, through the page cache.
            out.open_flags = in.opcode == FUSE_OPEN && in.nodeid != kProgram ? FOPEN_DIRECT_IO : 0;
            return Reply(in, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            const auto* read = reinterpret_cast<const fuse_read_in*>(body);
            if (in.nodeid == kSilent && Hold(in, body)) {
                ++unansweredReads_;
                return;
            }
            if (in.nodeid == kEmptyNow)
                return Reply(in, EAGAIN);
            if (in.nodeid == interrupted_.load())
                return Reply(in, EINTR);
            if (IsBig(in.nodeid)) {
                if (read->offset >= holdReadsFrom_.load()) {
                    held_.push_back({in, std::string(body, in.len - sizeof in)});
                    ++heldCount_;
                    return;
                }
                const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
                    {ReadSize(*read), kBigSize - std::min(read->offset, kBigSize), reply_.size()}));
                FillBig(in.nodeid, read->offset, reply_.data(), size);
                return Reply(in, 0, reply_.data(), size);
            }
            static const std::string plain = kPlainText;
            const std::string& text = in.nodeid == kProgram ? program_ : plain;
            const std::size_t from = std::min<std::size_t>(read->offset, text.size());
            const std::size_t size = std::min<std::size_t>(read->size, text.size() - from);
            return Reply(in, 0, text.data() + from, size);
        }
        case FUSE_READDIR: {
            if (in.nodeid == kHung && Hold(in, body))
                return;
            const auto* read = reinterpret_cast<const fuse_read_in*>(body);
            std::vector<char> out;
            const std::vector<Entry> entries = Listed(in.nodeid);
            for (std::size_t i = read->offset; i < entries.size(); ++i) {
                const std::size_t length = std::strlen(entries[i].name);
                const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + length);
                if (out.size() + size > read->size)
                    break;
                fuse_dirent dirent{};
                dirent.ino = entries[i].node;
                dirent.off = i + 1;
                dirent.namelen = static_cast<std::uint32_t>(length);
                dirent.type = IsFolder(entries[i].node) ? DT_DIR : DT_REG;
                const std::size_t at = out.size();
                out.resize(at + size, '\0');
                std::memcpy(out.data() + at, &dirent, FUSE_NAME_OFFSET);
                std::memcpy(out.data() + at + FUSE_NAME_OFFSET, entries[i].name, length);
            }
            return Reply(in, 0, out.data(), out.size());
        }
        case FUSE_STATFS: {
            if (Hold(in, body)) {
                ++heldSizeQueries_;
                return;
            }
            return ReplySize(in);
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
            return Reply(in, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;  // no reply: a read that waits for `silent` goes on waiting
        default:
            return Reply(in, ENOSYS);
        }
    }

    // Waits as a slow server would before it answers the request.
    void Pace(const fuse_in_header& in, const char* body)
    {
        using namespace std::chrono;
        steady_clock::duration wait = milliseconds(requestDelay_.load());
        const std::uint64_t rate = readRate_.load();
        if (in.opcode == FUSE_READ && IsBig(in.nodeid) && rate > 0) {
            const auto* read = reinterpret_cast<const fuse_read_in*>(body);
            wait =
                std::max(wait, duration_cast<steady_clock::duration>(duration<double>(double(ReadSize(*read)) / rate)));
        }
        if (wait > steady_clock::duration::zero())
            std::this_thread::sleep_for(wait);
        ++answeredCount_;
    }

    // The bytes a read of big/ is answered with.
    std::uint64_t ReadSize(const fuse_read_in& read) const
    {
        const std::uint32_t piece = readPiece_.load();
        return piece > 0 ? std::min(read.size, piece) : read.size;
    }

    static bool IsKernels(const fuse_in_header& in)
    {
        return in.opcode == FUSE_INIT || in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET ||
            in.opcode == FUSE_INTERRUPT || in.opcode == FUSE_RELEASE || in.opcode == FUSE_RELEASEDIR;
    }

    // Keeps the request until the release; false once released (the caller answers it now).
    bool Hold(const fuse_in_header& in, const char* body)
    {
        if (released_.load())
            return false;
        held_.push_back({in, std::string(body, in.len - sizeof in)});
        ++heldCount_;
        return true;
    }

    // Answers every held request as an unheld one is answered.
    void AnswerHeld()
    {
        released_ = true;
        holdReadsFrom_ = UINT64_MAX;
        for (const Held& held : held_)
            Handle(held.in, held.body.data());
        held_.clear();
        heldCount_ = 0;
        answered_ = true;
    }

    void Serve()
    {
        using namespace std::chrono;
        // The server stands for a share's own machine.
        ServeAsAnotherMachine();
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
        // A read's answer is made in a buffer of its own, so that answering takes no lock of the
        // test program's allocator: another thread of it, waiting for a processor, may hold one.
        reply_.resize(1 << 20);
        // Requests that wait out their latency, in the order they came (and are due).
        std::deque<std::pair<steady_clock::time_point, Held>> late;
        for (;;) {
            while (!late.empty() && late.front().first <= steady_clock::now()) {
                Handle(late.front().second.in, late.front().second.body.data());
                late.pop_front();
            }
            int timeout = -1;
            if (!late.empty()) {
                const auto left = ceil<milliseconds>(late.front().first - steady_clock::now());
                timeout = static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
            }
            pollfd waits[3] = {{device_, POLLIN, 0}, {quit_, POLLIN, 0}, {release_, POLLIN, 0}};
            if (::poll(waits, 3, timeout) < 0 && errno != EINTR)
                return;
            if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return;
            if (waits[2].revents != 0) {
                AnswerHeld();
                std::uint64_t count = 0;
                (void)!::read(release_, &count, sizeof count);
            }
            if (waits[0].revents == 0)
                continue;
            const ssize_t count = ::read(device_, buffer.data(), buffer.size());
            if (count < static_cast<ssize_t>(sizeof(fuse_in_header)))
                continue;
            fuse_in_header in{};
            std::memcpy(&in, buffer.data(), sizeof in);
            std::int64_t latency = IsKernels(in) ? 0 : requestLatency_.load();
            if (in.opcode == FUSE_LOOKUP || in.opcode == FUSE_GETATTR)
                latency = std::max(latency, statusDelay_.load());
            if (latency > 0) {
                late.push_back({steady_clock::now() + milliseconds(latency),
                                Held{in, std::string(buffer.data() + sizeof in, in.len - sizeof in)}});
                continue;
            }
            Handle(in, buffer.data() + sizeof in);
        }
    }

    std::string mountPoint_;
    int device_ = -1;
    int quit_ = -1;
    int release_ = -1;
    bool mounted_ = false;
    pid_t namespaceOf_ = 0;
    std::thread server_;
    std::vector<char> reply_;  // the server thread's
    std::atomic<std::size_t> unansweredReads_{0};
    std::atomic<std::size_t> heldSizeQueries_{0};
    // The server thread's alone, but for the counts and the mark read by the test.
    std::vector<Held> held_;
    std::atomic<std::size_t> heldCount_{0};
    std::atomic<bool> released_{false};
    std::atomic<bool> holdAll_{false};
    std::atomic<bool> answered_{false};
    std::atomic<std::int64_t> requestDelay_{0};  // milliseconds
    std::atomic<std::int64_t> requestLatency_{0};  // milliseconds
    std::atomic<std::uint64_t> readRate_{0};
    std::atomic<std::uint32_t> readPiece_{0};
    std::atomic<std::int64_t> statusDelay_{0};  // milliseconds
    std::atomic<std::uint64_t> holdReadsFrom_{UINT64_MAX};
    std::atomic<std::size_t> answeredCount_{0};
    std::atomic<std::size_t> holdAfter_{SIZE_MAX};
    std::atomic<std::size_t> manyLookups_{0};
    std::atomic<std::uint64_t> interrupted_{0};
    std::atomic<bool> renumber_{false};
    std::atomic<std::uint64_t> renumbered_{0};
    std::atomic<std::uint64_t> changed_{0};
    std::atomic<std::size_t> changedLookups_{0};
    // Written once before programServed_ is set, read by the server only after.
    std::string program_;
    std::atomic<bool> programServed_{false};
};

}  // namespace Support
