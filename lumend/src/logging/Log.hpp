#pragma once

// The journal logging of lumend.
//
// Every journal entry of the daemon goes through the foundation logger
// logging::log (kex/logging/Logger.hpp): same journal call, same fixed
// location fields, same test seam (logging::setJournalPrintFunction).
// lumend uses the priorities LOG_ERR (3), LOG_WARNING (4), LOG_INFO (6) and
// LOG_DEBUG (7).
//
// Two forms:
//   log(priority, text)                a text without values is written as it
//                                      stands; it is never read as a format,
//                                      so "%" in an error text is harmless.
//   log(priority, format, values...)   a printf format from a literal of the
//                                      caller and at least one value.
// Text values may be passed as std::string; they are handed to the format as
// NUL-terminated strings. Neither form throws; callable from any thread.

#include <kex/logging/Logger.hpp>

#include <string>
#include <syslog.h>
#include <type_traits>

namespace charging {

namespace detail {

inline const char* logArgument(const std::string& text) { return text.c_str(); }

template <typename T>
T logArgument(T value)
{
    static_assert(std::is_arithmetic_v<T> || std::is_pointer_v<T>,
                  "log values are numbers or texts (std::string or const char*)");
    return value;
}

}  // namespace detail

// Writes `text` unchanged as one journal entry.
inline void log(int priority, const std::string& text) { logging::log(priority, "%s", text.c_str()); }

// Writes one journal entry formatted from `format` and `values`.
template <typename First, typename... Rest>
void log(int priority, const std::string& format, const First& first, const Rest&... rest)
{
    logging::log(priority, format, detail::logArgument(first), detail::logArgument(rest)...);
}

}  // namespace charging
