#pragma once

// The parts of an RSA private key, decoded from PKCS#8.

#include "Pkcs11/SecureBuffer.hpp"

#include <istream>

namespace Crypto {

// Every number as unsigned big-endian bytes without leading zero bytes, in
// memory wiped when freed.
struct RsaPrivateKey {
    Pkcs11::SecureBytes modulus;
    Pkcs11::SecureBytes publicExponent;
    Pkcs11::SecureBytes privateExponent;
    Pkcs11::SecureBytes prime1;
    Pkcs11::SecureBytes prime2;
    Pkcs11::SecureBytes exponent1;
    Pkcs11::SecureBytes exponent2;
    Pkcs11::SecureBytes coefficient;

    // Reads the whole stream (into wiped memory) and decodes it as an
    // unencrypted PKCS#8 private key, PEM or DER. Throws
    // std::invalid_argument for input that is no such key or a key of
    // another algorithm.
    static RsaPrivateKey read(std::istream& in);
};

}  // namespace Crypto
