// Stands in for the C library's syslog in the test binaries: lines are kept in memory.
#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex lock;
std::vector<Support::LogLine> lines;

void Record(int priority, const char* format, va_list arguments)
{
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    std::lock_guard guard(lock);
    lines.push_back({priority & 7, buffer});
}

}  // namespace

extern "C" {

void vsyslog(int priority, const char* format, va_list arguments)
{
    Record(priority, format, arguments);
}

void syslog(int priority, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Record(priority, format, arguments);
    va_end(arguments);
}

void __syslog_chk(int priority, int, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Record(priority, format, arguments);
    va_end(arguments);
}

}  // extern "C"

namespace Support {

std::vector<LogLine> LoggedLines()
{
    std::lock_guard guard(lock);
    return lines;
}

void ClearLog()
{
    std::lock_guard guard(lock);
    lines.clear();
}

bool Logged(int priority, const std::string& text)
{
    std::lock_guard guard(lock);
    for (const LogLine& line : lines) {
        if (line.priority == priority && line.text == text)
            return true;
    }
    return false;
}

std::string LocalTimeText(std::time_t time)
{
    struct tm local;
    char text[32];
    return localtime_r(&time, &local) && asctime_r(&local, text) ? text : "";
}

}  // namespace Support
