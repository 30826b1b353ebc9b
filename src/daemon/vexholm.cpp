// The agent daemon.
#include <cstdio>
#include <cstdlib>

#include "daemon/startup.h"

int main(int argc, char* argv[])
{
    const int status = vexholm_main(argc, argv);
    // Detached command threads may still run: the process ends without destroying the
    // process-wide objects under them (the lock and the log are released already).
    std::fflush(nullptr);
    std::_Exit(status);
}
