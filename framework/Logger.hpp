#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace morvend {

// The journal call; the signature of sd_journal_printv_with_location.
using JournalSink = int (*)(int priority, const char* file, const char* line, const char* func,
                            const char* format, va_list ap);

// How a daemon of the framework logs. morvend and gatewarden share the
// logger and differ only in these settings.
struct LoggerSettings {
    enum class Console {
        // morvend: "ERROR: " lines to standard error, "INFO:  " and
        // "DEBUG: " lines to standard output, no time stamp; the prefix,
        // the message and the line end are three writes.
        Plain,
        // gatewarden: every line to standard output as "<%T time> <prefix>
        // <message>", "WARNING:" for priority 4, messages cut to 511
        // characters, one write and a flush per line.
        Timestamped,
    };
    // Location fields of every journal record: they name the logger itself,
    // whoever called it.
    std::string codeFile;  // "CODE_FILE=<path of the logger's source>"
    std::string codeLine;  // "CODE_LINE=51"
    std::string function;  // "morvendLogger"
    Console console = Console::Plain;
    // Records with a priority above the threshold are dropped (7 keeps all).
    int threshold = 7;
};

// morvend's settings: journal location "morvendLogger", CODE_LINE=51,
// plain console lines, no threshold.
LoggerSettings morvendLoggerSettings();

// gatewarden's settings: journal location "gatewardenLogger", CODE_LINE=73,
// time-stamped console lines, threshold 7 (set with setThreshold).
LoggerSettings gatewardenLoggerSettings(const std::string& codeFile);

// One logging function of a daemon: a syslog priority (3 errors, 4 warnings,
// 6 information, 7 debug) and a printf-style message, to the systemd journal
// or, in console mode (option letter p), to standard output and error.
// Callable from every thread; errors of the journal or the streams are
// ignored.
class Logger {
public:
    // Receives every record that passes the threshold, formatted, in
    // addition to its normal output (tests look at log lines with it).
    using Tap = std::function<void(int priority, const std::string& message)>;

    explicit Logger(LoggerSettings settings, JournalSink journal = nullptr, std::FILE* out = stdout,
                    std::FILE* err = stderr);

    void log(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vlog(int priority, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    // Switches between the journal (false, the start value) and the console.
    void setConsole(bool console) { console_ = console; }
    bool console() const { return console_; }
    void setThreshold(int threshold) { threshold_ = threshold; }

    // Replaces the settings; call before other threads log.
    void configure(LoggerSettings settings);
    // Redirects console output; call before other threads log.
    void setStreams(std::FILE* out, std::FILE* err);
    // Installs (or, with an empty function, removes) the tap. The tap runs
    // under the logger's tap lock: it must not log.
    void setTap(Tap tap);

private:
    void writePlain(int priority, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
    void writeTimestamped(int priority, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

    LoggerSettings settings_;
    JournalSink journal_;
    std::FILE* out_;
    std::FILE* err_;
    std::atomic<bool> console_{false};
    std::atomic<int> threshold_;
    std::mutex tapMutex_;  // guards tap_
    Tap tap_;
};

// The logger of this process, to which every class of the framework writes.
// It starts with morvend's settings; gatewarden configures it with its own
// at start-up, before any other thread runs.
Logger& processLogger();

// The logging function of morvend (and of the framework): writes to
// processLogger().
void morvendLogger(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace morvend
