/*
 * Signs for Botan with an ECDSA key whose private value is out of reach. Botan asks the key for a
 * signature operation and feeds it the message piece by piece; the operation hashes the pieces and
 * hands the digest to the key's sign function. The operation borrows that function from the key,
 * so the key must stay alive while one of its operations exists.
 */
#include "TokenSigningKey.hpp"

#include <botan/exceptn.h>
#include <botan/hash.h>
#include <botan/pk_ops.h>

namespace sealsmith {
namespace {

class TokenSignatureOperation final : public Botan::PK_Ops::Signature {
public:
    TokenSignatureOperation(const TokenSigningKey::SignFunction& sign, size_t partSize)
        : sign_(sign), partSize_(partSize), hash_(Botan::HashFunction::create_or_throw("SHA-256"))
    {
    }

    void update(const uint8_t msg[], size_t msgLen) override { hash_->update(msg, msgLen); }

    Botan::secure_vector<uint8_t> sign(Botan::RandomNumberGenerator&) override
    {
        // In Botan final() also resets the hash, so the operation can take another message
        // afterwards.
        const Botan::secure_vector<uint8_t> digest = hash_->final();
        Botan::secure_vector<uint8_t> signature = sign_(std::vector<uint8_t>(digest.begin(), digest.end()));
        // On secp256r1 the part size is 32, so an answer of 63 or 70 bytes raises an error here
        // instead of being split wrongly into r and s.
        if (signature.size() != signature_length())
            throw Botan::Invalid_State("token returned an ECDSA signature of " + std::to_string(signature.size()) +
                                       " bytes, expected " + std::to_string(signature_length()));
        return signature;
    }

    size_t signature_length() const override { return 2 * partSize_; }

private:
    const TokenSigningKey::SignFunction& sign_;
    size_t partSize_;
    std::unique_ptr<Botan::HashFunction> hash_;
};

}  // namespace

// EC_PublicKey is a virtual base, so this most derived class has to construct it; the call made by
// ECDSA_PublicKey is skipped.
TokenSigningKey::TokenSigningKey(const Botan::EC_Group& group, const Botan::PointGFp& publicPoint, SignFunction sign)
    : Botan::EC_PublicKey(group, publicPoint), Botan::ECDSA_PublicKey(group, publicPoint), sign_(std::move(sign))
{
}

Botan::secure_vector<uint8_t> TokenSigningKey::private_key_bits() const
{
    throw Botan::Not_Implemented("the private value of a token key stays in the token");
}

std::unique_ptr<Botan::PK_Ops::Signature> TokenSigningKey::create_signature_op(Botan::RandomNumberGenerator&,
                                                                               const std::string& params,
                                                                               const std::string& provider) const
{
    if (provider != "" && provider != "base")
        throw Botan::Provider_Not_Found(algo_name(), provider);
    // EMSA1 is plain ECDSA over the digest; a digest longer than the group
    // order is truncated by the token's raw ECDSA mechanism as the ECDSA
    // standard prescribes, so the digest is passed as it is.
    if (params != "EMSA1(SHA-256)")
        throw Botan::Invalid_Argument("token key signs only ECDSA with SHA-256, not " + params);
    return std::make_unique<TokenSignatureOperation>(sign_, message_part_size());
}

}  // namespace sealsmith
