#pragma once

// The four settings of a run, read from the environment once at start.

#include "Run.hpp"

#include "Pkcs11/SecureBuffer.hpp"

#include <stdexcept>
#include <string>

namespace sealsmith {

struct RunConfiguration {
    std::string modulePath;        // PKCS11_MODULE: the PKCS#11 module to load
    std::string tokenLabel;        // PKCS11_TOKEN: label of the token to use
    Pkcs11::SecureString pin;      // PKCS11_PIN: user PIN, wiped when released
    std::string runtimeDirectory;  // RUNTIME_DIRECTORY: receives the PEM files
};

// A required variable is unset or empty; what() is
// "Environment variable <NAME> empty!".
class ConfigurationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the variables in the order above and stops at the first empty one.
RunConfiguration readRunConfiguration(const Environment& environment);

}  // namespace sealsmith
