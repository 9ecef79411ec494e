#include "gatewarden/src/logger/Logger.hpp"

#include <atomic>
#include <cstdarg>

#include "framework/Logger.hpp"

namespace gatewarden {
namespace {

// gatewarden and the daemon framework it is built on write through the one
// process logger, set up with gatewarden's settings: journal records that
// name gatewardenLogger, time-stamped lines on standard output, threshold.
morvend::Logger& logger() {
  static morvend::Logger& configured = []() -> morvend::Logger& {
    morvend::processLogger().configure(morvend::gatewardenLoggerSettings(__FILE__));
    return morvend::processLogger();
  }();
  return configured;
}

// Configured before main, so that no thread logs while the settings change.
[[maybe_unused]] const morvend::Logger& configuredAtStart = logger();

// The threshold and the mode as last set here (the process logger keeps its
// own copies and offers no getters).
std::atomic<int> threshold{7};
std::atomic<bool> stdoutMode{false};

}  // namespace

void gatewardenLogger(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger().vlog(priority, format, args);
  va_end(args);
}

void setLogThreshold(int priority) {
  threshold.store(priority);
  logger().setThreshold(priority);
}

int logThreshold() { return threshold.load(); }

void setLogToStdout(bool toStdout) {
  stdoutMode.store(toStdout);
  logger().setConsole(toStdout);
}

bool logToStdout() { return stdoutMode.load(); }

}  // namespace gatewarden
