/*
 * Collects the settings of a run from the environment, and refuses unset and empty variables with
 * the same error.
 */
#include "RunConfiguration.hpp"

#include <cstring>

namespace sealsmith {
namespace {

const char* required(const Environment& environment, const char* name)
{
    const char* value = environment(name);
    // The null test must come first, as the second test reads the first character.
    if (value == nullptr || *value == '\0')
        throw ConfigurationError(std::string("Environment variable ") + name + " empty!");
    return value;
}

}  // namespace

RunConfiguration readRunConfiguration(const Environment& environment)
{
    RunConfiguration configuration;
    configuration.modulePath = required(environment, "PKCS11_MODULE");
    configuration.tokenLabel = required(environment, "PKCS11_TOKEN");
    const char* pin = required(environment, "PKCS11_PIN");
    // The PIN goes straight from the environment's text into the SecureString, without a
    // std::string in between that would not be wiped.
    configuration.pin = Pkcs11::SecureString(std::string_view(pin, std::strlen(pin)));
    configuration.runtimeDirectory = required(environment, "RUNTIME_DIRECTORY");
    return configuration;
}

}  // namespace sealsmith
