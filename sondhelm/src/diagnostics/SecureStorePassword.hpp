#pragma once

#include "sondhelm/src/diagnostics/OcppCredentials.hpp"
#include "sondhelm/src/diagnostics/UploadEnvironment.hpp"

namespace diagnostics {

// The OCPP password from the token object "ocpp"/"password": opens the
// secure store read-only on the environment's slot of its module (no
// token-label search), logs in with the PIN of its PIN file, reads the
// object and closes the store again, for every upload.
class SecureStorePassword : public OcppPasswordSource {
public:
    explicit SecureStorePassword(UploadEnvironment environment);

    // Empty text when the token has no such object (nothing logged) or
    // when the store fails ("Exception occured while retrieving the ocpp
    // password: %s", priority 7).
    std::string getOcppPassword() override;

private:
    const UploadEnvironment environment_;
};

}  // namespace diagnostics
