// The stop's warning line: what a stop kept from its way (an answer, a notification, a result) is
// named here by the part that gave it up, and the daemon's last step logs every item in one line,
// "Stopping: " and the items joined by "; ". Safe from any thread.
#pragma once

#include <cstddef>

namespace Util::StopLine {

// Items kept for the line, and the bytes of each; past the first, the line ends with how many more
// were named, past the second an item is cut (at a character's boundary).
inline constexpr std::size_t kMaxItems = 32;
inline constexpr std::size_t kMaxItemBytes = 2048;

// Names an item (printf-style) for the line. Once the line was logged, the item is logged at once
// in a line of its own rather than lost.
void Name(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs the line of the items named so far, once (none: no line); later items are logged at once.
void Log();

// Forgets the items and that the line was logged (for tests).
void Reset();

}  // namespace Util::StopLine
