#include "lumend/src/app/Environment.hpp"

#include "lumend/src/configuration/Configuration.hpp"

#include <kex/logging/Logger.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace charging {

namespace {

// A journal print function: the entry as one write, so lines of the main
// loop and the scheduler thread never interleave.
__attribute__((format(printf, 5, 6))) int printToStderr(int priority, const char*, const char*, const char*,
                                                         const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = "<" + std::to_string(priority) + ">";
    const std::size_t prefix = line.size();
    if (length > 0) {
        // The whole text, however long (the introspection document of many
        // boards is several kilobytes).
        line.resize(prefix + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(line.data() + prefix, static_cast<std::size_t>(length) + 1, format, arguments);
        line.resize(prefix + static_cast<std::size_t>(length));
    }
    va_end(arguments);
    line += '\n';
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
        return 0;  // a lost log line changes nothing
    return 0;
}

}  // namespace

bool logToStderrWhenAsked()
{
    const char* target = std::getenv("LUMEND_LOG");
    if (!target || std::strcmp(target, "stderr") != 0)
        return false;
    logging::setJournalPrintFunction(&printToStderr);
    return true;
}

std::string entryDefinitionFile()
{
    const char* path = std::getenv("LUMEND_ENTRY_DEFINITION_FILE");
    return path && *path ? path : Configuration::definitionFilePath;
}

}  // namespace charging
