#include "platform/strings.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using Strings = std::vector<std::string>;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(Strings, TrimCaseAndAffixes) {
    EXPECT_EQ(Util::Trim("  a b\t\n"), "a b");
    EXPECT_EQ(Util::Trim("   "), "");
    EXPECT_EQ(Util::Trim("\v\f\r x \r"), "x");
    EXPECT_EQ(Util::Trim("\xA0x\xA0"), "\xA0x\xA0");  // only ASCII white space
    EXPECT_EQ(Util::ToLower("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(Util::ToUpper("aBc-\xC3\xA9"), "ABC-\xC3\xA9");

    EXPECT_TRUE(Util::StartsWith("abc", ""));
    EXPECT_TRUE(Util::StartsWith("abc", "ab"));
    EXPECT_FALSE(Util::StartsWith("ab", "abc"));
    EXPECT_FALSE(Util::StartsWith("", "/"));
    EXPECT_FALSE(Util::EndsWith("ab", "abc"));
    EXPECT_FALSE(Util::EndsWith("", "/"));
    EXPECT_TRUE(Util::EndsWith("a/", "/"));
    EXPECT_TRUE(Util::EndsWith("", ""));
    EXPECT_FALSE(Util::EndsWith("a/b", "/"));
}

TEST(Strings, SplitKeepsEmptyPieces) {
    EXPECT_EQ(Util::Split("", ','), Strings({""}));
    EXPECT_EQ(Util::Split("a,,b,", ','), Strings({"a", "", "b", ""}));
    EXPECT_EQ(Util::Split(",", ','), Strings({"", ""}));
    EXPECT_EQ(Util::Split("a b", ','), Strings({"a b"}));
    EXPECT_EQ(Util::Split(std::string("a\0b", 3), '\0'), Strings({"a", "b"}));
}

TEST(Strings, ParseBool) {
    EXPECT_EQ(Util::ParseBool("TRUE"), std::optional<bool>(true));
    EXPECT_EQ(Util::ParseBool("False"), std::optional<bool>(false));
    for (const char* text : {" true", "true ", "1", "yes", ""}) EXPECT_EQ(Util::ParseBool(text), std::nullopt) << text;
}

TEST(Strings, ToInt) {
    EXPECT_EQ(Util::ToInt("12abc"), 12);
    EXPECT_EQ(Util::ToInt("  -5"), -5);
    EXPECT_EQ(Util::ToInt("+7"), 7);
    EXPECT_EQ(Util::ToInt("2147483647"), 2147483647);
    EXPECT_EQ(Util::ToInt("-2147483648"), std::numeric_limits<int>::min());
    for (const char* text : {"abc", "", "2147483648", "12345678901", "- 1"})
        EXPECT_EQ(Util::ToInt(text), std::nullopt) << text;
}

TEST(Strings, LeadingIntegerReadsAsAtolWithoutClampingOrOverflow) {
    const std::pair<const char*, long long> cases[] = {
        {"12abc", 12}, {"  -5", -5}, {"\t\n+7x", 7}, {"abc", 0}, {"", 0}, {"-", 0}, {"- 1", 0},
        {"5000000000", 5000000000LL}, {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()}, {"007", 7},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(Util::LeadingInteger(text), value) << text;
    for (const char* text : {"9223372036854775808", "-9223372036854775809", "99999999999999999999x"})
        EXPECT_EQ(Util::LeadingInteger(text), std::nullopt) << text;

    EXPECT_EQ(Util::LeadingInt32("2147483647 "), 2147483647);
    EXPECT_EQ(Util::LeadingInt32("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ(Util::LeadingInt32("letters"), 0);
    for (const char* text : {"2147483648", "-2147483649", "4294967301", "99999999999999999999"})
        EXPECT_EQ(Util::LeadingInt32(text), std::nullopt) << text;
}

TEST(Strings, ToUnsignedLongFollowsTheWidthOfLong) {
    EXPECT_EQ(Util::ToUnsignedLong(" 42 "), 42UL);
    EXPECT_EQ(Util::ToUnsignedLong("+7x"), 7UL);
    for (const char* text : {"-1", " -1", "", "   ", "x1", "+-1", "18446744073709551616"})
        EXPECT_EQ(Util::ToUnsignedLong(text), std::nullopt) << text;

    const unsigned long max = std::numeric_limits<unsigned long>::max();
    EXPECT_EQ(Util::ToUnsignedLong(std::to_string(max)), max);
    // 2^32 fits only where long has 64 bits (not on 32-bit ARM).
    const auto wide = Util::ToUnsignedLong("4294967296");
    if (sizeof(unsigned long) == 8) {
        EXPECT_EQ(wide, std::optional<unsigned long>(static_cast<unsigned long>(1ULL << 32)));
    } else {
        EXPECT_EQ(wide, std::nullopt);
    }
}

TEST(Strings, ToUnsignedLongLongHas64BitsEverywhere) {
    EXPECT_EQ(Util::ToUnsignedLongLong(" 4294967296\n"), 4294967296ULL);
    EXPECT_EQ(Util::ToUnsignedLongLong("18446744073709551615"), 18446744073709551615ULL);
    for (const char* text : {"18446744073709551616", "-1", "", "abc"})
        EXPECT_EQ(Util::ToUnsignedLongLong(text), std::nullopt) << text;
}

TEST(Strings, ToDouble) {
    EXPECT_EQ(Util::ToDouble("1.5e3"), 1500.0);
    EXPECT_EQ(Util::ToDouble(" 2.5x"), 2.5);
    EXPECT_EQ(Util::ToDouble("0x10"), 16.0);
    EXPECT_EQ(Util::ToDouble("-inf"), -std::numeric_limits<double>::infinity());
    for (const char* text : {"abc", "", "1e999", ",5"}) EXPECT_EQ(Util::ToDouble(text), std::nullopt) << text;
}

TEST(Strings, ParseDate) {
    struct Case {
        const char* text;
        int order;
        std::optional<long long> epoch;
    };
    const long long newYearsEve = 1703980800;  // 2023-12-31T00:00:00Z
    const Case cases[] = {
        {"12/31/2023", 1, newYearsEve},
        {"31.12.2023", 0, newYearsEve},
        {"2023-12-31", 2, newYearsEve},
        {"2023/12-31", 2, newYearsEve},
        {"13/01/2023", 1, 1704067200},     // month 13: January of the next year
        {"0.3.2024", 0, 1709164800},       // day 0: 2024-02-29
        {"1/0/2024", 1, 1703980800},       // month 0: December of the year before
        {"2100-01-01", 2, 4102444800LL},   // after 2038 also where time_t has 32 bits
        {"1/1/1970", 1, 0},
        {"12/31/1969", 1, -86400},
        {"2023/12/31 10:00", 2, std::nullopt},
        {" 12/31/2023", 1, std::nullopt},
        {"12/31", 1, std::nullopt},
        {"12/123/2023", 1, std::nullopt},
        {"12/31/2023", 3, std::nullopt},
        {"1/1/24", 1, std::nullopt},       // year 24 lies outside the clock's range
        {"1/1/9999", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = Util::ParseDate(c.text, c.order);
        ASSERT_EQ(parsed.has_value(), c.epoch.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(std::chrono::duration_cast<seconds>(parsed->time_since_epoch()).count(), *c.epoch) << c.text;
        }
    }
}

TEST(Strings, FormatTimeAndDouble) {
    const system_clock::time_point t{seconds(1703980800 + 3661) + std::chrono::milliseconds(999)};
    EXPECT_EQ(Util::FormatTime(t, "%Y-%m-%d %H:%M:%S"), "2023-12-31 01:01:01");
    EXPECT_EQ(Util::FormatTime(t, "%a %b %d"), "Sun Dec 31");
    EXPECT_EQ(Util::FormatTime(system_clock::time_point{} - std::chrono::milliseconds(1), "%Y-%m-%dT%H:%M:%S"),
              "1969-12-31T23:59:59");

    EXPECT_EQ(Util::FormatDouble(2, 3.14159), "3.14");
    EXPECT_EQ(Util::FormatDouble(0, 2.5), "2");
    EXPECT_EQ(Util::FormatDouble(1, -0.05), "-0.1");
    EXPECT_EQ(Util::FormatDouble(3, 1e6), "1000000.000");
}

TEST(Strings, ParseLengthPrefixedList) {
    struct Case {
        std::string text;
        Strings items;
    };
    const Case cases[] = {
        {"2.ab3.c.d", {"ab", "c.d"}},
        {"0.", {""}},
        {"2.ab0.1.c", {"ab", "", "c"}},
        {"3.ab", {}},
        {"1.a3.bc", {"a"}},
        {"2.abx.yz", {}},
        {"2.abzz", {"ab"}},
        {"-1.a", {}},
        {" +1.a", {"a"}},
        {"1x.a", {"a"}},
        {"", {}},
        {".a", {}},
        {"99999999999999999999999.a", {}},
        {std::string("3.\0.\n", 5), {std::string("\0.\n", 3)}},
    };
    for (const Case& c : cases) EXPECT_EQ(Util::ParseLengthPrefixedList(c.text), c.items) << c.text;
}

TEST(Strings, TruncateUtf8NeverCutsACharacter) {
    const std::string e = "a\xC3\xA9";  // 'a' and one two-byte character
    const std::string euro = "\xE2\x82\xAC";
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string text;
        unsigned maximum;
        std::string expected;
    };
    const Case cases[] = {
        {e, 2, "a"},
        {e, 3, e},
        {e, 0, ""},
        {e, 100, e},
        {"x" + euro, 3, "x"},
        {"x" + euro, 2, "x"},
        {euro + euro, 3, euro},
        {emoji + "y", 4, emoji},
        {emoji + "y", 3, ""},
        {"ab\xA9\xA9", 3, "ab\xA9"},  // stray continuation bytes are kept
    };
    for (const Case& c : cases) EXPECT_EQ(Util::TruncateUtf8(c.text, c.maximum), c.expected) << c.maximum;
}

TEST(Strings, Utf8Length) {
    EXPECT_EQ(Util::Utf8Length("a\xC3\xA9"), 2U);
    EXPECT_EQ(Util::Utf8Length(""), 0U);
    EXPECT_EQ(Util::Utf8Length("\xE2\x82\xAC\xF0\x9F\x98\x80z"), 3U);
    EXPECT_EQ(Util::Utf8Length("ab\xA9"), 0U);
    EXPECT_EQ(Util::Utf8Length("a\xF8"), 0U);
    EXPECT_EQ(Util::Utf8Length("a\xE2\x82"), 2U);  // a cut-off sequence counts as one
}

TEST(Strings, SanitizeUtf8KeepsOnlyWellFormedText) {
    struct Case {
        std::string text, expected;
    };
    const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
    const Case cases[] = {
        {"plain ASCII ~\x7F", "plain ASCII ~\x7F"},
        {"caf" + e + euro + emoji, "caf" + e + euro + emoji},
        {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",  // the edges
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"a\xC3", "a"},  // truncated 2-byte
        {"a\xC3z", "az"},
        {"a\xE2\x82", "a"},  // truncated 3-byte
        {"\xE2\x82z\xE2", "z"},
        {"\xF0\x9F\x98z", "z"},  // truncated 4-byte
        {"Caf\xE9", "Caf"},       // Latin-1
        {"\xE9\xE9\xE9", ""},
        {"/\xC0\xAF/", "//"},          // overlong "/"
        {"\xC1\xBF\xE0\x80\xAF\xF0\x80\x80\xAF", ""},  // overlong 2-, 3- and 4-byte forms
        {"x\xED\xA0\x80y", "xy"},      // surrogate
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, just below the surrogates
        {"x\xF4\x90\x80\x80y", "xy"},  // above U+10FFFF
        {"\xF5\x80\x80\x80\xF8\x88\x80\x80\x80", ""},
        {"a\xFE" "b\xFF" "c", "abc"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF!", "!"},  // U+FFFE, U+FFFF: not XML characters
        {"\x80" "a\xBF", "a"},            // lone continuation bytes
        {"\xC3\xC3\xA9", e},             // a lead byte followed by a new sequence
        {std::string("a\r\nb\x01" "c\0d\x1F\t", 10), "a\nb" "cd\t"},  // controls
        {"\xC3\x01x\xE2\r", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Util::SanitizeUtf8(c.text), c.expected) << testing::PrintToString(c.text);
        EXPECT_EQ(Util::SanitizeUtf8(c.expected), c.expected);
    }
}

// Names go out as valid text and come back to the same bytes, whatever they hold.
TEST(Strings, EscapedNamesAreTextAndComeBackExactly) {
    struct Case {
        std::string name, escaped;
    };
    const std::string e = "\xC3\xA9";
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf" + e, "caf" + e},
        {"ff\xffname", "ff\\xFFname"},
        {"Caf\xE9", "Caf\\xE9"},
        {"back\\slash", "back\\x5Cslash"},
        {"\\xFF", "\\x5CxFF"},  // a name that looks like an escape
        {"line\nbreak\ttab\x7F", "line\\x0Abreak\\x09tab\\x7F"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate's bytes
        {"\xC3", "\\xC3"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Util::EscapeName(c.name), c.escaped) << testing::PrintToString(c.name);
        EXPECT_EQ(Util::UnescapeName(c.escaped), c.name) << c.escaped;
        EXPECT_EQ(Util::SanitizeUtf8(c.escaped), c.escaped);
    }
    // Every byte, alone and after each other byte.
    for (int first = 1; first < 256; ++first) {
        for (int second = 0; second < 256; second += 15) {
            const std::string name{static_cast<char>(first), static_cast<char>(second), 'z'};
            const std::string escaped = Util::EscapeName(name);
            ASSERT_EQ(Util::UnescapeName(escaped), name) << first << " " << second;
            ASSERT_EQ(Util::SanitizeUtf8(escaped), escaped) << first << " " << second;
        }
    }
    // Text that no listing wrote is taken as it stands, apart from its escapes.
    EXPECT_EQ(Util::UnescapeName("C:\\dir\\x4"), "C:\\dir\\x4");
    EXPECT_EQ(Util::UnescapeName("a\\x41\\x6a\\"), "aAj\\");
}

TEST(Strings, CleanCommandOutput) {
    EXPECT_EQ(Util::CleanCommandOutput("\x1b[0;32mOK\x1b[0m"), "OK");
    EXPECT_EQ(Util::CleanCommandOutput("\x1b[2K\rline\r\n"), "line\n");
}

TEST(Strings, StripAnsiEscapes) {
    EXPECT_EQ(Util::StripAnsiEscapes("\x1b[1;31;40mred\x1b[K"), "red");
    EXPECT_EQ(Util::StripAnsiEscapes("\x1b[H\x1b[2J\x1b[?25l"), "?25l");
    EXPECT_EQ(Util::StripAnsiEscapes("\x1b[1;2345m"), "5m");
    EXPECT_EQ(Util::StripAnsiEscapes("\x1b" "x\x1b"), "\x1b" "x\x1b");
}

// The hand-written matcher removes exactly what the documented regular expression matches.
TEST(Strings, StripAnsiEscapesAgreesWithTheRegularExpression) {
    const std::regex expression("\x1b\\[([0-9,A-Z]{1,3}(;[0-9]{1,3})*)?[m|K]?");
    const char alphabet[] = {'\x1b', '[', ';', '1', '2', ',', 'A', 'm', '|', 'K', 'x'};
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % sizeof alphabet]);
        ASSERT_EQ(Util::StripAnsiEscapes(text), std::regex_replace(text, expression, "")) << text;
    }
}

TEST(Strings, ShellsExist) {
    for (const std::string& shell : {Util::GetScriptShell(), Util::GetTerminalShell()}) {
        EXPECT_TRUE(std::filesystem::exists(shell)) << shell;
        if (std::filesystem::exists("/bin/bash")) {
            EXPECT_EQ(shell, "/bin/bash");
        }
    }
}

TEST(Strings, GenerateUuidIsANewRandomUpperCaseUuid) {
    const std::string uuid = Util::GenerateUuid();
    ASSERT_EQ(uuid.size(), 36U);
    for (std::size_t i : {8, 13, 18, 23}) EXPECT_EQ(uuid[i], '-') << i;
    EXPECT_EQ(uuid.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << uuid;
    EXPECT_NE(uuid, Util::GenerateUuid());

    // uuidparse prints: UUID VARIANT TYPE TIME.
    const std::string parsed = Support::ShellOutput("uuidparse --noheadings --output UUID,VARIANT,TYPE " + uuid);
    EXPECT_TRUE(std::regex_search(parsed, std::regex("^" + uuid + " +DCE +random *\n$"))) << parsed;
}

TEST(Strings, ParseJson) {
    json_t* value = Util::ParseJson(R"({"sub": "x", "n": [1, 2]})");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(value, "sub")), "x");
    EXPECT_EQ(json_array_size(json_object_get(value, "n")), 2U);
    json_decref(value);
    for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul"}) EXPECT_EQ(Util::ParseJson(text), nullptr) << text;
}

}  // namespace
