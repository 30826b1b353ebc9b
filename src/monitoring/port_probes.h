// Low-level probes: TCP and UDP port checks and process lookup by name. No state, no locks; any
// thread may call them.
#pragma once

#include <optional>
#include <vector>

// 0 open (TCP accepted; UDP port in use), every other code not open.
enum PortCheckResult : int {
    PORT_OPEN = 0,
    PORT_FREE = -1,            // UDP: the port could be bound
    PORT_PERMISSION = -2,      // socket refused with EACCES
    PORT_UNRESOLVED = -3,      // host name not resolved
    PORT_NO_SOCKET = -4,       // socket creation failed otherwise
    PORT_CONNECT_ERROR = -5,   // TCP connect failed (also after the 2 s send time-out)
    PORT_WAIT_ERROR = -6,      // TCP: waiting for the interrupted connect failed
    PORT_BIND_ERROR = -7,      // UDP: bind failed otherwise than with EADDRINUSE
    PORT_WAIT_TIMEOUT = -8,    // TCP: the interrupted connect did not finish within 2 s
};

// Connects to the host (empty: "localhost"; dotted IPv4 or a name resolved to its first IPv4
// address) and port, giving up after 2 s.
int check_tcp_port(const char* host, int port);
// The connect step on an open IPv4 stream socket.
int check_tcp_port_on_socket(int socket, const char* host, int port);
// Binds the loopback address and the port: 0 when something uses it, -1 when it is free.
int check_udp_port(int port);
int try_bind_udp_port(int socket, int port);
// The log text of a code.
const char* port_check_error_text(int code);

// Ids of the processes whose command name (/proc/<pid>/comm, first word) is exactly the name, in
// the directory's order; none when /proc cannot be read.
std::optional<std::vector<int>> find_pids_by_name(const char* name);

bool is_all_digits(const char* text);
