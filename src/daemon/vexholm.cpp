// The agent daemon.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/startup.h"

int main(int argc, char* argv[])
{
    // The daemon's threads are few and mostly asleep: one heap arena, so freed memory is
    // reused and returned instead of kept per thread.
    mallopt(M_ARENA_MAX, 1);
    const int status = vexholm_main(argc, argv);
    // Detached command threads may still run: the process ends without destroying the
    // process-wide objects under them (the lock and the log are released already).
    std::fflush(nullptr);
    std::_Exit(status);
}
