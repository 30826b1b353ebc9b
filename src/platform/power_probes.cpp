#include "platform/power_probes.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// An executable regular file, as `which` would find it.
bool IsExecutableFile(const char* path)
{
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode) && ::access(path, X_OK) == 0;
}

}  // namespace

bool is_suspend_available()
{
    return IsExecutableFile("/usr/sbin/pm-suspend");
}

bool is_hibernate_available()
{
    return IsExecutableFile("/usr/sbin/pm-hibernate");
}
