#include "gatewarden/src/logger/Logger.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <systemd/sd-journal.h>

namespace gatewarden {
namespace {

std::atomic<int> threshold{7};
std::atomic<bool> stdoutMode{false};

// Every journal record names the logger itself, whoever called it.
constexpr const char* kCodeFile = "CODE_FILE=" __FILE__;
constexpr const char* kCodeLine = "CODE_LINE=73";
constexpr const char* kFunction = "gatewardenLogger";

// Longest message text on standard output, terminating zero included.
constexpr std::size_t kMessageBuffer = 512;

const char* prefixFor(int priority) {
  switch (priority) {
    case 3: return "ERROR: ";
    case 4: return "WARNING:";
    case 6: return "INFO:  ";
    case 7: return "DEBUG: ";
    default: return "";
  }
}

__attribute__((format(printf, 2, 0))) void writeStdoutLine(int priority, const char* format,
                                                           va_list args) {
  char timeText[30] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr || std::strftime(timeText, sizeof timeText, "%T", &local) == 0) {
    timeText[0] = '\0';
  }
  char message[kMessageBuffer];
  if (std::vsnprintf(message, sizeof message, format, args) < 0) {
    message[0] = '\0';
  }
  std::fprintf(stdout, "%s %s %s\n", timeText, prefixFor(priority), message);
  std::fflush(stdout);
}

}  // namespace

void gatewardenLogger(int priority, const char* format, ...) {
  if (priority > threshold.load()) {
    return;
  }
  va_list args;
  va_start(args, format);
  if (stdoutMode.load()) {
    writeStdoutLine(priority, format, args);
  } else {
    sd_journal_printv_with_location(priority, kCodeFile, kCodeLine, kFunction, format, args);
  }
  va_end(args);
}

void setLogThreshold(int priority) { threshold.store(priority); }
int logThreshold() { return threshold.load(); }
void setLogToStdout(bool toStdout) { stdoutMode.store(toStdout); }
bool logToStdout() { return stdoutMode.load(); }

}  // namespace gatewarden
