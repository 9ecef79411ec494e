#include "Certificates.hpp"

#include "CertificateOptions.hpp"
#include "EcKeys.hpp"
#include "Fingerprint.hpp"

#include <botan/pkcs10.h>
#include <botan/system_rng.h>
#include <botan/x509_ca.h>

namespace sealsmith {
namespace {

std::string bytes(const std::vector<uint8_t>& value)
{
    return std::string(value.begin(), value.end());
}

TokenCertificate storeCertificate(Pkcs11Context& context, const std::string& label, const SignedCertificate& made)
{
    Pkcs11::AttributeTemplate object;
    object.addUlong(CKA_CLASS, CKO_CERTIFICATE)
        .addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .addBytes(CKA_SUBJECT, bytes(made.certificate.raw_subject_dn()))
        .addBytes(CKA_VALUE, bytes(made.certificate.BER_encode()))
        .addBytes(CKA_LABEL, label)
        .addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, true)
        .addBool(CKA_DESTROYABLE, true)
        .addBytes(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, made.subjectFingerprint)
        .addBytes(CKA_HASH_OF_ISSUER_PUBLIC_KEY, made.issuerFingerprint);
    return TokenCertificate{context.session().createObject(object), made.certificate};
}

}  // namespace

std::optional<TokenCertificate> createCaCertificate(Pkcs11Context& context, const std::string& label,
                                                    const Platform& platform)
{
    if (!loadEcKeypair(context, label))
        return std::nullopt;
    const auto now = platform.now();
    if (!caCertificatePossible(now))
        return std::nullopt;
    const std::optional<Botan::X509_Cert_Options> options = caCertificateOptions(platform.hostName(), now);
    const std::optional<SignedCertificate> made = createSelfSignedEcCertificate(context, options.value(), label);
    if (!made)
        return std::nullopt;
    return storeCertificate(context, label, *made);
}

std::optional<TokenCertificate> createServerCertificate(Pkcs11Context& context, const std::string& serverLabel,
                                                        const std::string& caLabel, const Platform& platform)
{
    const auto now = platform.now();
    const Botan::X509_Cert_Options options = serverCertificateOptions(platform.hostName(), now);
    const std::optional<SignedCertificate> made = issueEcServerCertificate(context, options, serverLabel, caLabel);
    if (!made)
        return std::nullopt;
    return storeCertificate(context, serverLabel, *made);
}

std::optional<SignedCertificate> createSelfSignedEcCertificate(Pkcs11Context& context,
                                                               const Botan::X509_Cert_Options& options,
                                                               const std::string& label)
{
    const std::optional<KeyPairHandles> pair = loadEcKeypair(context, label);
    if (!pair)
        return std::nullopt;
    const TokenSigningKey key = tokenSigningKey(context, *pair);
    const auto rng = std::make_unique<Botan::System_RNG>();
    Botan::X509_Certificate certificate = Botan::X509::create_self_signed_cert(options, key, "SHA-256", *rng);
    const std::string fingerprint = fingerprintText(key);
    return SignedCertificate{std::move(certificate), fingerprint, fingerprint};
}

std::optional<SignedCertificate> issueEcServerCertificate(Pkcs11Context& context,
                                                          const Botan::X509_Cert_Options& options,
                                                          const std::string& serverLabel, const std::string& caLabel)
{
    const std::optional<KeyPairHandles> serverPair = loadEcKeypair(context, serverLabel);
    if (!serverPair)
        return std::nullopt;
    const std::optional<KeyPairHandles> caPair = loadEcKeypair(context, caLabel);
    if (!caPair)
        return std::nullopt;
    const std::optional<TokenCertificate> caCertificate = findCertificate(context, caLabel);
    if (!caCertificate)
        return std::nullopt;
    const TokenSigningKey serverKey = tokenSigningKey(context, *serverPair);
    const TokenSigningKey caKey = tokenSigningKey(context, *caPair);
    const auto rng = std::make_unique<Botan::System_RNG>();
    const Botan::PKCS10_Request request = Botan::X509::create_cert_req(options, serverKey, "SHA-256", *rng);
    const Botan::X509_CA ca(caCertificate->certificate, caKey, {}, "SHA-256", *rng);
    Botan::X509_Certificate certificate = ca.sign_request(request, *rng, options.start, options.end);
    return SignedCertificate{std::move(certificate), fingerprintText(serverKey), fingerprintText(caKey)};
}

}  // namespace sealsmith
