/*
 * Fetches the OCPP password from a PKCS#11 token for one upload at a time, turning a missing
 * object or a standard exception into empty text.
 */
#include "sondhelm/src/diagnostics/SecureStorePassword.hpp"

#include "Crypto/SecureStore.hpp"

#include "framework/Logger.hpp"

namespace diagnostics {

SecureStorePassword::SecureStorePassword(UploadEnvironment environment) : environment_(std::move(environment)) {}

std::string SecureStorePassword::getOcppPassword()
{
    try {
        Crypto::SecureStoreBase store(true, CK_SLOT_ID{environment_.slotId}, environment_.pkcs11Module,
                                      environment_.pinFile);
        // Asking first keeps a token without a password out of the handler and its log line.
        if (!Crypto::SecureStore::hasOcppPassword(store))
            return {};
        return Crypto::SecureStore::getOcppPassword(store).unprotectedCopy();
    } catch (const std::exception& e) {
        WALLBOX_LOG(7, "Exception occured while retrieving the ocpp password: %s", e.what());
        return {};
    }
}

}  // namespace diagnostics
