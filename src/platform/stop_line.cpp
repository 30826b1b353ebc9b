#include "platform/stop_line.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/strings.h"

namespace Util::StopLine {

namespace {

constexpr char kPrefix[] = "Stopping: ";
constexpr char kSeparator[] = "; ";
constexpr char kListSeparator[] = ", ";

struct Item {
    std::string text;
    std::size_t times = 1;
};

struct Collected {
    std::mutex mutex;
    std::vector<Item> items;
    std::size_t more = 0;
    bool logged = false;
};

// Never destroyed: a thread the daemon gave up waiting for may still name an item as it exits.
Collected& collected()
{
    static Collected* const instance = new Collected;
    return *instance;
}

// The text and, when more than one, how many times.
std::string Counted(const std::string& text, std::size_t times)
{
    return times > 1 ? text + " (" + std::to_string(times) + " times)" : text;
}

std::string CutToItem(std::string item)
{
    return item.size() <= kMaxItemBytes ? std::move(item) : TruncateUtf8(item, kMaxItemBytes);
}

void Add(std::string item)
{
    Collected& line = collected();
    std::lock_guard lock(line.mutex);
    // Under the lock, so that an item named late still comes after the line.
    if (line.logged) {
        syslog(LOG_WARNING, "%s%s", kPrefix, item.c_str());
        return;
    }
    for (Item& kept : line.items) {
        if (kept.text == item) {
            ++kept.times;
            return;
        }
    }
    if (line.items.size() < kMaxItems)
        line.items.push_back({std::move(item)});
    else
        ++line.more;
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
    Add(static_cast<std::size_t>(length) <= kMaxItemBytes
            ? std::string(buffer, static_cast<std::size_t>(length))
            : TruncateUtf8(std::string(buffer, kMaxItemBytes + 1), kMaxItemBytes));
}

void NameAll(const std::string& heading, const std::vector<std::string>& labels)
{
    if (labels.empty())
        return;
    // Each label once, in the order first given, with how many times.
    std::vector<Item> distinct;
    std::unordered_map<std::string, std::size_t> index;
    for (const std::string& label : labels) {
        const auto [found, added] = index.emplace(label, distinct.size());
        if (added)
            distinct.push_back({label});
        else
            ++distinct[found->second].times;
    }
    // Room kept at the end for ", and K more", whatever K.
    constexpr std::size_t kMoreRoom = sizeof ", and  more" - 1 + 20;
    std::string item = heading + ": ";
    std::size_t left = labels.size();
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        const std::string entry = (i == 0 ? "" : kListSeparator) + Counted(distinct[i].text, distinct[i].times);
        const bool last = i + 1 == distinct.size();
        if (item.size() + entry.size() + (last ? 0 : kMoreRoom) > kMaxItemBytes && i > 0)
            break;
        item += entry;
        left -= distinct[i].times;
    }
    if (left > 0)
        item += kListSeparator + std::string("and ") + std::to_string(left) + " more";
    Add(CutToItem(std::move(item)));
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
        text += (i == 0 ? "" : kSeparator) + Counted(line.items[i].text, line.items[i].times);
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
