// System-call service: thin wrappers over single C-library calls, so collectors can be faked.
#pragma once

#include <cstddef>
#include <cstdio>

struct mntent;
struct statvfs;
struct ifaddrs;
struct utmpx;

namespace Util {

class ISystemApiWrapper {
public:
    virtual ~ISystemApiWrapper() = default;
    virtual FILE* setmntent(const char* file, const char* mode) = 0;
    virtual struct mntent* getmntent_r(FILE* stream, struct mntent* entry, char* buffer, int size) = 0;
    virtual int endmntent(FILE* stream) = 0;
    virtual int statvfs(const char* path, struct statvfs* result) = 0;
    virtual int unsupported_call_of_two(void* first, void* second) = 0;
    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual struct ifaddrs* getifaddrs() = 0;
    virtual void freeifaddrs(struct ifaddrs* list) = 0;
    virtual int sysctl(int* name, int nameLength, void* oldValue, size_t* oldLength, void* newValue, size_t newLength) = 0;
    virtual int unsupported_call_of_three(void* first, void* second, void* third) = 0;
    virtual void setutxent() = 0;
    virtual struct utmpx* getutxent() = 0;
    virtual void endutxent() = 0;
};

class SystemApiWrapper final : public ISystemApiWrapper {
public:
    FILE* setmntent(const char* file, const char* mode) override;
    struct mntent* getmntent_r(FILE* stream, struct mntent* entry, char* buffer, int size) override;
    int endmntent(FILE* stream) override;
    int statvfs(const char* path, struct statvfs* result) override;
    int unsupported_call_of_two(void* first, void* second) override;
    int socket(int domain, int type, int protocol) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    struct ifaddrs* getifaddrs() override;
    void freeifaddrs(struct ifaddrs* list) override;
    // glibc no longer declares sysctl(): returns -1 with errno ENOSYS.
    int sysctl(int* name, int nameLength, void* oldValue, size_t* oldLength, void* newValue, size_t newLength) override;
    int unsupported_call_of_three(void* first, void* second, void* third) override;
    void setutxent() override;
    struct utmpx* getutxent() override;
    void endutxent() override;
};

}  // namespace Util
