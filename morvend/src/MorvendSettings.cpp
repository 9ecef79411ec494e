#include "MorvendSettings.hpp"

#include "framework/Logger.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace morvend {

MorvendSettings MorvendSettings::fromEnvironment()
{
    MorvendSettings settings;
    if (const char* catalog = std::getenv("MORVEND_ISSUE_CATALOG"); catalog && *catalog)
        settings.issueCatalogPath = catalog;
#ifdef WALLBOX_TEST_BUILD
    // Only tests speed the daemon up: a device that did would write
    // sessions.json many times a second while a car charges.
    if (const char* scale = std::getenv("MORVEND_TIME_SCALE"); scale && *scale) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(scale, &end, 10);
        if (*end == '\0' && value >= 1 && value <= 1000)
            settings.timeScale = static_cast<unsigned int>(value);
        else
            WALLBOX_LOG(3, "Ignoring MORVEND_TIME_SCALE '%s': not a number from 1 to 1000", scale);
    }
#endif
    return settings;
}

std::chrono::milliseconds MorvendSettings::scaled(std::chrono::milliseconds period) const
{
    return std::max(std::chrono::milliseconds(1), period / std::max(1u, timeScale));
}

}  // namespace morvend
