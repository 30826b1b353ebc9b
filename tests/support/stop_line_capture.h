// The stop's warning line in the test binaries that capture syslog (support/log_capture.h).
#pragma once

#include <syslog.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/stop_line.h"
#include "support/log_capture.h"

namespace Support {

// Logs the stop's line as the daemon's last step does and starts a new one; the items of what
// that logged ("Stopping: " and the items with "; " between them), in order. Call it once at a
// test's start too, so that no earlier test's items remain.
inline std::vector<std::string> FlushStopLine()
{
    constexpr char prefix[] = "Stopping: ";
    constexpr char separator[] = "; ";
    const std::size_t before = LoggedLines().size();
    Util::StopLine::Log();
    Util::StopLine::Reset();
    const std::vector<LogLine> lines = LoggedLines();
    std::vector<std::string> items;
    for (std::size_t i = before; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        if (lines[i].priority != LOG_WARNING || text.rfind(prefix, 0) != 0)
            continue;
        for (std::size_t start = sizeof prefix - 1;;) {
            const std::size_t end = text.find(separator, start);
            items.push_back(text.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + sizeof separator - 1;
        }
    }
    return items;
}

}  // namespace Support
