#pragma once

// Journal logging of quellan.
//
// Every record names the code that logs: the source-file field is the path of
// the source below quellan's tree without its extension
// ("CODE_FILE=src/nmstate/QuellanState"), the line field the line of the
// QLOG call and the function field the enclosing function ("operator()"
// inside a lambda). Priorities are syslog levels: 3 error, 4 warning,
// 6 information, 7 debug.
//
//     QLOG(LOG_INFO, "Stored proxy for %s %s", path.c_str(), interface.c_str());
//
// The format is a printf format checked by the compiler; strings go in as
// c_str(). The records go through logging::journalPrintFunction() of libkex,
// so tests capture them with testtools::JournalCapture (or their own
// logging::setJournalPrintFunction). A failure of the journal is ignored;
// logging never throws. Callable from any thread.

#include <kex/logging/Logger.hpp>

#include <string>
#include <syslog.h>

namespace util {

// "CODE_FILE=" + the part of `sourcePath` from its last "src/" (or its last
// "test/", "fuzz/") on, without the extension; the file name alone without
// its extension when none of these folders appears.
std::string codeFileField(const char* sourcePath);

// codeFileField as a text that is never freed: a QLOG call site keeps it in
// a static pointer, so a thread that logs while the process ends never reads
// a destroyed string.
const char* permanentCodeFileField(const char* sourcePath);

// Does nothing; lets the compiler check a QLOG format against its arguments.
inline void checkLogFormat(const char* /*format*/, ...) __attribute__((format(printf, 1, 2)));
inline void checkLogFormat(const char* /*format*/, ...) {}

}  // namespace util

#define QLOG_STRINGIFY_(x) #x
#define QLOG_STRINGIFY(x) QLOG_STRINGIFY_(x)

#define QLOG(priority, ...)                                                                             \
    do {                                                                                                \
        if (false)                                                                                      \
            ::util::checkLogFormat(__VA_ARGS__);                                                        \
        static const char* const qlogCodeFile_ = ::util::permanentCodeFileField(__FILE__);               \
        ::logging::journalPrintFunction()((priority), qlogCodeFile_,                                    \
                                          "CODE_LINE=" QLOG_STRINGIFY(__LINE__), __func__, __VA_ARGS__); \
    } while (false)
