#pragma once

#include <string>

namespace diagnostics {

// Where an upload finds its program and credentials. The installed daemon
// uses installed(); only the test build of the daemon takes the values
// from its environment (fromTestEnvironment), so that nothing outside
// can point the installed daemon at another program or token.
struct UploadEnvironment {
    std::string uploaderPath;   // the uploader program
    std::string userFile;       // first line: the OCPP user
    std::string pkcs11Module;   // PKCS#11 module of the token with "ocpp"/"password"
    unsigned long slotId = 0;   // the token's slot
    std::string pinFile;        // first line: the token's user PIN

    // /usr/libexec/diagnostics-uploader, /var/lib/parameter/vendorSerialNumber,
    // /usr/lib/libckteec.so.0, slot 0, /etc/zelk3-token-pin.
    static UploadEnvironment installed();

    // installed(), with each value replaced by the environment variable
    // SONDHELM_UPLOADER, SONDHELM_USER_FILE, SONDHELM_PKCS11_MODULE,
    // SONDHELM_PKCS11_SLOT or SONDHELM_PIN_FILE when it is set. Test builds
    // only.
    static UploadEnvironment fromTestEnvironment();
};

}  // namespace diagnostics
