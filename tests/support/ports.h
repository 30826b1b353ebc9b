// Ports on 127.0.0.1 that a test hands to a program it starts.
#pragma once

#include <sys/socket.h>

namespace Support {

// A port on 127.0.0.1 that is free now and below the kernel's ephemeral range, so that no
// connect and no bind to port 0 on the machine is handed it before the program the test starts
// binds it (a port of the ephemeral range freed a moment ago may be). `type` is SOCK_STREAM or
// SOCK_DGRAM. Throws std::runtime_error when none is found.
int PortForAProgram(int type = SOCK_STREAM);

}  // namespace Support
