#pragma once

// A Botan private key whose private half stays in a PKCS#11 token.
//
// Botan's X.509 code (self-signed certificates, PKCS#10 requests, X509_CA)
// signs with a Botan::Private_Key. This adapter is one for an ECDSA key on
// the token: it carries the public point (read from the token's public-key
// object) and, for each signature, hashes the data with SHA-256 and hands the
// digest to an injected sign function, which asks the token for a raw ECDSA
// signature (CKM_ECDSA) and returns r || s. Botan then builds the DER
// signature (SEQUENCE of two INTEGERs) from r || s.
//
// Only "EMSA1(SHA-256)" (ECDSA over SHA-256) is offered; any other padding or
// hash is refused with Botan::Invalid_Argument. The private value cannot be
// read through this object (private_key_bits throws Botan::Not_Implemented).
//
// The sign function must outlive every signer made from this key; it is
// called on the thread that signs.

#include <botan/ecdsa.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sealsmith {

class TokenSigningKey final : public Botan::ECDSA_PublicKey, public virtual Botan::Private_Key {
public:
    // Receives the SHA-256 digest of the data to sign; returns r || s, each
    // left-padded to the byte length of the group order (64 bytes on
    // secp256r1). A failure is raised as an exception and reaches the caller
    // of the Botan operation unchanged.
    using SignFunction = std::function<Botan::secure_vector<uint8_t>(const std::vector<uint8_t>& digest)>;

    TokenSigningKey(const Botan::EC_Group& group, const Botan::PointGFp& publicPoint, SignFunction sign);

    Botan::secure_vector<uint8_t> private_key_bits() const override;

    std::unique_ptr<Botan::PK_Ops::Signature> create_signature_op(Botan::RandomNumberGenerator& rng,
                                                                  const std::string& params,
                                                                  const std::string& provider) const override;

private:
    SignFunction sign_;
};

}  // namespace sealsmith
