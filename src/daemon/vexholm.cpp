// The agent daemon.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/agent.h"
#include "daemon/startup.h"

int main(int argc, char* argv[])
{
    // The daemon's threads are few and mostly asleep: one heap arena, so freed memory is
    // reused and returned instead of kept per thread.
    mallopt(M_ARENA_MAX, 1);
    // The run's one owner. Detached command threads may still run when the run returns: the
    // process ends without destroying it, or any other process-wide object, under them (the
    // lock and the log are released already).
    static Agent agent;
    const int status = vexholm_main(agent, argc, argv);
    std::fflush(nullptr);
    std::_Exit(status);
}
