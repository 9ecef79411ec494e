#pragma once

// The CA's and the server's key pairs: generated on "secp256r1" in the
// token, journalled with the creator's name as the function field.
//
// The CA key pair is sensitive (its private key never leaves the token); the
// server key pair is extractable because its private key goes to the web
// server as a PEM file. When the module generates no key pair, the creator
// journals its failure at priority 3 and throws KeyPairCreationFailed, which
// ends the run with status 1; nothing is exported then.

#include "PemExport.hpp"
#include "Pkcs11Context.hpp"

#include <stdexcept>
#include <string>

namespace sealsmith {

// The key pair was not created; the reason is journalled already.
class KeyPairCreationFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Generates the CA key pair with `label`; journals "New CA keypair
// generated" and returns the new public key's fingerprint text.
std::string createCaKeypair(Pkcs11Context& context, const std::string& label);

// A new server key pair: its public key's fingerprint text and its private
// key as unencrypted PKCS#8 PEM.
struct ServerKeypair {
    std::string fingerprint;
    SecretText privateKeyPem;
};

// Generates the server key pair with `label`, exports its private key and
// journals "New server keypair generated".
ServerKeypair createServerKeypair(Pkcs11Context& context, const std::string& label);

}  // namespace sealsmith
