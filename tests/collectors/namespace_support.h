// Runs test code in a forked child that has its own network or mount namespace, so the host's
// interfaces and mounts stay untouched. Needs root; a child that cannot unshare reports it, and the
// test skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "collector_support.h"

namespace NamespaceTest {

struct ChildResult {
    enum Status { Done, Unsupported, Failed } status = Failed;
    std::string text;  // what the body returned, or why the setup failed
};

// setup returns an empty text when the child is ready, else the reason it is not; body's text goes
// back to the parent. The child never returns into the test framework.
inline ChildResult RunInChild(const std::function<std::string()>& setup, const std::function<std::string()>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {ChildResult::Failed, "pipe failed"};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == -1) {
        close(ends[0]);
        close(ends[1]);
        return {ChildResult::Failed, "fork failed"};
    }
    if (child == 0) {
        close(ends[0]);
        int code = 0;
        std::string text = setup();
        if (!text.empty()) {
            code = 3;
        } else {
            try {
                text = body();
            } catch (const std::exception& error) {
                text = std::string("exception: ") + error.what();
                code = 1;
            }
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t written = write(ends[1], text.data() + done, text.size() - done);
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        _exit(code);
    }
    close(ends[1]);
    ChildResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) result.status = ChildResult::Done;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) result.status = ChildResult::Unsupported;
    return result;
}

inline std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A private copy of the mount table, so mounts made here never reach the host.
inline std::string PrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("mount private");
    return {};
}

// Enters the named network namespace (a new one when the name is empty), with a /sys that shows it.
inline std::string EnterNetworkNamespace(const std::string& name) {
    if (name.empty()) {
        if (unshare(CLONE_NEWNET) != 0) return Errno("unshare(CLONE_NEWNET)");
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
            if (!CollectorTest::Shell("ip netns add " + name + " 2>&1")) return;
            names.push_back(std::move(name));
        }
        ready = true;
    }
    ~NamedNamespaces() {
        for (const auto& name : names) CollectorTest::Shell("ip netns del " + name + " 2>&1");
    }
    NamedNamespaces(const NamedNamespaces&) = delete;
    NamedNamespaces& operator=(const NamedNamespaces&) = delete;

    bool ready = false;

private:
    std::vector<std::string> names;
};

}  // namespace NamespaceTest
