#pragma once

// The secure store: small secrets kept as data objects in a PKCS#11 token.

#include "Crypto/StoreSettings.hpp"
#include "Pkcs11/Module.hpp"
#include "Pkcs11/Session.hpp"
#include "Pkcs11/SecureBuffer.hpp"

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Crypto {

// An open store: the module loaded and initialised, one serial session on
// the token's slot, logged in as user (CKU_USER) for the object's whole
// life. A constructor either returns an open store or throws and leaves
// nothing initialised, open or logged in.
//
// Objects are named by (application, label): the search template is
// CKA_TOKEN = true, CKA_LABEL = label and, only when the application is not
// empty, CKA_APPLICATION = application. Values are byte strings of any
// length, zero included.
//
// Errors: every token error is Pkcs11::Error with the module's return value;
// CKR_OBJECT_HANDLE_INVALID means "no object of that name" throughout. A
// module that cannot be loaded gives Pkcs11::ModuleLoadError.
//
// One thread per store; not copyable. Logs nothing.
class SecureStoreBase {
public:
    // Opens slot `slot` of the module: C_Initialize, a session (read-only
    // when `readOnly`), the PIN read from `pinFile`, C_Login. The PIN is the
    // file's text up to the first line feed (a carriage return before it
    // stays); a missing or unreadable file gives the empty PIN, so the
    // login fails with the module's return value for it.
    SecureStoreBase(bool readOnly, CK_SLOT_ID slot, const std::string& modulePath,
                    const std::string& pinFile = tokenPinFile);

    // As above on the slot that findSlotByTokenLabel gives. The search's
    // own Module is released before the store's is made, so a module that
    // nothing else in the process holds is finalised and initialised again.
    SecureStoreBase(bool readOnly, const std::string& tokenLabel, const std::string& modulePath,
                    const std::string& pinFile = tokenPinFile);

    // Logs off (errors ignored), wipes the PIN, closes the session and
    // releases the module (finalised and unloaded unless another Module of
    // the process still uses it). Never throws.
    ~SecureStoreBase();

    SecureStoreBase(const SecureStoreBase&) = delete;
    SecureStoreBase& operator=(const SecureStoreBase&) = delete;

    // The slot of the first token (in the module's slot order, slots
    // without a token included) whose label, without trailing spaces,
    // equals `tokenLabel` byte for byte. A slot whose token information
    // cannot be read ends the search with that error. No match:
    // CKR_TOKEN_NOT_PRESENT. Loads the module for the search and releases
    // it again.
    static CK_SLOT_ID findSlotByTokenLabel(const std::string& tokenLabel, const std::string& modulePath);

    // The one object with this name. None: CKR_OBJECT_HANDLE_INVALID.
    // Several: Pkcs11::Error with CKR_GENERAL_ERROR (each name the system
    // uses must match one object; picking one would hide a stale copy).
    CK_OBJECT_HANDLE getObjectHandle(std::string_view application, std::string_view label);

    // Every object with this name, in the module's order; none: empty. For
    // repairs that must reach each copy of a name that matches several.
    std::vector<CK_OBJECT_HANDLE> getObjectHandles(std::string_view application, std::string_view label);

    // Whether the object exists; only the missing object gives false, every
    // other error (a lost session, several matches) is thrown.
    bool objectExists(std::string_view application, std::string_view label);

    // The object's CKA_VALUE, all of its bytes.
    Pkcs11::SecureString getObjectValue(std::string_view application, std::string_view label);

    // Creates a token data object: CKA_CLASS = CKO_DATA, CKA_LABEL,
    // CKA_APPLICATION (only when not empty), CKA_VALUE, CKA_TOKEN = true,
    // CKA_PRIVATE, CKA_MODIFIABLE, CKA_DESTROYABLE, CKA_COPYABLE. Looks for
    // no existing object of the name; returns the new handle.
    CK_OBJECT_HANDLE createObject(std::string_view application, std::string_view label, std::string_view value,
                                  bool isPrivate, bool copyable, bool modifiable, bool destroyable);

    // Gives the object a new value, keeping its CKA_PRIVATE, CKA_COPYABLE,
    // CKA_MODIFIABLE and CKA_DESTROYABLE. The old object is destroyed only
    // once the new one exists, so a failed creation keeps the old value.
    // An object that is not destroyable is refused with
    // CKR_ACTION_PROHIBITED before anything is created.
    void replaceObject(std::string_view application, std::string_view label, std::string_view value);

    // True only when the attribute's value is exactly one byte 0x01.
    bool getBooleanAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

    // C_DestroyObject of a handle from getObjectHandle.
    void destroyObject(CK_OBJECT_HANDLE object);

    // Stores an unencrypted PKCS#8 RSA private key (PEM or DER) read whole
    // from `in` as a token key labelled `label`: sensitive, not extractable,
    // for signing and decryption, with the four given flags. Another key
    // algorithm or bad input: std::invalid_argument.
    CK_OBJECT_HANDLE importRsaPrivateKey(std::string_view label, std::istream& in, bool isPrivate, bool copyable,
                                         bool modifiable, bool destroyable);

    // The standard name of a return value, or its decimal number.
    static std::string returnValueName(CK_RV returnValue);

    CK_SLOT_ID slot() const noexcept { return slot_; }
    // The open, logged-in session (for operations beyond data objects).
    Pkcs11::Session& session() noexcept { return *session_; }

private:
    // Destroyed in reverse order: a failed login wipes the PIN, closes the
    // session and releases the module, with no log-off.
    std::unique_ptr<Pkcs11::Module> module_;
    CK_SLOT_ID slot_;
    std::unique_ptr<Pkcs11::Session> session_;
    Pkcs11::SecureBytes pin_;
};

}  // namespace Crypto
