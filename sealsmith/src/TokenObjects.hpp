#pragma once

// Finding, loading, generating and destroying sealsmith's token objects.
//
// Everything sealsmith keeps in the token is a token object (CKA_TOKEN true)
// found again by its CKA_LABEL, narrowed by its class and, for keys, by the
// key type. Two labels are used, each shared by a key pair and its
// certificate: "nginx-ca" and "nginx-ssl".
//
// Each search asks the module once for at most 100 handles. The single
// finders return the first handle the module lists (further matches are
// ignored), the destroyers destroy every handle of that one search.
// Every function works in the context's session and passes the module's
// refusals on as Pkcs11::Error.

#include "Pkcs11Context.hpp"

#include "Pkcs11/AttributeTemplate.hpp"

#include <botan/x509cert.h>

#include <optional>
#include <string>

namespace sealsmith {

// Labels of the CA's and the server's objects.
inline constexpr const char* caObjectLabel = "nginx-ca";
inline constexpr const char* serverObjectLabel = "nginx-ssl";

// Handles of the two halves of a key pair with one label.
struct KeyPairHandles {
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
};

// A certificate object and the certificate its CKA_VALUE holds.
struct TokenCertificate {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    Botan::X509_Certificate certificate;
};

// The search template of one key: CKA_TOKEN true, CKA_LABEL, CKA_CLASS,
// CKA_KEY_TYPE, in this order.
Pkcs11::AttributeTemplate makeKeyFinder(const std::string& label, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType);

std::optional<CK_OBJECT_HANDLE> findRsaPrivateKey(Pkcs11Context& context, const std::string& label);
std::optional<CK_OBJECT_HANDLE> findRsaPublicKey(Pkcs11Context& context, const std::string& label);
std::optional<CK_OBJECT_HANDLE> findEcPrivateKey(Pkcs11Context& context, const std::string& label);
std::optional<CK_OBJECT_HANDLE> findEcPublicKey(Pkcs11Context& context, const std::string& label);

// The first certificate object with the label, decoded from its CKA_VALUE
// (a value that is no X.509 certificate raises Botan's decoding error).
std::optional<TokenCertificate> findCertificate(Pkcs11Context& context, const std::string& label);

// Both halves of a key pair with the label (private key looked up first),
// or none when either is missing; a lone half stays in the token.
std::optional<KeyPairHandles> loadRsaKeypair(Pkcs11Context& context, const std::string& label);
std::optional<KeyPairHandles> loadEcKeypair(Pkcs11Context& context, const std::string& label);

// Destroys the certificate objects with the label (key pairs stay), or
// every object with the label; nothing found is no error.
void destroyCertificates(Pkcs11Context& context, const std::string& label);
void destroyObjects(Pkcs11Context& context, const std::string& label);

// Destroys the private and public keys with the label, of any key type;
// certificates stay. Used before a new key pair gets a label that holds no
// complete pair, so that a lone half left over (e.g. by an interrupted run)
// can never be paired with a half of the new one.
void destroyKeys(Pkcs11Context& context, const std::string& label);

// Generates an EC key pair on the named curve (callers pass "secp256r1") as
// token objects with the label: the private key private, able to sign and
// decrypt, sensitive and never extractable when `sensitive`, else
// extractable; the public key public, able to verify and encrypt, with the
// curve's object identifier as CKA_EC_PARAMS. Both destroyable. Nothing is
// removed beforehand. A key pair the module refuses to generate gives none
// (the caller reports it); other errors pass on.
std::optional<KeyPairHandles> generateEcKeypair(Pkcs11Context& context, const std::string& label, bool sensitive,
                                                const std::string& curveName);

}  // namespace sealsmith
