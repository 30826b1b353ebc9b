#include "platform/stop_line.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/strings.h"

namespace Util::StopLine {

namespace {

constexpr char kPrefix[] = "Stopping: ";
constexpr char kSeparator[] = "; ";

struct Collected {
    std::mutex mutex;
    std::vector<std::string> items;
    std::size_t more = 0;
    bool logged = false;
};

// Never destroyed: a thread the daemon gave up waiting for may still name an item as it exits.
Collected& collected()
{
    static Collected* const instance = new Collected;
    return *instance;
}

}  // namespace

void Name(const char* format, ...)
{
    // One byte past the bound shows whether the cut falls inside a character.
    char buffer[kMaxItemBytes + 2];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    std::string item = static_cast<std::size_t>(length) <= kMaxItemBytes
        ? std::string(buffer, static_cast<std::size_t>(length))
        : TruncateUtf8(std::string(buffer, kMaxItemBytes + 1), kMaxItemBytes);
    Collected& line = collected();
    std::lock_guard lock(line.mutex);
    // Under the lock, so that an item named late still comes after the line.
    if (line.logged)
        syslog(LOG_WARNING, "%s%s", kPrefix, item.c_str());
    else if (line.items.size() < kMaxItems)
        line.items.push_back(std::move(item));
    else
        ++line.more;
}

void Log()
{
    Collected& line = collected();
    std::lock_guard lock(line.mutex);
    if (line.logged)
        return;
    line.logged = true;
    if (line.items.empty())
        return;
    std::string text = kPrefix;
    for (std::size_t i = 0; i < line.items.size(); ++i)
        text += (i == 0 ? "" : kSeparator) + line.items[i];
    if (line.more > 0)
        text += kSeparator + std::string("and ") + std::to_string(line.more) + " more";
    syslog(LOG_WARNING, "%s", text.c_str());
    line.items.clear();
    line.more = 0;
}

void Reset()
{
    Collected& line = collected();
    std::lock_guard lock(line.mutex);
    line.items.clear();
    line.more = 0;
    line.logged = false;
}

}  // namespace Util::StopLine
