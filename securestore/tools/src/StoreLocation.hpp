#pragma once

// Where the tools find the token.

#include <string>

namespace vaulttools {

struct StoreLocation {
    std::string modulePath;
    std::string tokenLabel;
    std::string pinFile;
};

// The device's module, token label and PIN file. Only the test builds of
// the tools (never installed) take them from VAULT_TEST_MODULE,
// VAULT_TEST_TOKEN_LABEL and VAULT_TEST_PIN_FILE when those are set.
StoreLocation storeLocation();

}  // namespace vaulttools
