#include "fake_service/isolated_host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ServiceTest {

namespace {

std::string Failed(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string Overlay(const std::string& target, const std::string& scratch)
{
    const std::string upper = scratch + "/upper";
    const std::string work = scratch + "/work";
    if (mkdir(scratch.c_str(), 0755) != 0 || mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
        return Failed("mkdir " + scratch);
    const std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0)
        return Failed("overlay on " + target);
    return {};
}

void Append(const std::string& path, const std::string& text)
{
    std::ofstream stream(path, std::ios::app);
    stream << text;
    if (!stream.flush())
        throw std::runtime_error("cannot append to " + path);
}

// The folders of the host's /tmp that the fresh one must show too: the checkout, the build tree
// and the working folder, when they lie below /tmp (a checkout made there).
std::vector<std::string> FoldersToKeep()
{
    std::vector<std::string> candidates = {VEXHOLM_SOURCE_DIR, VEXHOLM_BINARY_DIR};
    if (char* here = getcwd(nullptr, 0)) {
        candidates.emplace_back(here);
        std::free(here);
    }
    std::vector<std::string> kept;
    for (const std::string& candidate : candidates) {
        char resolved[PATH_MAX];
        if (!realpath(candidate.c_str(), resolved) || std::strncmp(resolved, "/tmp/", 5) != 0)
            continue;
        kept.emplace_back(resolved);
    }
    // Shorter first, so that a folder below one already kept is skipped.
    std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> folders;
    for (const std::string& folder : kept) {
        const bool covered = std::any_of(folders.begin(), folders.end(), [&](const std::string& outer) {
            return folder == outer || folder.compare(0, outer.size() + 1, outer + "/") == 0;
        });
        if (!covered)
            folders.push_back(folder);
    }
    return folders;
}

// Binds the folder, as the host's /tmp (open at hostTmp) holds it, to the same path below the new /tmp.
std::string BindBack(int hostTmp, const std::string& folder)
{
    for (std::size_t slash = 5; slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, folder.find('/', slash + 1));
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return Failed("mkdir " + part);
    }
    const std::string source = "/proc/self/fd/" + std::to_string(hostTmp) + "/" + folder.substr(5);
    if (mount(source.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return Failed("binding " + folder + " back");
    return {};
}

}  // namespace

std::string IsolateHost()
{
    if (unshare(CLONE_NEWNS) != 0)
        return Failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failed("making the mounts private");
    const std::vector<std::string> keep = FoldersToKeep();
    const int hostTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (hostTmp < 0)
        return Failed("open /tmp");
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=256m,mode=1777") != 0) {
        close(hostTmp);
        return Failed("tmpfs on /tmp");
    }
    for (const std::string& folder : keep) {
        if (std::string error = BindBack(hostTmp, folder); !error.empty()) {
            close(hostTmp);
            return error;
        }
    }
    close(hostTmp);
    if (mkdir("/tmp/.host", 0755) != 0)
        return Failed("mkdir /tmp/.host");
    for (const char* target : {"/etc", "/var"}) {
        if (std::string error = Overlay(target, std::string("/tmp/.host") + target); !error.empty())
            return error;
    }
    return {};
}

void MapHostNames(const std::vector<std::string>& names, const std::string& address)
{
    std::string lines = "\n";
    for (const std::string& name : names)
        lines += address + "\t" + name + "\n";
    Append("/etc/hosts", lines);
}

void TrustCertificate(const std::string& pemFile)
{
    std::ifstream stream(pemFile);
    const std::string pem((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (pem.empty())
        throw std::runtime_error("cannot read " + pemFile);
    Append("/etc/ssl/certs/ca-certificates.crt", "\n" + pem);
}

}  // namespace ServiceTest
