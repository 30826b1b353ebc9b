#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace Util {

UniqueFd TakeInstanceLock(const std::string& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (file.Get() < 0 || ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        file.Reset();
        errno = error;
    }
    return file;
}

}  // namespace Util
