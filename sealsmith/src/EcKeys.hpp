#pragma once

// Botan views of an EC key pair in the token.
//
// The public key is rebuilt from the public-key object's CKA_EC_PARAMS (the
// curve, by object identifier or explicit) and CKA_EC_POINT, which PKCS#11
// 2.40 holds as the DER OCTET STRING around the encoded point (a module
// that stores the bare point is read as well). The private half signs inside
// the token through TokenSigningKey, or, for the server key only (created
// extractable), is exported from CKA_VALUE into a software key for the web
// server's PEM file.
//
// Errors: Pkcs11::Error for refused reads (a sensitive key's CKA_VALUE gives
// CKR_ATTRIBUTE_SENSITIVE), Botan's decoding errors for malformed values.

#include "PemExport.hpp"
#include "Pkcs11Context.hpp"
#include "TokenObjects.hpp"
#include "TokenSigningKey.hpp"

#include <botan/ecdsa.h>

namespace sealsmith {

Botan::ECDSA_PublicKey ecPublicKey(Pkcs11Context& context, const KeyPairHandles& pair);

// Signs with the pair's private key in the context's session (CKM_ECDSA on
// the SHA-256 digest). The context must outlive the key.
TokenSigningKey tokenSigningKey(Pkcs11Context& context, const KeyPairHandles& pair);

// The private value read from the token as a software key on the pair's
// curve.
Botan::ECDSA_PrivateKey exportEcPrivateKey(Pkcs11Context& context, const KeyPairHandles& pair);

// The key as unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----"), held
// only in wiped memory.
SecretText privateKeyPem(const Botan::Private_Key& key);

}  // namespace sealsmith
