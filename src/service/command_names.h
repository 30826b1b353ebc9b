// Names of the service's commands: the English display names the daemon writes into its log, and
// the names the service gives them on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Command values run from 0 to kCommandCount - 1.
inline constexpr std::size_t kCommandCount = 363;

// The display name of a command value; any other value as its decimal text.
std::string command_display_name(std::int32_t command);
// The name the service gives a command value on the wire ("GET_PROCESSES"); any other value as its
// decimal text.
std::string command_wire_name(std::int32_t command);
