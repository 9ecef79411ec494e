#include "Fingerprint.hpp"

namespace sealsmith {

std::string fingerprintText(const Botan::Public_Key& key)
{
    return key.fingerprint_public("SHA-256");
}

}  // namespace sealsmith
