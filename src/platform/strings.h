// String, number and date helpers shared by the whole daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

typedef struct json_t json_t;

namespace Util {

std::string Trim(const std::string& text);
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);
std::vector<std::string> Split(const std::string& text, char delimiter);

std::optional<bool> ParseBool(const std::string& text);
std::optional<int> ToInt(const std::string& text);
std::optional<unsigned long> ToUnsignedLong(const std::string& text);
std::optional<unsigned long long> ToUnsignedLongLong(const std::string& text);
std::optional<double> ToDouble(const std::string& text);
// A decimal number as atol reads it: leading white space, an optional sign, then the digits up
// to the first other character; 0 without digits ("12abc" is 12). None when the digits do not
// fit 64 bits, where atol would clamp or overflow.
std::optional<long long> LeadingInteger(const std::string& text);
// The same within the signed 32-bit range (atoi); none beyond it, never a clamped number.
std::optional<int> LeadingInt32(const std::string& text);

// order: 0 day-month-year, 1 month-day-year, 2 year-month-day.
std::optional<std::chrono::system_clock::time_point> ParseDate(const std::string& text, int order);
std::string FormatTime(std::chrono::system_clock::time_point time, const std::string& format);
std::string FormatDouble(int precision, double value);

// Items written as "<length>.<bytes>", concatenated: "2.ab3.c.d".
std::vector<std::string> ParseLengthPrefixedList(const std::string& text);

std::string TruncateUtf8(const std::string& text, unsigned maximum);
std::size_t Utf8Length(const std::string& text);
std::string StripAnsiEscapes(const std::string& text);
// Valid UTF-8 for XML: well-formed sequences stay (no overlong forms, surrogates, code points
// above U+10FFFF, U+FFFE or U+FFFF); every other byte is dropped, and so are the control
// characters below space other than tab and line feed. Use it once, where outside text enters
// a record that is sent.
std::string SanitizeUtf8(const std::string& text);
std::string CleanCommandOutput(const std::string& text);
// The same, in the text's own memory (large outputs are not copied).
void CleanCommandOutputInPlace(std::string& text);
// A file name as text that goes out and can come back: well-formed UTF-8 stays as it is; every
// other byte, the control characters, DEL and the backslash are written as "\xHH". So an
// escaped text holds a backslash only where an escape starts.
std::string EscapeName(const std::string& name);
// Undoes EscapeName exactly: each "\xHH" (hex digits of either case) becomes its byte; any
// other text, a backslash not followed by such an escape included, stays as it is.
std::string UnescapeName(const std::string& text);

std::string GetScriptShell();
std::string GetTerminalShell();
std::string GenerateUuid();
// A new reference, or nullptr on a parse error.
json_t* ParseJson(const std::string& text);

}  // namespace Util
