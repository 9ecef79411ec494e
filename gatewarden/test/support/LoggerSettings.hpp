#pragma once

#include <string>

#include "gatewarden/src/logger/Logger.hpp"

namespace gatewarden::test {

// Puts the logger into standard-output mode with the given threshold for as
// long as it lives, then back to its start settings.
class LoggerSettings {
public:
  explicit LoggerSettings(int threshold = 7) {
    setLogToStdout(true);
    setLogThreshold(threshold);
  }
  ~LoggerSettings() {
    setLogToStdout(false);
    setLogThreshold(7);
  }
  LoggerSettings(const LoggerSettings&) = delete;
  LoggerSettings& operator=(const LoggerSettings&) = delete;
};

// Number of times `needle` occurs in `text`.
inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace gatewarden::test
