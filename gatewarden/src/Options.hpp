#pragma once

#include <optional>

namespace gatewarden {

// The command line of gatewarden: single letters without arguments
// ("pdiwexh").
struct Options {
  bool logToStdout = false;         // p
  std::optional<int> logThreshold;  // d 7, i 6, w 4, e 3; the last one given wins over WALLBOX_LOG_LEVEL
  bool autoStop = false;            // x
};

// The text that -h and an unknown option print (no newline at the end).
extern const char* const kUsageText;

// The options of argv, or none for -h and any unknown option (the caller
// prints kUsageText and exits with status 1). Writes nothing itself.
std::optional<Options> parseOptions(int argc, char* argv[]);

}  // namespace gatewarden
