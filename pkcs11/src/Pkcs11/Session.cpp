/*
 * Turns the C calls on one PKCS#11 session into methods that throw Error, through check(), when
 * the module refuses. The constructor opens the handle, and the other methods pass it to the
 * module's function list, which is held by reference and must stay valid until the destructor has
 * closed the session. Results of unknown size, in attribute() and sign(), take two calls: one with
 * a null buffer for the length, one for the bytes.
 */
#include "Pkcs11/Session.hpp"

#include "Pkcs11/Error.hpp"
#include "Pkcs11/Module.hpp"

#include <algorithm>

namespace Pkcs11 {

Session::Session(const Module& module, CK_SLOT_ID slot, bool readWrite) : functions_(module.functions()), slot_(slot)
{
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    // If this throws, the destructor does not run, so C_CloseSession is called only for a session
    // that was opened.
    check("C_OpenSession", functions_.C_OpenSession(slot, flags, nullptr, nullptr, &handle_));
}

Session::~Session()
{
    functions_.C_CloseSession(handle_);
}

// PKCS#11 keeps the login state per token and application, so this also logs in the process's
// other sessions on that token, and logout() logs them out again.
void Session::login(CK_USER_TYPE userType, const SecureBytes& pin)
{
    // The module only reads the PIN; the API takes a non-const pointer.
    auto* bytes = const_cast<unsigned char*>(pin.data());
    check("C_Login", functions_.C_Login(handle_, userType, bytes, pin.size()));
}

void Session::logout()
{
    check("C_Logout", functions_.C_Logout(handle_));
}

std::vector<CK_OBJECT_HANDLE> Session::findObjects(AttributeTemplate& search)
{
    check("C_FindObjectsInit", functions_.C_FindObjectsInit(handle_, search.data(), search.size()));
    std::vector<CK_OBJECT_HANDLE> found(maxFoundObjects);
    CK_ULONG count = 0;
    const CK_RV rv = functions_.C_FindObjects(handle_, found.data(), found.size(), &count);
    // Runs before either result is checked: throwing first would leave the search active, and the
    // next C_FindObjectsInit on this session would be refused. When both calls fail, the error of
    // C_FindObjects is the one reported.
    const CK_RV finalRv = functions_.C_FindObjectsFinal(handle_);
    check("C_FindObjects", rv);
    check("C_FindObjectsFinal", finalRv);
    found.resize(std::min<CK_ULONG>(count, maxFoundObjects));
    return found;
}

SecureBytes Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE query{type, nullptr, 0};
    check("C_GetAttributeValue", functions_.C_GetAttributeValue(handle_, object, &query, 1));
    // The marker is the largest CK_ULONG; taken as a length it would ask for an impossible
    // allocation.
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        throw Error("C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID);
    // At least one byte, so that pValue is never null even for an empty
    // value (see AttributeTemplate::add); taken before the value has bytes.
    SecureBytes value;
    value.reserve(std::max<CK_ULONG>(query.ulValueLen, 1));
    value.resize(query.ulValueLen);
    query.pValue = value.data();
    check("C_GetAttributeValue", functions_.C_GetAttributeValue(handle_, object, &query, 1));
    // The second call may report a shorter value than the first; the minimum lets the buffer
    // shrink but never grow.
    value.resize(std::min<CK_ULONG>(query.ulValueLen, value.size()));
    return value;
}

void Session::setAttributes(CK_OBJECT_HANDLE object, AttributeTemplate& attributes)
{
    check("C_SetAttributeValue", functions_.C_SetAttributeValue(handle_, object, attributes.data(), attributes.size()));
}

CK_OBJECT_HANDLE Session::createObject(AttributeTemplate& attributes)
{
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    check("C_CreateObject", functions_.C_CreateObject(handle_, attributes.data(), attributes.size(), &object));
    return object;
}

void Session::destroyObject(CK_OBJECT_HANDLE object)
{
    check("C_DestroyObject", functions_.C_DestroyObject(handle_, object));
}

Session::KeyPair Session::generateKeyPair(const CK_MECHANISM& mechanism, AttributeTemplate& publicKey,
                                          AttributeTemplate& privateKey)
{
    // The C function takes a non-const pointer. The copy is shallow: pParameter still points at
    // the caller's parameter.
    CK_MECHANISM copy = mechanism;
    KeyPair pair;
    check("C_GenerateKeyPair",
          functions_.C_GenerateKeyPair(handle_, &copy, publicKey.data(), publicKey.size(), privateKey.data(),
                                       privateKey.size(), &pair.publicKey, &pair.privateKey));
    return pair;
}

std::vector<unsigned char> Session::sign(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE privateKey,
                                         const std::vector<unsigned char>& data)
{
    CK_MECHANISM copy = mechanism;
    check("C_SignInit", functions_.C_SignInit(handle_, &copy, privateKey));
    auto* input = const_cast<unsigned char*>(data.data());
    CK_ULONG length = 0;
    // A failed C_Sign ends the operation, so no C_SignFinal or cancel is needed.
    check("C_Sign", functions_.C_Sign(handle_, input, data.size(), nullptr, &length));
    std::vector<unsigned char> signature(length);
    check("C_Sign", functions_.C_Sign(handle_, input, data.size(), signature.data(), &length));
    // Drops the unused tail when the length given first was larger than the signature.
    signature.resize(length);
    return signature;
}

}  // namespace Pkcs11
