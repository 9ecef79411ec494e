#pragma once

// The one logger of the daemons (morvend, gatewarden, lumend, quellan,
// tessard, sondhelm, plaqued): every record of their own goes through it.
//
//     WALLBOX_LOG(LOG_INFO, "DBus name %s acquired", name.c_str());
//
// A syslog priority (2 critical, 3 error, 4 warning, 5 notice, 6 info,
// 7 debug) and a printf format from a literal, checked by the compiler;
// strings go in as c_str(). A record whose priority is above the process's
// threshold costs one comparison: its arguments are not evaluated and
// nothing is formatted or sent. The threshold is read once at start from
// WALLBOX_LOG_LEVEL (startLogging; info when unset).
//
// Each daemon chooses the location fields of its journal records
// (JournalFields): fixed ones that name the logger itself, whoever calls
// (morvend, gatewarden, lumend, tessard, sondhelm, plaqued), or those of
// the call site (quellan). Callable from every thread; failures of the
// journal or of the streams are ignored and never reach the caller.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <syslog.h>

namespace framework {

// The journal call; the signature of sd_journal_printv_with_location.
using JournalSink = int (*)(int priority, const char* file, const char* line, const char* func,
                            const char* format, va_list ap);

// The location fields of every journal record.
struct JournalFields {
    // Fixed fields: "CODE_FILE=<path>", "CODE_LINE=<n>" and the function
    // name, the same for every record.
    static JournalFields fixed(std::string codeFile, std::string codeLine, std::string function);
    // The fields of the call site: "CODE_FILE=" + the source's path from
    // its last "src/" (or "test/", "fuzz/") on without the extension
    // ("CODE_FILE=src/dlm/DlmEngine"), the line of the WALLBOX_LOG call and
    // the enclosing function ("operator()" inside a lambda).
    static JournalFields callSite();

    std::string codeFile;
    std::string codeLine;
    std::string function;
    bool fromCallSite = false;
};

// "CODE_FILE=" + the build path of this logger's source: the file field of
// the daemons whose records name the logger itself (morvend).
std::string loggerFileField();

// The fields of libkex's journal function (its header's path, CODE_LINE=126,
// "log"): lumend, tessard, sondhelm and plaqued logged through it before and
// keep its fields, so that their records read as before.
JournalFields kexJournalFields();

// "CODE_FILE=" + the part of `sourcePath` from its last "src/" (or its last
// "test/", "fuzz/") on, without the extension; the file name alone without
// its extension when none of these folders appears.
std::string callSiteFileField(const char* sourcePath);

// Console forms, instead of the journal, for running a daemon by hand.
enum class Console {
    Off,
    // morvend (option letter p): "ERROR: " lines to standard error,
    // "INFO:  " and "DEBUG: " lines to standard output, no prefix for other
    // priorities, no time stamp; each line flushed.
    Plain,
    // gatewarden (option letter p): every line to standard output as
    // "<%T time> <prefix> <message>", "WARNING:" for priority 4, messages
    // cut to 511 characters, one write and a flush per line.
    Timestamped,
};

// One WALLBOX_LOG call site: a constant-initialised static of the macro.
struct LogSite {
    const char* sourcePath;  // __FILE__
    const char* lineField;   // "CODE_LINE=<n>"
    // callSiteFileField(sourcePath), made on the first record written with
    // call-site fields and never freed (a thread may log while the process
    // ends).
    mutable std::atomic<const char*> fileField{nullptr};
};

class Logger {
public:
    // Journal records through `journal` (sd_journal_printv_with_location
    // when null); console lines to `out` and `err`. Threshold: info.
    explicit Logger(JournalFields fields = {}, JournalSink journal = nullptr, std::FILE* out = stdout,
                    std::FILE* err = stderr);

    // Whether a record of this priority is written. WALLBOX_LOG asks before
    // it evaluates anything else.
    bool enabled(int priority) const { return priority <= threshold_.load(std::memory_order_relaxed); }
    int threshold() const { return threshold_.load(std::memory_order_relaxed); }
    // Records with a priority above `threshold` are dropped (7 keeps all).
    void setThreshold(int threshold) { threshold_.store(threshold, std::memory_order_relaxed); }

    // Writes one record with the fixed fields (the site's, with call-site
    // fields) when its priority passes the threshold.
    void log(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void write(const LogSite& site, const char* function, int priority, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void vwrite(const LogSite* site, const char* function, int priority, const char* format, va_list args)
        __attribute__((format(printf, 5, 0)));

    // The following replace a setting; call them at start, before other
    // threads log, or in tests.
    void setFields(JournalFields fields);
    const JournalFields& fields() const { return fields_; }
    void setConsole(Console console) { console_ = console; }
    Console console() const { return console_; }
    void setStreams(std::FILE* out, std::FILE* err);
    // Routes journal records to `journal` (nullptr: the systemd journal) and
    // returns the sink used before. The seam of testtools/journal.
    JournalSink setJournalSink(JournalSink journal);

private:
    void writePlain(int priority, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
    void writeTimestamped(int priority, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

    JournalFields fields_;
    std::atomic<JournalSink> journal_;
    std::FILE* out_;
    std::FILE* err_;
    std::atomic<Console> console_{Console::Off};
    std::atomic<int> threshold_{LOG_INFO};
};

// The logger of this process, to which the framework and the daemons write.
inline Logger& processLogger()
{
    static Logger logger;
    return logger;
}

// A journal sink for machines without journald, tests and the demo: writes
// the record to standard error as one line "<priority>text" (the prefix
// journald understands on a service's standard error), the whole text in
// one write so that lines of different threads never interleave. The
// location fields are dropped.
int printToStandardError(int priority, const char* file, const char* line, const char* func, const char* format,
                         va_list args) __attribute__((format(printf, 5, 0)));

// The threshold that a WALLBOX_LOG_LEVEL value names: a syslog name
// ("emerg", "alert", "crit", "err", "warning", "notice", "info", "debug";
// also "error" and "warn"), in any case, or a number from 0 to 7. False for
// anything else.
bool parseLogLevel(const char* text, int& threshold);

// Start-up of a daemon's logging, before other threads exist: the fields of
// its records and its console form (a command-line option); when the
// environment variable `outputVariable` (e.g. "LUMEND_LOG") is "stderr",
// journal records go to standard error through printToStandardError; the
// threshold from WALLBOX_LOG_LEVEL (info when unset or empty; a value that
// is no level is logged at priority 4 and counts as info). Returns whether
// records go to standard error.
bool startLogging(JournalFields fields, const char* outputVariable = nullptr, Console console = Console::Off);

}  // namespace framework

#define WALLBOX_LOG_STRINGIFY_(x) #x
#define WALLBOX_LOG_STRINGIFY(x) WALLBOX_LOG_STRINGIFY_(x)

// Writes one record of the process logger; see the top of this file.
#define WALLBOX_LOG(priority, ...)                                                                         \
    do {                                                                                                   \
        const int wallboxLogPriority_ = (priority);                                                        \
        if (::framework::processLogger().enabled(wallboxLogPriority_)) {                                   \
            static const ::framework::LogSite wallboxLogSite_{__FILE__,                                    \
                                                              "CODE_LINE=" WALLBOX_LOG_STRINGIFY(__LINE__)}; \
            ::framework::processLogger().write(wallboxLogSite_, __func__, wallboxLogPriority_, __VA_ARGS__); \
        }                                                                                                  \
    } while (false)
