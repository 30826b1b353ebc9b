// Low-level probes: TCP and UDP port checks, process lookup by name, hardware-address
// parsing and the Wake-on-LAN magic packet. No state, no locks; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Reads up to n hexadecimal digits; the number of digits read, 0 at a non-hex character.
int parse_hex_digits(const char* text, int n, unsigned* value);
// "aa:bb:cc:dd:ee:ff" (either case) into six bytes: 0, or -1 when refused.
int parse_mac_address(const char* text, std::uint8_t out[6]);
// The 102-byte packet for a parsed address.
std::vector<std::uint8_t> wol_magic_packet(const std::uint8_t mac[6]);
// Sends the magic packet for the address as one UDP datagram to the IPv4 address (network byte
// order) and port, broadcast allowed: 0, or -1 (reported on standard error).
int send_wol_magic_packet(const char* mac, int port, std::uint32_t address);
