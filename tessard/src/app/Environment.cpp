/*
 * Applies tessard's environment at start-up: where the log records go and, in test builds, the two
 * factors that shorten its periods, both read by scaleFromEnvironment().
 */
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
    // Reached only when the framework's records go to standard error, so that libkex's records
    // follow them there.
    logging::setJournalPrintFunction(&logging::printToStandardError);
    return true;
}

namespace {

unsigned scaleFromEnvironment([[maybe_unused]] const char* name)
{
#ifndef WALLBOX_TEST_BUILD
    // The shipped build keeps the real periods whatever the environment says.
    return 1;
#else
    const char* text = std::getenv(name);
    if (!text || *text == '\0')
        return 1;
    char* end = nullptr;
    // strtoul() reports overflow through errno but does not clear it on success.
    errno = 0;
    const unsigned long scale = std::strtoul(text, &end, 10);
    // A sign is refused because strtoul() would accept it; *end catches trailing text, as in 10x.
    // The lower bound keeps zero from becoming a divisor.
    if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || scale < 1 || scale > 1000) {
        WALLBOX_LOG(LOG_WARNING, "%s \"%s\" is not a number from 1 to 1000: using 1", name, text);
        return 1;
    }
    return static_cast<unsigned>(scale);
#endif
}

}  // namespace

unsigned timeScaleFromEnvironment() { return scaleFromEnvironment("TESSARD_TIME_SCALE"); }

unsigned boardTimeScaleFromEnvironment() { return scaleFromEnvironment("TESSARD_BOARD_TIME_SCALE"); }

}  // namespace tessard
