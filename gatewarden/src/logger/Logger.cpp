/*
 * Ties gatewarden to the framework's logger: it supplies the fixed journal fields, picks the
 * console form and, once logging runs, applies a threshold given by option.
 */
#include "gatewarden/src/logger/Logger.hpp"

namespace gatewarden {

framework::JournalFields logFields() {
  return framework::JournalFields::fixed(std::string("CODE_FILE=") + __FILE__, "CODE_LINE=73", "gatewardenLogger");
}

void startLogging(const Options& options) {
  framework::startLogging(logFields(), nullptr,
                          options.logToStdout ? framework::Console::Timestamped : framework::Console::Off);
  if (options.logThreshold) {
    framework::processLogger().setThreshold(*options.logThreshold);
  }
}

}  // namespace gatewarden
