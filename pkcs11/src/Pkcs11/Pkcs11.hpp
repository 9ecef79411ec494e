#pragma once

// The PKCS#11 C interface (version 2.40) with its standard names (CK_RV,
// CK_ATTRIBUTE::pValue, ...), from p11-kit's header.
#include <p11-kit/pkcs11.h>
