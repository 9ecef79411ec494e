#pragma once

#include <cstdint>
#include <string>

// Small time, text and file helpers of gatewarden.

namespace gatewarden {

// Wall-clock seconds since the epoch (WallClock::system()).
std::uint32_t nowSeconds();

// Sleeps `ms` milliseconds; returns at once for 0. A signal does not shorten
// the sleep; any other failure of nanosleep ends it.
void sleepMs(unsigned int ms);

// "true" or "false".
const char* boolToString(bool value);

// true when the file can be opened for reading.
bool fileExists(const std::string& path);

// true when nothing at all lies at `path` (a state file that was never
// written: the first start); false when something does, also something that
// cannot be read, or when that cannot be told.
bool isMissing(const std::string& path);

// true when `text` begins with `prefix`.
bool startsWith(const std::string& text, const std::string& prefix);

// An idTag as it may appear in a log line: its last four characters behind
// asterisks ("****5678"); a tag of up to four characters becomes "****".
// Card numbers are never logged in full.
std::string redactIdTag(const std::string& idTag);

}  // namespace gatewarden
