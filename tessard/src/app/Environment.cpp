#include "tessard/src/app/Environment.hpp"

#include <kex/logging/Logger.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace tessard {

namespace {

// A journal print function: the entry as one write, so lines of different
// threads never interleave.
int printToStderr(int priority, const char*, const char*, const char*, const char* format, ...)
{
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0)
        return 0;
    std::string line = "<" + std::to_string(priority) + ">";
    line.append(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
    line += '\n';
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
        return 0;  // a lost log line changes nothing
    return 0;
}

}  // namespace

bool logToStderrWhenAsked()
{
    const char* target = std::getenv("TESSARD_LOG");
    if (!target || std::strcmp(target, "stderr") != 0)
        return false;
    logging::setJournalPrintFunction(&printToStderr);
    return true;
}

unsigned timeScaleFromEnvironment()
{
    const char* text = std::getenv("TESSARD_TIME_SCALE");
    if (!text || *text == '\0')
        return 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long scale = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || scale < 1 || scale > 1000) {
        logging::log(LOG_WARNING, "TESSARD_TIME_SCALE \"%s\" is not a number from 1 to 1000: using 1", text);
        return 1;
    }
    return static_cast<unsigned>(scale);
}

}  // namespace tessard
