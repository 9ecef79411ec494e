#pragma once

// Journal logging of the KEX library and of the programs built on it.
//
// log() writes one entry to the systemd journal through
// sd_journal_print_with_location. It has no state, no configuration and no
// level threshold: every message reaches the journal with its priority (a
// syslog level, LOG_ALERT 1 ... LOG_DEBUG 7) and filtering is left to the
// journal's readers. A failure of the journal is ignored; logging never
// throws and never changes the caller's flow.

#include <string>
#include <syslog.h>

namespace logging {

// The signature of sd_journal_print_with_location: priority, "CODE_FILE=...",
// "CODE_LINE=...", function name, printf format and its arguments.
using JournalPrintFunction = int (*)(int priority, const char* file, const char* line, const char* func,
                                     const char* format, ...);

// The function every log() call goes through; sd_journal_print_with_location
// unless a test has replaced it. Safe to call from any thread.
JournalPrintFunction journalPrintFunction() noexcept;

// Test seam: routes every later log() call of the process to `function`
// (nullptr restores the journal) and returns the function used before.
JournalPrintFunction setJournalPrintFunction(JournalPrintFunction function) noexcept;

// A journal print function for machines without journald and for tests:
// writes the entry to standard error as one line "<priority>text" (the prefix
// journald understands on a service's standard error), the whole text in one
// write so that lines of different threads never interleave. The location
// fields are dropped; a failed write is ignored. Always returns 0. Use it as
// setJournalPrintFunction(&printToStandardError).
int printToStandardError(int priority, const char* file, const char* line, const char* func, const char* format,
                         ...) __attribute__((format(printf, 5, 6)));

// Location fields of every entry. They name this logger, never its caller:
// the message text tells where an entry comes from. Journal readers match
// this logger's entries by these fixed fields, so the line stays fixed.
inline constexpr const char* codeFileField = "CODE_FILE=" __FILE__;
inline constexpr const char* codeLineField = "CODE_LINE=126";

// Writes one journal entry. `format` is a printf format built from a literal
// of the caller (a literal percent sign written as two); text arguments are
// passed as NUL-terminated strings (c_str()), numbers as numbers matching
// their conversion. Callable from any thread.
template <typename... Args>
void log(int priority, const std::string& format, const Args&... args)
{
    journalPrintFunction()(priority, codeFileField, codeLineField, "log", format.c_str(), args...);
}

}  // namespace logging
