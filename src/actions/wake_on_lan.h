// The Wake-on-LAN magic packet: hardware-address parsing, the packet and its datagram. No state,
// no locks; any thread may call them.
#pragma once

#include <cstdint>
#include <vector>

// Reads up to n hexadecimal digits; the number of digits read, 0 at a non-hex character.
int parse_hex_digits(const char* text, int n, unsigned* value);
// "aa:bb:cc:dd:ee:ff" (either case) into six bytes: 0, or -1 when refused.
int parse_mac_address(const char* text, std::uint8_t out[6]);
// The 102-byte packet for a parsed address.
std::vector<std::uint8_t> wol_magic_packet(const std::uint8_t mac[6]);
// Sends the magic packet for the address as one UDP datagram to the IPv4 address (network byte
// order) and port, broadcast allowed: 0, or -1 (reported on standard error).
int send_wol_magic_packet(const char* mac, int port, std::uint32_t address);
