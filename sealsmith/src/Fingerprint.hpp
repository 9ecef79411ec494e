#pragma once

// The text that ties a certificate to its key: the SHA-256 digest of the
// public key's DER SubjectPublicKeyInfo as 32 uppercase hexadecimal byte
// pairs joined by ':' (95 characters, 31 colons), as `openssl x509 -pubkey |
// openssl pkey -pubin -outform DER | sha256sum` computes it. Certificate
// objects in the token carry it in CKA_HASH_OF_SUBJECT_PUBLIC_KEY and
// CKA_HASH_OF_ISSUER_PUBLIC_KEY as 95 bytes without a terminator.

#include <botan/pk_keys.h>

#include <string>

namespace sealsmith {

std::string fingerprintText(const Botan::Public_Key& key);

}  // namespace sealsmith
