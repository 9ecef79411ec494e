#pragma once

// The one error type of the PKCS#11 layer for a call that a module refused.

#include "Pkcs11/Pkcs11.hpp"

#include <stdexcept>
#include <string>

namespace Pkcs11 {

// A PKCS#11 function returned something other than CKR_OK. Carries that
// return value; what() is "<function>: <return-value name>", e.g.
// "C_Login: CKR_PIN_INCORRECT". The layer also raises it with a return value
// of its own choosing where the standard has a fitting one (no token with
// the wanted label: CKR_TOKEN_NOT_PRESENT; no object of a name:
// CKR_OBJECT_HANDLE_INVALID).
class Error : public std::runtime_error {
public:
    Error(const std::string& function, CK_RV returnValue);
    Error(const std::string& function, CK_RV returnValue, const std::string& detail);

    CK_RV returnValue() const noexcept { return returnValue_; }

private:
    CK_RV returnValue_;
};

// A module that cannot be loaded (dlopen or C_GetFunctionList failed). Not a
// PKCS#11 return value: the module never ran.
class ModuleLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws Error(function, rv) unless rv is CKR_OK.
void check(const char* function, CK_RV rv);

}  // namespace Pkcs11
