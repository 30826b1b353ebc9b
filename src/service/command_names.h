// English display names of the service's commands, as the daemon writes them into its log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Command values run from 0 to kCommandCount - 1.
inline constexpr std::size_t kCommandCount = 363;

// The display name of a command value; any other value as its decimal text.
std::string command_display_name(std::int32_t command);
