// The attribute count of each start tag, however the reply is cut.
#include <gtest/gtest.h>

#include <string>

#include "service/reply_guard.h"

namespace {

// True when the guard accepts the text, fed whole and in pieces of 1 to 5 bytes (all must agree).
bool Accepted(const std::string& text, std::size_t bound)
{
    Core::AttributeGuard whole(bound);
    const bool result = whole.Feed(text.data(), text.size());
    for (std::size_t piece = 1; piece <= 5; ++piece) {
        Core::AttributeGuard guard(bound);
        bool cut = true;
        for (std::size_t at = 0; at < text.size(); at += piece)
            cut = guard.Feed(text.data() + at, std::min(piece, text.size() - at));
        EXPECT_EQ(cut, result) << "pieces of " << piece << ": " << text;
    }
    return result;
}

TEST(AttributeGuard, CountsTheAttributesOfEachStartTag)
{
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"<a x='1' y=\"2\"/>", true},
        {"<a x='1' y='2' z='3'/>", false},
        {"<a x='1' y='2'><b p='1' q='2'/></a>", true},  // counted per element
        {"<a xmlns:p='u' xmlns:q='v' x='1'/>", false},  // declarations count too
        {"<a x='a=b=c' y=\"==\"/>", true},               // quoted '=' is text
        {"<a x='>' y='1'/>", true},                      // quoted '>' ends nothing
        {"<a x = '1' y\t=\t'2'>", true},
        {"</a x= y= z=>", true},                         // end tags carry none
        {"<?xml version='1.0' encoding='utf-8' standalone='yes'?>", true},
        {"<!DOCTYPE a b=c d=e f=g>", true},
        {"text = = = = with no tag", true},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n<a x='1'/>", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.accepted, Accepted(c.text, 2)) << c.text;
}

TEST(AttributeGuard, RefusalHoldsUntilReset)
{
    std::string element = "<e";
    for (std::size_t i = 0; i <= Core::kMaxAttributesPerElement; ++i)
        element += " a" + std::to_string(i) + "=''";
    Core::AttributeGuard guard;
    EXPECT_FALSE(guard.Feed(element.data(), element.size()));
    EXPECT_FALSE(guard.Feed("<b/>", 4));
    EXPECT_TRUE(guard.Refused());
    guard.Reset();
    EXPECT_TRUE(guard.Feed("<b c='1'/>", 10));
}

}  // namespace
