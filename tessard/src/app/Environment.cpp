#include "tessard/src/app/Environment.hpp"

#include "framework/Logger.hpp"

#include <kex/logging/Logger.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessard {

bool startLogging()
{
    if (!framework::startLogging(framework::kexJournalFields(), "TESSARD_LOG"))
        return false;
    logging::setJournalPrintFunction(&logging::printToStandardError);
    return true;
}

unsigned timeScaleFromEnvironment()
{
#ifndef WALLBOX_TEST_BUILD
    // The shipped build keeps the real periods whatever the environment says.
    return 1;
#else
    const char* text = std::getenv("TESSARD_TIME_SCALE");
    if (!text || *text == '\0')
        return 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long scale = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || scale < 1 || scale > 1000) {
        WALLBOX_LOG(LOG_WARNING, "TESSARD_TIME_SCALE \"%s\" is not a number from 1 to 1000: using 1", text);
        return 1;
    }
    return static_cast<unsigned>(scale);
#endif
}

}  // namespace tessard
