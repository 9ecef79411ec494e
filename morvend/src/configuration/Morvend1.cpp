/*
 * Registers the section's three items in the constructor and reads them back through typed getters
 * that share the same key constants.
 */
#include "configuration/Morvend1.hpp"

#include <cstdlib>

namespace morvend::configuration {

Morvend1::Morvend1(Glib::ustring filePath) : framework::configuration::Configuration(std::move(filePath), "Morvend1")
{
    addItem(framework::configuration::ConfigurationItemWithRange<unsigned int>(minimumStatusDurationKey, 2, 1, 3600));
    addItem(framework::configuration::ConfigurationItemWithDefault<std::vector<unsigned int>>(txStartPointKey, {5}));
    addItem(framework::configuration::ConfigurationItemWithDefault<std::vector<unsigned int>>(txStopPointKey, {1, 2}));
}

unsigned int Morvend1::getMinimumStatusDuration() const
{
    // The type asked for is the one the constructor registered the key with; change both together.
    return get<unsigned int>(minimumStatusDurationKey);
}

std::vector<unsigned int> Morvend1::getTxStartPoint() const
{
    return get<std::vector<unsigned int>>(txStartPointKey);
}

std::vector<unsigned int> Morvend1::getTxStopPoint() const
{
    return get<std::vector<unsigned int>>(txStopPointKey);
}

std::string morvend1FilePath()
{
    // With STATE_DIRECTORY at /run/x the path is /run/x/morvend.conf; the fallback is taken only
    // when the variable is not set at all.
    const char* directory = std::getenv("STATE_DIRECTORY");
    return std::string(directory ? directory : "/var/lib/evse/morvend") + "/morvend.conf";
}

}  // namespace morvend::configuration
