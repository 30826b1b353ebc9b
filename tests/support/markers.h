// Markers that tell this test run's processes apart from every other one's on the host.
#pragma once

#include <string>

namespace Support {

// A duration for `sleep` that no other test run uses: "600." followed by this process's id
// in seven digits and a counter, so that one command line names one run's process alone.
std::string UniqueSleepSeconds();

// Whether a process runs whose whole command line is the text (arguments joined by blanks).
bool CommandRuns(const std::string& commandLine);

// The sleep processes of the marker (command line "sleep <marker>"; the shells around them do not count).
int SleepCount(const std::string& marker);

}  // namespace Support
