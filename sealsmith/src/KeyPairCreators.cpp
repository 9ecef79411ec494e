#include "KeyPairCreators.hpp"

#include "EcKeys.hpp"
#include "Fingerprint.hpp"
#include "Journal.hpp"
#include "TokenObjects.hpp"

#include <syslog.h>

namespace sealsmith {
namespace {

constexpr const char* curve = "secp256r1";

}  // namespace

std::string createCaKeypair(Pkcs11Context& context, const std::string& label)
{
    const std::optional<KeyPairHandles> pair = generateEcKeypair(context, label, true, curve);
    if (!pair) {
        journal(LOG_ERR, "createCaKeypair", "Creation of CA keypair failed");
        throw KeyPairCreationFailed("Creation of CA keypair failed");
    }
    std::string fingerprint = fingerprintText(ecPublicKey(context, *pair));
    journal(LOG_INFO, "createCaKeypair", "New CA keypair generated");
    return fingerprint;
}

ServerKeypair createServerKeypair(Pkcs11Context& context, const std::string& label)
{
    const std::optional<KeyPairHandles> pair = generateEcKeypair(context, label, false, curve);
    if (!pair) {
        journal(LOG_ERR, "createServerKeypair", "Creation of server keypair failed");
        throw KeyPairCreationFailed("Creation of server keypair failed");
    }
    ServerKeypair created{fingerprintText(ecPublicKey(context, *pair)),
                          privateKeyPem(exportEcPrivateKey(context, *pair))};
    journal(LOG_INFO, "createServerKeypair", "New server keypair generated");
    return created;
}

}  // namespace sealsmith
