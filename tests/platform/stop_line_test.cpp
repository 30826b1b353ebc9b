// The stop's warning line: items named from any thread, logged once in one line, bounded.
#include "platform/stop_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "support/log_capture.h"

namespace {

std::vector<std::string> Lines()
{
    std::vector<std::string> texts;
    for (const Support::LogLine& line : Support::LoggedLines()) {
        EXPECT_EQ(line.priority, LOG_WARNING) << line.text;
        texts.push_back(line.text);
    }
    return texts;
}

class StopLine : public testing::Test {
protected:
    void SetUp() override
    {
        Util::StopLine::Reset();
        Support::ClearLog();
    }
    void TearDown() override { Util::StopLine::Reset(); }
};

TEST_F(StopLine, JoinsTheItemsInOneLineLoggedOnce)
{
    struct Case {
        const char* what;
        std::vector<std::string> items;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"one: the line is the item's own", {"SetProcesses not sent"}, {"Stopping: SetProcesses not sent"}},
        {"three, in the order named",
         {"SetProcesses not sent", "notification A_1 not confirmed", "2 runs dropped"},
         {"Stopping: SetProcesses not sent; notification A_1 not confirmed; 2 runs dropped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Util::StopLine::Reset();
        Support::ClearLog();
        for (const std::string& item : c.items)
            Util::StopLine::Name("%s", item.c_str());
        EXPECT_TRUE(Support::LoggedLines().empty());
        Util::StopLine::Log();
        Util::StopLine::Log();
        EXPECT_EQ(Lines(), c.lines);
    }
}

TEST_F(StopLine, AnItemNamedAfterTheLineIsLoggedAtOnce)
{
    Util::StopLine::Name("%zu notification(s) not sent: %s", std::size_t{2}, "A, B");
    Util::StopLine::Log();
    Util::StopLine::Name("%s not sent", "SetFolderContent");
    Util::StopLine::Log();
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"Stopping: 2 notification(s) not sent: A, B",
                                        "Stopping: SetFolderContent not sent"}));
}

TEST_F(StopLine, KeepsABoundedNumberOfItemsEachCutAtACharacter)
{
    for (std::size_t i = 0; i < Util::StopLine::kMaxItems + 3; ++i)
        Util::StopLine::Name("item %zu", i);
    Util::StopLine::Log();
    std::string expected = "Stopping: item 0";
    for (std::size_t i = 1; i < Util::StopLine::kMaxItems; ++i)
        expected += "; item " + std::to_string(i);
    EXPECT_EQ(Lines(), std::vector<std::string>{expected + "; and 3 more"});

    // Two-byte characters after one byte: the bound falls inside the last one that would fit.
    Util::StopLine::Reset();
    Support::ClearLog();
    std::string item = "x";
    while (item.size() < Util::StopLine::kMaxItemBytes + 10)
        item += "\xc3\xa9";
    Util::StopLine::Name("%s", item.c_str());
    Util::StopLine::Log();
    EXPECT_EQ(Lines(), std::vector<std::string>{"Stopping: " + item.substr(0, Util::StopLine::kMaxItemBytes - 1)});
}

// An item named again is kept once with how many times it was named, also past the bound of the
// items, so that many of one kind take one place in the line.
TEST_F(StopLine, AnItemNamedAgainIsCountedInItsPlace)
{
    for (int i = 0; i < 3; ++i)
        Util::StopLine::Name("SetLoggedInUsers not sent");
    for (std::size_t i = 1; i < Util::StopLine::kMaxItems; ++i)
        Util::StopLine::Name("item %zu", i);
    Util::StopLine::Name("SetLoggedInUsers not sent");
    Util::StopLine::Name("item 1");
    Util::StopLine::Name("one more");
    Util::StopLine::Log();
    std::string expected = "Stopping: SetLoggedInUsers not sent (4 times); item 1 (2 times)";
    for (std::size_t i = 2; i < Util::StopLine::kMaxItems; ++i)
        expected += "; item " + std::to_string(i);
    EXPECT_EQ(Lines(), std::vector<std::string>{expected + "; and 1 more"});
}

// Many things of a kind in one item: the labels grouped with how many times each came, in the
// order they first came, as many as fit in an item, then how many were left out.
TEST_F(StopLine, ManyThingsOfAKindAreOneItem)
{
    Util::StopLine::NameAll("nothing", {});
    std::vector<std::string> labels(54, "GET_LOGGEDINUSERS");
    labels.insert(labels.begin() + 3, "GET_FILE_CONTENT /a");
    labels.push_back("GET_FILE_CONTENT /b");
    labels.push_back("GET_FILE_CONTENT /a");
    Util::StopLine::NameAll("57 commands dropped", labels);
    // Labels of 100 bytes each: those that fit in the item's bytes, then the count of the rest.
    std::vector<std::string> runs;
    for (int i = 0; i < 100; ++i)
        runs.push_back("run " + std::string(95, 'x') + std::to_string(1000 + i));
    Util::StopLine::NameAll("100 runs dropped", runs);
    Util::StopLine::Log();
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string first =
        "Stopping: 57 commands dropped: GET_LOGGEDINUSERS (54 times), GET_FILE_CONTENT /a (2 times), "
        "GET_FILE_CONTENT /b; 100 runs dropped: ";
    ASSERT_EQ(lines[0].rfind(first, 0), 0u) << lines[0];
    const std::string second = lines[0].substr(first.size() - std::string("100 runs dropped: ").size());
    EXPECT_LE(second.size(), Util::StopLine::kMaxItemBytes);
    std::size_t shown = 0;
    while (shown < runs.size() && second.find(runs[shown]) != std::string::npos)
        ++shown;
    EXPECT_GT(shown, 10u);
    EXPECT_TRUE(Util::EndsWith(second, ", and " + std::to_string(runs.size() - shown) + " more")) << second;
}

// Threads name items while the line is logged: each item is in the line or in a line of its own
// after it, exactly once.
TEST_F(StopLine, ItemsNamedFromThreadsAreEachLoggedOnce)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 6;
    static_assert(kThreads * kEach <= static_cast<int>(Util::StopLine::kMaxItems));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                Util::StopLine::Name("t%d-%d", t, i);
        });
    }
    Util::StopLine::Log();
    for (std::thread& thread : threads)
        thread.join();

    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> items;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.rfind("Stopping: ", 0), 0u) << line;
        std::size_t start = 10;
        for (std::size_t end; (end = line.find("; ", start)) != std::string::npos; start = end + 2)
            items.push_back(line.substr(start, end - start));
        items.push_back(line.substr(start));
    }
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i)
            expected.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
    }
    EXPECT_THAT(items, testing::UnorderedElementsAreArray(expected));
    // Only the first line joins items; each later one is one item named after it.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("; "), std::string::npos) << lines[i];
}

}  // namespace
