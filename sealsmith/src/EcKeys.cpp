#include "EcKeys.hpp"

#include <botan/ber_dec.h>
#include <botan/bigint.h>
#include <botan/mem_ops.h>
#include <botan/pkcs8.h>
#include <botan/system_rng.h>

namespace sealsmith {
namespace {

std::vector<uint8_t> plain(const Pkcs11::SecureBytes& bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Botan::EC_Group curveOf(Pkcs11Context& context, CK_OBJECT_HANDLE object)
{
    return Botan::EC_Group(plain(context.session().attribute(object, CKA_EC_PARAMS)));
}

// The encoded point inside CKA_EC_POINT: the content of the DER OCTET STRING
// of PKCS#11 2.40, or the value itself when it is no such string.
std::vector<uint8_t> encodedPoint(const std::vector<uint8_t>& value)
{
    try {
        std::vector<uint8_t> point;
        Botan::BER_Decoder(value).decode(point, Botan::OCTET_STRING).verify_end();
        return point;
    } catch (const Botan::Decoding_Error&) {
        return value;
    }
}

}  // namespace

Botan::ECDSA_PublicKey ecPublicKey(Pkcs11Context& context, const KeyPairHandles& pair)
{
    const Botan::EC_Group group = curveOf(context, pair.publicKey);
    const std::vector<uint8_t> point = encodedPoint(plain(context.session().attribute(pair.publicKey, CKA_EC_POINT)));
    return Botan::ECDSA_PublicKey(group, group.OS2ECP(point));
}

TokenSigningKey tokenSigningKey(Pkcs11Context& context, const KeyPairHandles& pair)
{
    const Botan::ECDSA_PublicKey publicKey = ecPublicKey(context, pair);
    const CK_OBJECT_HANDLE privateKey = pair.privateKey;
    return TokenSigningKey(publicKey.domain(), publicKey.public_point(),
                           [&context, privateKey](const std::vector<uint8_t>& digest) {
                               const CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
                               const std::vector<unsigned char> signature =
                                   context.session().sign(ecdsa, privateKey, digest);
                               return Botan::secure_vector<uint8_t>(signature.begin(), signature.end());
                           });
}

Botan::ECDSA_PrivateKey exportEcPrivateKey(Pkcs11Context& context, const KeyPairHandles& pair)
{
    const Botan::EC_Group group = curveOf(context, pair.publicKey);
    const Pkcs11::SecureBytes value = context.session().attribute(pair.privateKey, CKA_VALUE);
    Botan::System_RNG rng;
    return Botan::ECDSA_PrivateKey(rng, group, Botan::BigInt(value.data(), value.size()));
}

SecretText privateKeyPem(const Botan::Private_Key& key)
{
    std::string pem = Botan::PKCS8::PEM_encode(key);
    SecretText text(pem.begin(), pem.end());
    Botan::secure_scrub_memory(pem.data(), pem.size());
    return text;
}

}  // namespace sealsmith
