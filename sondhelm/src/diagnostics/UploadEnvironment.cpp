/*
 * Supplies the fixed paths and slot of an installed daemon, and a second set in which environment
 * variables replace single values.
 */
#include "sondhelm/src/diagnostics/UploadEnvironment.hpp"

#include <cstdlib>

namespace diagnostics {
namespace {

// Leaves `value` alone when the variable is unset or empty, so an empty variable keeps the
// installed value.
void override(std::string& value, const char* variable)
{
    if (const char* text = std::getenv(variable); text && *text)
        value = text;
}

}  // namespace

UploadEnvironment UploadEnvironment::installed()
{
    return {"/usr/libexec/diagnostics-uploader", "/var/lib/parameter/vendorSerialNumber",
            "/usr/lib/libckteec.so.0", 0, "/etc/zelk3-token-pin"};
}

UploadEnvironment UploadEnvironment::fromTestEnvironment()
{
    UploadEnvironment environment = installed();
    override(environment.uploaderPath, "SONDHELM_UPLOADER");
    override(environment.userFile, "SONDHELM_USER_FILE");
    override(environment.pkcs11Module, "SONDHELM_PKCS11_MODULE");
    override(environment.pinFile, "SONDHELM_PIN_FILE");
    // The slot goes through text: still empty means no override, while "3" gives slot 3.
    std::string slot;
    override(slot, "SONDHELM_PKCS11_SLOT");
    if (!slot.empty())
        environment.slotId = std::strtoul(slot.c_str(), nullptr, 10);
    return environment;
}

}  // namespace diagnostics
