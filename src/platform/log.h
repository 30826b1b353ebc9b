// Debug lines: written to syslog at LOG_DEBUG only while the debug flag is set. The flag is read
// at each call through a source the configuration installs; without one, nothing is written.
// Lines at other levels are plain syslog calls.
#pragma once

namespace Log {

// Answers whether debug lines are written now.
using DebugSource = bool (*)();

// Installs the source of the flag (nullptr: none). Safe at any time, from any thread.
void SetDebugSource(DebugSource source);

// True while debug lines are written; for a block that computes something before logging.
bool Debugging();

// syslog(LOG_DEBUG, format, ...) while debugging.
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Log
