#pragma once

#include <string>

#include "framework/Logger.hpp"

namespace gatewarden::test {

// Puts the logger into gatewarden's standard-output mode (option letter p)
// with the given threshold for as long as it lives, then back to the
// journal and the threshold before.
class LoggerSettings {
public:
  explicit LoggerSettings(int threshold = 7) : before_(framework::processLogger().threshold()) {
    framework::processLogger().setConsole(framework::Console::Timestamped);
    framework::processLogger().setThreshold(threshold);
  }
  ~LoggerSettings() {
    framework::processLogger().setConsole(framework::Console::Off);
    framework::processLogger().setThreshold(before_);
  }
  LoggerSettings(const LoggerSettings&) = delete;
  LoggerSettings& operator=(const LoggerSettings&) = delete;

private:
  int before_;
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
