#include "platform/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>

namespace Log {

namespace {

std::atomic<DebugSource> debug_source{nullptr};

}  // namespace

void SetDebugSource(DebugSource source)
{
    debug_source.store(source);
}

bool Debugging()
{
    const DebugSource source = debug_source.load();
    return source && source();
}

void Debug(const char* format, ...)
{
    if (!Debugging())
        return;
    va_list arguments;
    va_start(arguments, format);
    vsyslog(LOG_DEBUG, format, arguments);
    va_end(arguments);
}

}  // namespace Log
