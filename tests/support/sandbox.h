// Namespaces of its own for test code in a child process (see RunInChild), so that the host's
// interfaces and mounts stay untouched. Needs root; a setup that fails says why, and the test skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace Support {

inline std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A private copy of the mount table, so mounts made here never reach the host.
inline std::string PrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("mount private");
    return {};
}

// A network namespace of its own (only loopback, down).
inline std::string PrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return Errno("unshare(CLONE_NEWNET)");
    return {};
}

// Enters the named network namespace (a new one when the name is empty), with a /sys that shows it.
inline std::string EnterNetworkNamespace(const std::string& name) {
    if (name.empty()) {
        if (auto error = PrivateNetwork(); !error.empty()) return error;
    } else {
        const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Errno("open netns");
        const int entered = setns(fd, CLONE_NEWNET);
        close(fd);
        if (entered != 0) return Errno("setns");
    }
    if (auto error = PrivateMounts(); !error.empty()) return error;
    umount2("/sys", MNT_DETACH);
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return Errno("mount sysfs");
    return {};
}

// Named network namespaces of this test, deleted when it ends, whatever its outcome.
class NamedNamespaces {
public:
    explicit NamedNamespaces(std::vector<std::string> wanted) {
        for (auto& name : wanted) {
            if (!Shell("ip netns add " + name + " 2>&1")) return;
            names.push_back(std::move(name));
        }
        ready = true;
    }
    ~NamedNamespaces() {
        for (const auto& name : names) Shell("ip netns del " + name + " 2>&1");
    }
    NamedNamespaces(const NamedNamespaces&) = delete;
    NamedNamespaces& operator=(const NamedNamespaces&) = delete;

    bool ready = false;

private:
    std::vector<std::string> names;
};

}  // namespace Support
