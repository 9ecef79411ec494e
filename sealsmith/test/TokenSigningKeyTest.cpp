#include "Fingerprint.hpp"
#include "TokenSigningKey.hpp"

#include <botan/auto_rng.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/pkcs10.h>
#include <botan/pubkey.h>
#include <botan/x509_ca.h>
#include <botan/x509self.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace sealsmith {
namespace {

// A software key stands in for the token: the sign function signs the digest
// with raw ECDSA and returns r || s, as CKM_ECDSA does.
class SoftwareToken {
public:
    SoftwareToken() : key_(rng_, Botan::EC_Group("secp256r1")) {}

    TokenSigningKey signingKey()
    {
        return TokenSigningKey(key_.domain(), key_.public_point(), [this](const std::vector<uint8_t>& digest) {
            ++signCalls;
            digests.push_back(digest);
            Botan::PK_Signer raw(key_, rng_, "Raw", Botan::IEEE_1363);
            const std::vector<uint8_t> signature = raw.sign_message(digest, rng_);
            return Botan::secure_vector<uint8_t>(signature.begin(), signature.end());
        });
    }

    const Botan::ECDSA_PrivateKey& key() const { return key_; }

    int signCalls = 0;
    std::vector<std::vector<uint8_t>> digests;

private:
    Botan::AutoSeeded_RNG rng_;
    Botan::ECDSA_PrivateKey key_;
};

Botan::X509_Cert_Options options(const std::string& commonName, bool ca)
{
    Botan::X509_Cert_Options options("", 3600);
    options.common_name = commonName;
    if (ca)
        options.CA_key(1);
    return options;
}

TEST(TokenSigningKey, SignsASelfSignedCertificateThatItsPublicKeyVerifies)
{
    SoftwareToken token;
    Botan::AutoSeeded_RNG rng;
    const TokenSigningKey key = token.signingKey();

    const Botan::X509_Certificate certificate =
        Botan::X509::create_self_signed_cert(options("box CA", true), key, "SHA-256", rng);

    EXPECT_EQ(1, token.signCalls);
    EXPECT_TRUE(certificate.check_signature(token.key()));
    EXPECT_EQ("ECDSA/EMSA1(SHA-256)", certificate.signature_algorithm().get_oid().to_formatted_string());
    const std::unique_ptr<Botan::Public_Key> subjectKey(certificate.subject_public_key());
    EXPECT_EQ(fingerprintText(token.key()), fingerprintText(*subjectKey));
    // The token got the SHA-256 digest of the signed part.
    const auto digest = Botan::HashFunction::create_or_throw("SHA-256")->process(certificate.tbs_data());
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), token.digests.at(0));
}

TEST(TokenSigningKey, SignsARequestAndIssuesACertificateUnderATokenCa)
{
    SoftwareToken caToken;
    SoftwareToken serverToken;
    Botan::AutoSeeded_RNG rng;
    const TokenSigningKey caKey = caToken.signingKey();
    const TokenSigningKey serverKey = serverToken.signingKey();
    const Botan::X509_Certificate caCertificate =
        Botan::X509::create_self_signed_cert(options("box CA", true), caKey, "SHA-256", rng);

    const Botan::X509_Cert_Options serverOptions = options("box", false);
    const Botan::PKCS10_Request request = Botan::X509::create_cert_req(serverOptions, serverKey, "SHA-256", rng);
    EXPECT_TRUE(request.check_signature(serverToken.key()));
    const Botan::X509_CA ca(caCertificate, caKey, {}, "SHA-256", rng);
    const Botan::X509_Certificate server =
        ca.sign_request(request, rng, serverOptions.start, serverOptions.end);

    EXPECT_TRUE(server.check_signature(caToken.key()));
    EXPECT_EQ(caCertificate.subject_dn(), server.issuer_dn());
    EXPECT_FALSE(server.is_CA_cert());
}

TEST(TokenSigningKey, RefusesAnyHashButSha256)
{
    SoftwareToken token;
    Botan::AutoSeeded_RNG rng;
    const TokenSigningKey key = token.signingKey();

    EXPECT_THROW(Botan::X509::create_self_signed_cert(options("box", false), key, "SHA-384", rng),
                 Botan::Invalid_Argument);
    EXPECT_EQ(0, token.signCalls);
}

TEST(TokenSigningKey, RejectsASignatureOfTheWrongLengthAndNeverReturnsItsPrivateValue)
{
    SoftwareToken software;
    Botan::AutoSeeded_RNG rng;
    const TokenSigningKey key(software.key().domain(), software.key().public_point(),
                              [](const std::vector<uint8_t>&) { return Botan::secure_vector<uint8_t>(63, 1); });

    EXPECT_THROW(Botan::X509::create_self_signed_cert(options("box", false), key, "SHA-256", rng),
                 Botan::Invalid_State);
    EXPECT_THROW(key.private_key_bits(), Botan::Not_Implemented);
}

TEST(Fingerprint, IsTheColonSeparatedSha256OfTheSubjectPublicKeyInfo)
{
    SoftwareToken token;

    const std::string text = fingerprintText(token.key());

    ASSERT_EQ(95u, text.size());
    EXPECT_EQ(31, std::count(text.begin(), text.end(), ':'));
    const auto digest =
        Botan::HashFunction::create_or_throw("SHA-256")->process(token.key().subject_public_key());
    std::string expected = Botan::hex_encode(digest, true);
    for (size_t i = 2; i < expected.size(); i += 3)
        expected.insert(i, ":");
    EXPECT_EQ(expected, text);
}

}  // namespace
}  // namespace sealsmith
