#pragma once

// The CA certificate and the server certificate in the token.
//
// createCaCertificate signs a self-signed CA certificate with the CA key
// pair; createServerCertificate signs a PKCS#10 request with the server key
// pair and has the CA key pair issue the certificate under the CA
// certificate found in the token. Every signature is ECDSA over SHA-256,
// made inside the token. Names and validity: CertificateOptions.hpp.
//
// Each successful call adds one certificate object with the label:
// CKA_CLASS CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE CKC_X_509, CKA_SUBJECT (the
// subject name as encoded in the certificate), CKA_VALUE (the DER
// certificate), CKA_LABEL, CKA_TOKEN, CKA_PRIVATE and CKA_DESTROYABLE true,
// and the fingerprint texts (Fingerprint.hpp) of the certified key in
// CKA_HASH_OF_SUBJECT_PUBLIC_KEY and of the issuing CA key in
// CKA_HASH_OF_ISSUER_PUBLIC_KEY. The certificate is bound to its keys only by
// label and these two texts. These functions never destroy an object;
// removing older certificates is the caller's business.
//
// None is returned, and nothing created, when a key pair or the CA
// certificate they need is missing, or (CA) when the clock is at or after
// the CA end date. Errors of the token or of Botan pass on unchanged; a
// failure before the object is created leaves the token as it was.

#include "Pkcs11Context.hpp"
#include "Platform.hpp"
#include "TokenObjects.hpp"

#include <botan/x509cert.h>
#include <botan/x509self.h>

#include <optional>
#include <string>

namespace sealsmith {

std::optional<TokenCertificate> createCaCertificate(Pkcs11Context& context, const std::string& label,
                                                    const Platform& platform);

// Reads the host name before touching the token.
std::optional<TokenCertificate> createServerCertificate(Pkcs11Context& context, const std::string& serverLabel,
                                                        const std::string& caLabel, const Platform& platform);

struct SignedCertificate {
    Botan::X509_Certificate certificate;
    std::string subjectFingerprint;
    std::string issuerFingerprint;
};

// Self-signs `options` with the key pair of `label`; both fingerprints are
// the pair's.
std::optional<SignedCertificate> createSelfSignedEcCertificate(Pkcs11Context& context,
                                                               const Botan::X509_Cert_Options& options,
                                                               const std::string& label);

// Issues `options` for the server key pair, signed by the CA key pair under
// the first certificate object of `caLabel` (whether that certificate belongs
// to the CA key pair is not checked here), valid exactly from the options'
// start to their end.
std::optional<SignedCertificate> issueEcServerCertificate(Pkcs11Context& context,
                                                          const Botan::X509_Cert_Options& options,
                                                          const std::string& serverLabel, const std::string& caLabel);

}  // namespace sealsmith
