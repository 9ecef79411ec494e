/*
 * Fills the settings of a run from constants and the environment; in the test build further
 * variables then replace single values.
 */
#include "Settings.hpp"

#include "Crypto/StoreSettings.hpp"

#include <cstdlib>

namespace airloom {
namespace {

#ifdef AIRLOOM_TEST_BUILD
void override(const char* variable, std::string& value)
{
    // A variable set to "" replaces the value too; an unset one keeps it.
    if (const char* text = std::getenv(variable))
        value = text;
}
#endif

}  // namespace

Settings settingsFromEnvironment()
{
    Settings settings;
    if (const char* directory = std::getenv("EVSE_WIFI_CONFIG_DIR"))
        settings.configDirectory = directory;
    settings.modulePath = Crypto::pkcs11ModulePath;
    settings.tokenLabel = Crypto::systemTokenLabel;
    settings.pinFile = Crypto::tokenPinFile;
#ifdef AIRLOOM_TEST_BUILD
    // Must follow the assignments above, which would otherwise overwrite the test values.
    override("AIRLOOM_TEST_FALLBACK_DIR", settings.fallbackDirectory);
    override("AIRLOOM_TEST_MODULE", settings.modulePath);
    override("AIRLOOM_TEST_TOKEN_LABEL", settings.tokenLabel);
    override("AIRLOOM_TEST_PIN_FILE", settings.pinFile);
    // Decimal milliseconds: "300" gives 0.3 s.
    if (const char* timeout = std::getenv("AIRLOOM_TEST_CONNECT_TIMEOUT_MS"))
        settings.connectTimeout = std::chrono::milliseconds(std::strtol(timeout, nullptr, 10));
#endif
    return settings;
}

}  // namespace airloom
