#include "platform/power_probes.h"

#include <cstdlib>

bool is_suspend_available()
{
    return std::system("which /usr/sbin/pm-suspend > /dev/null 2>&1") == 0;
}

bool is_hibernate_available()
{
    return std::system("which /usr/sbin/pm-hibernate > /dev/null 2>&1") == 0;
}
