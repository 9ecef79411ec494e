/*
 * Holds the function that prints log messages and offers a replacement that writes to standard
 * error. The function pointer is atomic, so it can be exchanged while other threads fetch it. It
 * starts as the systemd journal function, and setting null brings that one back.
 */
#include <kex/logging/Logger.hpp>

#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace logging {

namespace {

std::atomic<JournalPrintFunction> currentPrintFunction{&sd_journal_print_with_location};

}  // namespace

JournalPrintFunction journalPrintFunction() noexcept
{
    return currentPrintFunction.load(std::memory_order_acquire);
}

JournalPrintFunction setJournalPrintFunction(JournalPrintFunction function) noexcept
{
    if (function == nullptr)
        function = &sd_journal_print_with_location;
    // Returns the previous function so that a caller can put it back later.
    return currentPrintFunction.exchange(function, std::memory_order_acq_rel);
}

int printToStandardError(int priority, const char*, const char*, const char*, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // The first vsnprintf call, which measures the length, uses up its argument list; the second
    // needs the untouched one.
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = "<" + std::to_string(priority) + ">";
    const std::size_t prefix = line.size();
    if (length > 0) {
        // The whole text, however long (an introspection document of many
        // objects is several kilobytes).
        line.resize(prefix + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(&line[prefix], static_cast<std::size_t>(length) + 1, format, arguments);
        // Drops the terminating null that vsnprintf needed room for. Priority 7 and "abc" give
        // "<7>abc" and a line feed.
        line.resize(prefix + static_cast<std::size_t>(length));
    }
    va_end(arguments);
    line += '\n';
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
        return 0;  // a lost log line changes nothing
    return 0;
}

}  // namespace logging
