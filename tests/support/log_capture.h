// Captures what the code under test sends to syslog (the test binary provides syslog itself).
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace Support {

struct LogLine {
    int priority;
    std::string text;
};

std::vector<LogLine> LoggedLines();
void ClearLog();
// True when some line of this priority has exactly this text.
bool Logged(int priority, const std::string& text);
// How a line shows a wall time: asctime of the local time, its newline included.
std::string LocalTimeText(std::time_t time);

}  // namespace Support
