/*
 * Opens a PKCS#11 token and finds, reads, creates, replaces and destroys the objects in it by
 * application and label. A constructor loads the module, opens a session, reads the PIN and logs
 * in; all later calls use that one session. Lookups share one search template, and getObjectHandle
 * adds the rule that a name must match exactly one object, on which reading and replacing rely.
 * Attribute values and key parts pass through wiped memory on their way to the token.
 */
#include "Crypto/SecureStoreBase.hpp"

#include "Crypto/RsaPrivateKey.hpp"
#include "Pkcs11/AttributeTemplate.hpp"
#include "Pkcs11/Error.hpp"
#include "Pkcs11/ReturnValue.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Crypto {
namespace {

// The PIN: the file's bytes up to the first line feed; nothing else is
// removed. A missing or unreadable file gives the empty PIN.
// Read with plain read(2) into wiped memory: a stream's buffer would keep a
// copy of the PIN in freed memory.
Pkcs11::SecureBytes readPin(const std::string& pinFile)
{
    Pkcs11::SecureBytes pin;
    const int fd = ::open(pinFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return pin;
    // A plain stack array, which is not wiped by itself, hence the explicit_bzero after the loop.
    unsigned char chunk[64];
    bool lineEnded = false;
    while (!lineEnded) {
        const ssize_t count = ::read(fd, chunk, sizeof(chunk));
        // A signal interrupted the read before any byte arrived, so it is simply repeated.
        if (count < 0 && errno == EINTR)
            continue;
        // End of file or a real error ends the PIN with the bytes gathered so far, so a file
        // without a line feed is used whole.
        if (count <= 0)
            break;
        // Bytes after the line feed in the same chunk are dropped: "1234\nabc" gives the PIN
        // "1234".
        for (ssize_t i = 0; i < count && !lineEnded; ++i) {
            lineEnded = chunk[i] == '\n';
            if (!lineEnded)
                pin.push_back(chunk[i]);
        }
    }
    ::explicit_bzero(chunk, sizeof(chunk));
    ::close(fd);
    return pin;
}

// The template names no CKA_CLASS, so keys and data objects of the same label both match.
Pkcs11::AttributeTemplate searchTemplate(std::string_view application, std::string_view label)
{
    Pkcs11::AttributeTemplate search;
    search.addBool(CKA_TOKEN, true).addBytes(CKA_LABEL, label);
    if (!application.empty())
        search.addBytes(CKA_APPLICATION, application);
    return search;
}

}  // namespace

// The members are initialised in the order they are declared, which the session depends on: it
// needs the module already loaded. Keep that order when adding members.
SecureStoreBase::SecureStoreBase(bool readOnly, CK_SLOT_ID slot, const std::string& modulePath,
                                 const std::string& pinFile)
    : module_(std::make_unique<Pkcs11::Module>(modulePath)),
      slot_(slot),
      session_(std::make_unique<Pkcs11::Session>(*module_, slot, !readOnly)),
      pin_(readPin(pinFile))
{
    session_->login(CKU_USER, pin_);
}

// The slot is looked up while the arguments are evaluated, before any member exists, so the lookup
// has to be static and use a module of its own.
SecureStoreBase::SecureStoreBase(bool readOnly, const std::string& tokenLabel, const std::string& modulePath,
                                 const std::string& pinFile)
    : SecureStoreBase(readOnly, findSlotByTokenLabel(tokenLabel, modulePath), modulePath, pinFile)
{
}

SecureStoreBase::~SecureStoreBase()
{
    try {
        session_->logout();
    } catch (const std::exception&) {
        // The session goes anyway; closing it ends the login too.
    }
    // Wiped only after the log-off attempt, and reached even when that throws, because the catch
    // above swallows the error.
    Pkcs11::wipe(pin_);
    // The session goes before the module, since closing it still calls into the module.
    session_.reset();
    module_.reset();
}

CK_SLOT_ID SecureStoreBase::findSlotByTokenLabel(const std::string& tokenLabel, const std::string& modulePath)
{
    const Pkcs11::Module module(modulePath);
    return module.findSlotByTokenLabel(tokenLabel);
}

// Turns the two unwanted match counts into errors. objectExists and SecureStore tell a missing
// object from other failures by the return value chosen here, so the two codes must stay
// different.
CK_OBJECT_HANDLE SecureStoreBase::getObjectHandle(std::string_view application, std::string_view label)
{
    const auto found = getObjectHandles(application, label);
    if (found.empty())
        throw Pkcs11::Error("find \"" + std::string(label) + "\"", CKR_OBJECT_HANDLE_INVALID);
    if (found.size() > 1)
        throw Pkcs11::Error("find \"" + std::string(label) + "\"", CKR_GENERAL_ERROR,
                            "several token objects have this name");
    return found.front();
}

std::vector<CK_OBJECT_HANDLE> SecureStoreBase::getObjectHandles(std::string_view application,
                                                               std::string_view label)
{
    auto search = searchTemplate(application, label);
    return session_->findObjects(search);
}

// Uses getObjectHandle rather than getObjectHandles, so a name with two matches throws instead of
// giving true.
bool SecureStoreBase::objectExists(std::string_view application, std::string_view label)
{
    try {
        getObjectHandle(application, label);
        return true;
    } catch (const Pkcs11::Error& error) {
        if (error.returnValue() == CKR_OBJECT_HANDLE_INVALID)
            return false;
        throw;
    }
}

Pkcs11::SecureString SecureStoreBase::getObjectValue(std::string_view application, std::string_view label)
{
    const CK_OBJECT_HANDLE object = getObjectHandle(application, label);
    return Pkcs11::SecureString(session_->attribute(object, CKA_VALUE));
}

// Does not check for an existing object. A second call with the same name makes a duplicate, after
// which getObjectHandle throws for that name.
CK_OBJECT_HANDLE SecureStoreBase::createObject(std::string_view application, std::string_view label,
                                               std::string_view value, bool isPrivate, bool copyable,
                                               bool modifiable, bool destroyable)
{
    Pkcs11::AttributeTemplate attributes;
    attributes.addUlong(CKA_CLASS, CKO_DATA).addBytes(CKA_LABEL, label);
    if (!application.empty())
        attributes.addBytes(CKA_APPLICATION, application);
    attributes.addBytes(CKA_VALUE, value)
        .addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, isPrivate)
        .addBool(CKA_MODIFIABLE, modifiable)
        .addBool(CKA_DESTROYABLE, destroyable)
        .addBool(CKA_COPYABLE, copyable);
    return session_->createObject(attributes);
}

// Creates the new object, then destroys the old one, so for a moment both exist. Another session
// that looks up the name in between gets CKR_GENERAL_ERROR. Handles fetched earlier refer to the
// old object and are of no use afterwards.
void SecureStoreBase::replaceObject(std::string_view application, std::string_view label, std::string_view value)
{
    const CK_OBJECT_HANDLE old = getObjectHandle(application, label);
    // The flags are read while the old object still exists, to be copied to the new one.
    const bool isPrivate = getBooleanAttribute(old, CKA_PRIVATE);
    const bool copyable = getBooleanAttribute(old, CKA_COPYABLE);
    const bool modifiable = getBooleanAttribute(old, CKA_MODIFIABLE);
    const bool destroyable = getBooleanAttribute(old, CKA_DESTROYABLE);
    // Checked first because the old object could not be removed later, and the name would then
    // match two objects.
    if (!destroyable)
        throw Pkcs11::Error("replace \"" + std::string(label) + "\"", CKR_ACTION_PROHIBITED,
                            "the object is not destroyable");

    // Create first: should the token refuse the new object, the old value
    // is still there.
    const CK_OBJECT_HANDLE replacement = createObject(application, label, value, isPrivate, copyable, modifiable,
                                                      destroyable);
    try {
        session_->destroyObject(old);
    } catch (const Pkcs11::Error&) {
        // Never leave two objects of one name: drop the new one again.
        try {
            // An error here is dropped so that the throw below still reports why the old object
            // could not be destroyed.
            session_->destroyObject(replacement);
        } catch (const Pkcs11::Error&) {
        }
        throw;
    }
}

bool SecureStoreBase::getBooleanAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    const auto value = session_->attribute(object, type);
    // Stricter than a test for non-zero: an empty value or a byte such as 0xFF counts as false, so
    // replaceObject would refuse an object whose CKA_DESTROYABLE reads that way.
    return value.size() == 1 && value[0] == 1;
}

void SecureStoreBase::destroyObject(CK_OBJECT_HANDLE object)
{
    session_->destroyObject(object);
}

CK_OBJECT_HANDLE SecureStoreBase::importRsaPrivateKey(std::string_view label, std::istream& in, bool isPrivate,
                                                      bool copyable, bool modifiable, bool destroyable)
{
    // Decoded before the token is touched, so bad input throws without creating anything. The
    // key's parts are wiped when this local goes.
    const RsaPrivateKey key = RsaPrivateKey::read(in);
    Pkcs11::AttributeTemplate attributes;
    // No CKA_APPLICATION is set, so the key is found again with an empty application. Sensitive
    // and not extractable together keep the token from giving out the private parts, so the key
    // cannot be read back from here.
    attributes.addUlong(CKA_CLASS, CKO_PRIVATE_KEY)
        .addUlong(CKA_KEY_TYPE, CKK_RSA)
        .addBytes(CKA_MODULUS, key.modulus)
        .addBytes(CKA_PRIVATE_EXPONENT, key.privateExponent)
        .addBytes(CKA_PUBLIC_EXPONENT, key.publicExponent)
        .addBytes(CKA_PRIME_1, key.prime1)
        .addBytes(CKA_PRIME_2, key.prime2)
        .addBytes(CKA_COEFFICIENT, key.coefficient)
        .addBytes(CKA_EXPONENT_1, key.exponent1)
        .addBytes(CKA_EXPONENT_2, key.exponent2)
        .addBytes(CKA_LABEL, label)
        .addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, isPrivate)
        .addBool(CKA_SENSITIVE, true)
        .addBool(CKA_MODIFIABLE, modifiable)
        .addBool(CKA_DESTROYABLE, destroyable)
        .addBool(CKA_COPYABLE, copyable)
        .addBool(CKA_SIGN, true)
        .addBool(CKA_DECRYPT, true)
        .addBool(CKA_EXTRACTABLE, false);
    return session_->createObject(attributes);
}

std::string SecureStoreBase::returnValueName(CK_RV returnValue)
{
    return Pkcs11::returnValueName(returnValue);
}

}  // namespace Crypto
