#include "platform/daemonize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Descriptors 0 to 2 read and write nothing.
bool attach_null_streams()
{
    const int null = ::open("/dev/null", O_RDWR);
    if (null == -1)
        return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (null != fd && ::dup2(null, fd) == -1)
            return false;
    }
    if (null > 2)
        ::close(null);
    return true;
}

}  // namespace

void daemonize(const char* directory)
{
    const pid_t child = ::fork();
    if (child < 0)
        std::exit(1);
    if (child > 0)
        std::exit(0);

    // Files the daemon creates are never writable by others.
    ::umask(027);
    if (::setsid() < 0) {
        syslog(LOG_ERR, "Failed to create a new sid");
        std::exit(1);
    }
    // A first start finds no working folder yet; the umask must not narrow its mode.
    if (::mkdir(directory, 0755) == 0)
        ::chmod(directory, 0755);
    if (::chdir(directory) != 0) {
        syslog(LOG_ERR, "Failed to change the current working directory");
        std::exit(1);
    }
    if (!attach_null_streams())
        std::exit(1);
}
