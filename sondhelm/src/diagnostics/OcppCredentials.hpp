#pragma once

#include <string>

namespace diagnostics {

// Where an upload gets the OCPP password from: the secure store in the
// daemon, a fake in tests. Called on the upload worker's thread, once per
// upload.
class OcppPasswordSource {
public:
    virtual ~OcppPasswordSource() = default;
    // The password, or empty text when there is none or it cannot be read
    // (the reason logged, never the password). Must not throw.
    virtual std::string getOcppPassword() = 0;
};

// The OCPP user: the first line of `userFile` up to its line feed,
// unchanged. A missing file is logged at priority 3 ("... is not existing,
// username not defined!") and gives empty text, as does a file that cannot
// be read.
std::string getOcppUser(const std::string& userFile);

}  // namespace diagnostics
