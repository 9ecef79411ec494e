#pragma once

#include "Pkcs11/Pkcs11.hpp"

#include <string>

namespace Pkcs11 {

// The standard name of a PKCS#11 return value as version 2.40 spells it
// ("CKR_OK", "CKR_PIN_INCORRECT", ..., "CKR_FUNCTION_REJECTED",
// "CKR_VENDOR_DEFINED"); any other value gives its number in decimal
// ("4660" for 0x1234), never an empty text. Any thread.
std::string returnValueName(CK_RV returnValue);

}  // namespace Pkcs11
