// The daemon's start-up in its fixed order, the main loop, and the orderly shutdown.
#pragma once

#include <string>
#include <vector>

#include "collectors/network.h"

// The whole run of the daemon; the exit status: 0 after an orderly end, 1 when the start-up
// failed or the configuration could no longer be read.
int vexholm_main(int argc, char* argv[]);

// The first IPv4 address of an interface's list; empty when it has none.
std::string get_first_ipv4_address(const std::vector<Data::InterfaceAddressData>& addresses);
