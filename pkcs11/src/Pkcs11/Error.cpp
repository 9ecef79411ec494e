/*
 * Turns PKCS#11 return values into exceptions that keep the number for callers to test, with a
 * readable text such as "C_Login: CKR_PIN_INCORRECT".
 */
#include "Pkcs11/Error.hpp"

#include "Pkcs11/ReturnValue.hpp"

namespace Pkcs11 {

Error::Error(const std::string& function, CK_RV returnValue)
    : std::runtime_error(function + ": " + returnValueName(returnValue)), returnValue_(returnValue)
{
}

Error::Error(const std::string& function, CK_RV returnValue, const std::string& detail)
    : std::runtime_error(function + ": " + returnValueName(returnValue) + " (" + detail + ")"),
      returnValue_(returnValue)
{
}

// Every value except CKR_OK throws.
void check(const char* function, CK_RV rv)
{
    if (rv != CKR_OK)
        throw Error(function, rv);
}

}  // namespace Pkcs11
