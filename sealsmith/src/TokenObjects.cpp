/*
 * Finds, loads, destroys and generates the token objects that belong to a label. Searches start
 * from labelSearch, which limits them to persistent objects with that label, and callers narrow
 * them by class and key type. Lookups take the first match and report none as nullopt, while the
 * destroy functions remove every match. The code therefore relies on a label holding one key pair
 * of a type and one certificate at a time. Generation does not clear the label; that is left to
 * the caller.
 */
#include "TokenObjects.hpp"

#include "Journal.hpp"

#include "Pkcs11/Error.hpp"

#include <botan/ec_group.h>

#include <syslog.h>

namespace sealsmith {
namespace {

// With several matches the module's order decides which one is returned.
std::optional<CK_OBJECT_HANDLE> findFirst(Pkcs11Context& context, Pkcs11::AttributeTemplate& search)
{
    const std::vector<CK_OBJECT_HANDLE> found = context.session().findObjects(search);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

std::optional<CK_OBJECT_HANDLE> findKey(Pkcs11Context& context, const std::string& label, CK_OBJECT_CLASS objectClass,
                                        CK_KEY_TYPE keyType)
{
    Pkcs11::AttributeTemplate search = makeKeyFinder(label, objectClass, keyType);
    return findFirst(context, search);
}

// CKA_TOKEN true leaves out session objects, which vanish with the session.
Pkcs11::AttributeTemplate labelSearch(const std::string& label)
{
    Pkcs11::AttributeTemplate search;
    search.addBool(CKA_TOKEN, true).addBytes(CKA_LABEL, label);
    return search;
}

Pkcs11::AttributeTemplate certificateSearch(const std::string& label)
{
    Pkcs11::AttributeTemplate search = labelSearch(label);
    search.addUlong(CKA_CLASS, CKO_CERTIFICATE);
    return search;
}

// findObjects hands back the whole list before the first object is destroyed, so the deletions
// cannot disturb a running search. No match means nothing to do; if a deletion throws, the objects
// after it remain.
void destroyAll(Pkcs11Context& context, Pkcs11::AttributeTemplate& search)
{
    for (const CK_OBJECT_HANDLE object : context.session().findObjects(search))
        context.session().destroyObject(object);
}

// The halves are matched by label and key type alone, not by comparing key material. A missing
// half counts as no pair, so a caller that gets nullopt may still have to clear the other half.
std::optional<KeyPairHandles> loadKeypair(Pkcs11Context& context, const std::string& label, CK_KEY_TYPE keyType)
{
    const std::optional<CK_OBJECT_HANDLE> privateKey = findKey(context, label, CKO_PRIVATE_KEY, keyType);
    if (!privateKey)
        return std::nullopt;
    const std::optional<CK_OBJECT_HANDLE> publicKey = findKey(context, label, CKO_PUBLIC_KEY, keyType);
    if (!publicKey)
        return std::nullopt;
    return KeyPairHandles{*publicKey, *privateKey};
}

// The string holds raw DER bytes, not text: the object identifier of the curve, as CKA_EC_PARAMS
// expects it. For secp256r1 these are the ten bytes 06 08 2A 86 48 CE 3D 03 01 07.
std::string namedCurveParameters(const std::string& curveName)
{
    const std::vector<uint8_t> der = Botan::EC_Group(curveName).DER_encode(Botan::EC_DOMPAR_ENC_OID);
    return std::string(der.begin(), der.end());
}

}  // namespace

Pkcs11::AttributeTemplate makeKeyFinder(const std::string& label, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType)
{
    Pkcs11::AttributeTemplate search = labelSearch(label);
    search.addUlong(CKA_CLASS, objectClass).addUlong(CKA_KEY_TYPE, keyType);
    return search;
}

std::optional<CK_OBJECT_HANDLE> findRsaPrivateKey(Pkcs11Context& context, const std::string& label)
{
    return findKey(context, label, CKO_PRIVATE_KEY, CKK_RSA);
}

std::optional<CK_OBJECT_HANDLE> findRsaPublicKey(Pkcs11Context& context, const std::string& label)
{
    return findKey(context, label, CKO_PUBLIC_KEY, CKK_RSA);
}

std::optional<CK_OBJECT_HANDLE> findEcPrivateKey(Pkcs11Context& context, const std::string& label)
{
    return findKey(context, label, CKO_PRIVATE_KEY, CKK_EC);
}

std::optional<CK_OBJECT_HANDLE> findEcPublicKey(Pkcs11Context& context, const std::string& label)
{
    return findKey(context, label, CKO_PUBLIC_KEY, CKK_EC);
}

std::optional<TokenCertificate> findCertificate(Pkcs11Context& context, const std::string& label)
{
    Pkcs11::AttributeTemplate search = certificateSearch(label);
    const std::optional<CK_OBJECT_HANDLE> handle = findFirst(context, search);
    if (!handle)
        return std::nullopt;
    // CKA_VALUE holds the encoded certificate, which is parsed here; a value that cannot be parsed
    // raises Botan's exception instead of counting as no certificate.
    const Pkcs11::SecureBytes value = context.session().attribute(*handle, CKA_VALUE);
    return TokenCertificate{*handle, Botan::X509_Certificate(value.data(), value.size())};
}

std::optional<KeyPairHandles> loadRsaKeypair(Pkcs11Context& context, const std::string& label)
{
    return loadKeypair(context, label, CKK_RSA);
}

std::optional<KeyPairHandles> loadEcKeypair(Pkcs11Context& context, const std::string& label)
{
    return loadKeypair(context, label, CKK_EC);
}

void destroyCertificates(Pkcs11Context& context, const std::string& label)
{
    Pkcs11::AttributeTemplate search = certificateSearch(label);
    destroyAll(context, search);
}

// Filters by label only, so keys of either type, certificates and any other persistent object with
// the label go.
void destroyObjects(Pkcs11Context& context, const std::string& label)
{
    Pkcs11::AttributeTemplate search = labelSearch(label);
    destroyAll(context, search);
}

// Sets no key type, so RSA and EC keys and lone halves are all removed, while certificates with
// the label stay.
void destroyKeys(Pkcs11Context& context, const std::string& label)
{
    for (const CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        Pkcs11::AttributeTemplate search = labelSearch(label);
        search.addUlong(CKA_CLASS, keyClass);
        destroyAll(context, search);
    }
}

// `sensitive` decides whether the private key can leave the token: true sets CKA_SENSITIVE and
// clears CKA_EXTRACTABLE, false does the reverse. A key that is to be exported as PEM, like the
// server's, needs false.
std::optional<KeyPairHandles> generateEcKeypair(Pkcs11Context& context, const std::string& label, bool sensitive,
                                                const std::string& curveName)
{
    Pkcs11::AttributeTemplate privateKey;
    privateKey.addUlong(CKA_CLASS, CKO_PRIVATE_KEY)
        .addUlong(CKA_KEY_TYPE, CKK_EC)
        .addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, true)
        .addBytes(CKA_LABEL, label)
        .addBool(CKA_DESTROYABLE, true)
        .addBool(CKA_SIGN, true)
        .addBool(CKA_DECRYPT, true)
        .addBool(CKA_EXTRACTABLE, !sensitive)
        .addBool(CKA_SENSITIVE, sensitive);
    Pkcs11::AttributeTemplate publicKey;
    // The curve is named in the public template only, where PKCS#11 expects it for key generation;
    // the private key takes it from there. An unknown curve name throws here, outside the try
    // block, and so is not reported as nullopt.
    publicKey.addUlong(CKA_CLASS, CKO_PUBLIC_KEY)
        .addUlong(CKA_KEY_TYPE, CKK_EC)
        .addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, false)
        .addBytes(CKA_LABEL, label)
        .addBool(CKA_DESTROYABLE, true)
        .addBool(CKA_VERIFY, true)
        .addBool(CKA_ENCRYPT, true)
        .addBytes(CKA_EC_PARAMS, namedCurveParameters(curveName));

    const CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    try {
        const Pkcs11::Session::KeyPair pair = context.session().generateKeyPair(mechanism, publicKey, privateKey);
        return KeyPairHandles{pair.publicKey, pair.privateKey};
    } catch (const Pkcs11::Error& error) {
        // The module made no key pair (C_GenerateKeyPair creates both halves
        // or neither); the caller reports the failure, this line its reason.
        journal(LOG_ERR, "generateEcKeypair", "EC key pair \"" + label + "\" not generated: " + error.what());
        return std::nullopt;
    }
}

}  // namespace sealsmith
