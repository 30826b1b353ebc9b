// The title filter of the terminal output, burst by burst; no shell, no threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/terminal.h"

namespace Actions {
namespace {

std::string Filtered(const std::string& burst)
{
    TitleFilter filter;
    std::string out;
    filter.Feed(burst.data(), burst.size(), out);
    return out;
}

TEST(TitleFilter, DropsTitleSequencesAndPassesTheRest)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain text\n", "plain text\n"},
        {"\x1b]0;root@host: ~\x07root@host:~# ", "root@host:~# "},
        {"a\x1b]1;icon\x07" "b\x1b]2;window\x07" "c", "abc"},
        {"\x1b[01;32mgreen\x1b[0m", "\x1b[01;32mgreen\x1b[0m"},
        {"\x1b]7;file://host/\x07", "\x1b]7;file://host/\x07"},
        {"\x1b]0x", "\x1b]0x"},
        {"\x1bx", "\x1bx"},
        {"end\x1b", "end"},
        {"end\x1b]", "end"},
        {"end\x1b]0", "end"},
        {"\x1b]0;a title that never ends", ""},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Filtered(in), out) << in;
}

TEST(TitleFilter, StartsAfreshForEveryBurst)
{
    // The first burst drops its part of the title; the second passes the rest and the bell.
    const std::vector<std::string> bursts = {"before\x1b]0;ti", "tle\x07$ "};
    std::string reported;
    for (const std::string& burst : bursts)
        reported += Filtered(burst);
    EXPECT_EQ(reported, "beforetle\x07$ ");

    // One filter fed in pieces within a burst keeps its state.
    TitleFilter filter;
    std::string out;
    for (const char c : std::string("x\x1b]2;title\x07y"))
        filter.Feed(&c, 1, out);
    EXPECT_EQ(out, "xy");
}

}  // namespace
}  // namespace Actions
