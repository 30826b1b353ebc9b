#include "platform/system_api.h"

#include <errno.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

namespace Util {

FILE* SystemApiWrapper::setmntent(const char* file, const char* mode) { return ::setmntent(file, mode); }

struct mntent* SystemApiWrapper::getmntent_r(FILE* stream, struct mntent* entry, char* buffer, int size) {
    return ::getmntent_r(stream, entry, buffer, size);
}

int SystemApiWrapper::endmntent(FILE* stream) { return ::endmntent(stream); }

int SystemApiWrapper::statvfs(const char* path, struct statvfs* result) { return ::statvfs(path, result); }

int SystemApiWrapper::unsupported_call_of_two(void*, void*) { return -1; }

int SystemApiWrapper::socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }

int SystemApiWrapper::close(int fd) { return ::close(fd); }

int SystemApiWrapper::ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

struct ifaddrs* SystemApiWrapper::getifaddrs() {
    struct ifaddrs* list = nullptr;
    return ::getifaddrs(&list) == 0 ? list : nullptr;
}

void SystemApiWrapper::freeifaddrs(struct ifaddrs* list) { ::freeifaddrs(list); }

int SystemApiWrapper::sysctl(int*, int, void*, size_t*, void*, size_t) {
    errno = ENOSYS;
    return -1;
}

int SystemApiWrapper::unsupported_call_of_three(void*, void*, void*) { return -1; }

void SystemApiWrapper::setutxent() { ::setutxent(); }

struct utmpx* SystemApiWrapper::getutxent() { return ::getutxent(); }

void SystemApiWrapper::endutxent() { ::endutxent(); }

}  // namespace Util
