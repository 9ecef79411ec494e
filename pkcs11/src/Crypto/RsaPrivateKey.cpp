/*
 * Turns a PKCS#8 file into the eight numbers a PKCS#11 RSA key object is built from. The stream is
 * read whole, OpenSSL decodes it as PEM or else as DER, and each number is then copied out as
 * bytes. The OpenSSL objects are held by owning pointers, so a throw at any step still frees them.
 */
#include "Crypto/RsaPrivateKey.hpp"

#include <iterator>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace Crypto {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct InfoFree {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const noexcept { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// PEM "PRIVATE KEY" first, then DER; both only unencrypted PKCS#8.
Key decode(const Pkcs11::SecureBytes& input)
{
    // The BIO only points at the bytes of input and copies nothing, so input must stay alive and
    // unchanged while a BIO is in use.
    auto memory = [&input] {
        return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
    };
    auto bio = memory();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, InfoFree> info(
        PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr));
    if (!info) {
        // The PEM attempt has consumed the first BIO, so DER needs a new one that starts at byte 0
        // again.
        bio = memory();
        info.reset(d2i_PKCS8_PRIV_KEY_INFO_bio(bio.get(), nullptr));
    }
    if (!info)
        throw std::invalid_argument("not an unencrypted PKCS#8 private key");
    Key key(EVP_PKCS82PKEY(info.get()));
    if (!key)
        throw std::invalid_argument("cannot decode the PKCS#8 private key");
    return key;
}

Pkcs11::SecureBytes number(const EVP_PKEY* key, const char* name)
{
    // With a null pointer passed in, OpenSSL allocates the BIGNUM and the caller must free it.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        throw std::invalid_argument(std::string("the RSA key lacks ") + name);
    std::unique_ptr<BIGNUM, BignumFree> value(raw);
    // Sized to the significant bytes only: the exponent 65537 gives the three bytes 01 00 01.
    Pkcs11::SecureBytes bytes(static_cast<std::size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), bytes.data());
    return bytes;
}

}  // namespace

RsaPrivateKey RsaPrivateKey::read(std::istream& in)
{
    Pkcs11::SecureBytes input;
    // A stream buffer iterator skips no white space, which matters for DER, where such byte values
    // are data.
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it)
        input.push_back(static_cast<unsigned char>(*it));

    const Key key = decode(input);
    // Keys of other algorithms decode without error too, so the type is checked before RSA numbers
    // are asked for.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw std::invalid_argument("the private key is not an RSA key");

    RsaPrivateKey parts;
    parts.modulus = number(key.get(), OSSL_PKEY_PARAM_RSA_N);
    parts.publicExponent = number(key.get(), OSSL_PKEY_PARAM_RSA_E);
    parts.privateExponent = number(key.get(), OSSL_PKEY_PARAM_RSA_D);
    parts.prime1 = number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    parts.prime2 = number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    parts.exponent1 = number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    parts.exponent2 = number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    parts.coefficient = number(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return parts;
}

}  // namespace Crypto
