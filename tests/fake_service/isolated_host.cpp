#include "fake_service/isolated_host.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace

std::string IsolateHost()
{
    if (unshare(CLONE_NEWNS) != 0)
        return Failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failed("making the mounts private");
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=256m,mode=1777") != 0)
        return Failed("tmpfs on /tmp");
    if (mkdir("/tmp/.host", 0755) != 0)
        return Failed("mkdir /tmp/.host");
    for (const char* target : {"/etc", "/var"}) {
        if (std::string error = Overlay(target, std::string("/tmp/.host") + target); !error.empty())
            return error;
    }
    return {};
}

void MapHostNames(const std::vector<std::string>& names)
{
    std::string lines = "\n";
    for (const std::string& name : names)
        lines += "127.0.0.1\t" + name + "\n";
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
