#pragma once

// One PKCS#11 session and the object operations on it.

#include "Pkcs11/AttributeTemplate.hpp"
#include "Pkcs11/Pkcs11.hpp"
#include "Pkcs11/SecureBuffer.hpp"

#include <cstddef>
#include <vector>

namespace Pkcs11 {

class Module;

// A serial session on one slot (C_OpenSession), closed by the destructor
// (C_CloseSession, errors ignored). The module must outlive the session.
// Every call that the module refuses throws Error with its return value.
// Not copyable; one thread at a time.
class Session {
public:
    // Maximum number of handles findObjects returns.
    static constexpr std::size_t maxFoundObjects = 100;

    Session(const Module& module, CK_SLOT_ID slot, bool readWrite);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_SESSION_HANDLE handle() const noexcept { return handle_; }
    CK_SLOT_ID slot() const noexcept { return slot_; }

    // C_Login as `userType` (CKU_USER) with the PIN's bytes.
    void login(CK_USER_TYPE userType, const SecureBytes& pin);
    // C_Logout.
    void logout();

    // C_FindObjectsInit, one C_FindObjects for at most maxFoundObjects
    // handles, C_FindObjectsFinal (also when the search failed).
    std::vector<CK_OBJECT_HANDLE> findObjects(AttributeTemplate& search);

    // C_GetAttributeValue of one attribute: its value bytes (length first,
    // then the value). An attribute the object lacks gives the module's
    // error (usually CKR_ATTRIBUTE_TYPE_INVALID).
    SecureBytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

    // C_SetAttributeValue.
    void setAttributes(CK_OBJECT_HANDLE object, AttributeTemplate& attributes);

    // C_CreateObject; the new object's handle.
    CK_OBJECT_HANDLE createObject(AttributeTemplate& attributes);

    // C_DestroyObject.
    void destroyObject(CK_OBJECT_HANDLE object);

    struct KeyPair {
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    };
    // C_GenerateKeyPair with the mechanism (e.g. CKM_EC_KEY_PAIR_GEN) and
    // the two templates.
    KeyPair generateKeyPair(const CK_MECHANISM& mechanism, AttributeTemplate& publicKey,
                            AttributeTemplate& privateKey);

    // C_SignInit and C_Sign (length first, then the signature) of `data`
    // with the private key and the mechanism (e.g. CKM_ECDSA on a hash).
    std::vector<unsigned char> sign(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE privateKey,
                                    const std::vector<unsigned char>& data);

private:
    CK_FUNCTION_LIST& functions_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

}  // namespace Pkcs11
