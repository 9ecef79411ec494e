/*
 * Reads the pass phrase through a store object that lives only for the call, and folds token
 * errors and other standard exceptions into PassphraseError, the one type run() catches.
 */
#include "SecureStore.hpp"

#include "Crypto/SecureStore.hpp"
#include "Pkcs11/Error.hpp"

namespace airloom {

Pkcs11::SecureString loadWifiPassphrase(const Settings& settings)
{
    try {
        Crypto::SecureStore store(true, settings.tokenLabel, settings.modulePath, settings.pinFile);
        return Crypto::SecureStore::getWifiPsk(store);
    } catch (const Pkcs11::Error& error) {
        throw PassphraseError(Crypto::SecureStoreBase::returnValueName(error.returnValue()));
    } catch (const std::exception& error) {
        throw PassphraseError(error.what());
    }
}

}  // namespace airloom
