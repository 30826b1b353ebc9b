// The init systems the agent knows; also the numbering of a monitored service's daemon type.
#pragma once

namespace Data {

enum class InitSystem : int {
    NONE = 0,
    SYSVINIT = 1,
    UPSTART = 2,
    SYSTEMD = 3,
    BSD = 4,
};

}  // namespace Data
