#pragma once

// The PKCS#11 return value an action ends with, for tests that expect a
// token error.

#include "Pkcs11/Error.hpp"

#include <functional>

namespace securestore_test {

// CKR_OK when `action` returns, else the return value of the Pkcs11::Error
// it throws; any other exception passes on.
inline CK_RV returnValueOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Pkcs11::Error& error) {
        return error.returnValue();
    }
    return CKR_OK;
}

}  // namespace securestore_test
