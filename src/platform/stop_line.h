// The stop's warning line: what a stop kept from its way (an answer, a notification, a result, work
// that waited for a slot) is named here by the part that gave it up, and the daemon's last step logs
// every item in one line, "Stopping: " and the items joined by "; ". Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Util::StopLine {

// Items kept for the line, and the bytes of each; past the first, the line ends with how many more
// were named, past the second an item is cut (at a character's boundary).
inline constexpr std::size_t kMaxItems = 32;
inline constexpr std::size_t kMaxItemBytes = 2048;

// Names an item (printf-style) for the line; one named again is kept once, followed by how many
// times it was named ("… (3 times)"). Once the line was logged, the item is logged at once in a
// line of its own rather than lost.
void Name(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Names one item for many things of a kind: the heading, ": " and their labels with ", " between
// them, a label given more than once written once with how many times, as many as fit in an item,
// then "and K more" for the things left out. No labels: nothing is named.
void NameAll(const std::string& heading, const std::vector<std::string>& labels);

// Logs the line of the items named so far, once (none: no line); later items are logged at once.
void Log();

// Forgets the items and that the line was logged (for tests).
void Reset();

}  // namespace Util::StopLine
