/*
 * Supplies the token's module path, label and PIN file from the Crypto settings; a test build can
 * replace each of the three separately through the environment.
 */
#include "StoreLocation.hpp"

#include "Crypto/StoreSettings.hpp"

#ifdef VAULTTOOLS_TEST_BUILD
#include <cstdlib>
#endif

namespace vaulttools {
namespace {

#ifdef VAULTTOOLS_TEST_BUILD
std::string fromTest(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    // A variable set to an empty text counts as set; only an unset one gives the fallback.
    return value != nullptr ? value : fallback;
}
#endif

}  // namespace

StoreLocation storeLocation()
{
#ifdef VAULTTOOLS_TEST_BUILD
    return {fromTest("VAULT_TEST_MODULE", Crypto::pkcs11ModulePath),
            fromTest("VAULT_TEST_TOKEN_LABEL", Crypto::systemTokenLabel),
            fromTest("VAULT_TEST_PIN_FILE", Crypto::tokenPinFile)};
#else
    return {Crypto::pkcs11ModulePath, Crypto::systemTokenLabel, Crypto::tokenPinFile};
#endif
}

}  // namespace vaulttools
