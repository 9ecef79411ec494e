#pragma once

// A SoftHSM token labelled "zelk3" (or another label) for one test.

#include "TempDirectory.hpp"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testtools {
struct CommandResult;
}

namespace securestore_test {

// Writes a SoftHSM configuration and token directory of its own in a
// temporary directory, sets SOFTHSM2_CONF in the test's environment (so the
// module loaded in-process uses it), initialises a token with
// `softhsm2-util --init-token --free` (SoftHSM moves it to a random slot id)
// and writes the user PIN to a PIN file followed by a line feed.
// Child processes get the configuration through environment().
class SoftHsmToken {
public:
    static constexpr const char* userPin = "4711-pin";
    static constexpr const char* soPin = "0815-so";

    explicit SoftHsmToken(const std::string& label = "zelk3");
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    // Initialises one more token in the same SoftHSM (also on a free slot).
    void addToken(const std::string& label) const;

    static std::string modulePath();
    const std::string& pinFile() const { return pinFile_; }
    const std::string& configFile() const { return configFile_; }
    std::string directory() const { return directory_.path(); }
    // Writes `content` as the PIN file (e.g. a PIN with "\r\n").
    void writePinFile(const std::string& content) const;

    // SOFTHSM2_CONF for child processes.
    std::map<std::string, std::string> environment() const;

    // Runs OpenSC's pkcs11-tool on the token (module, token label and user
    // login added); throws when it fails.
    std::string pkcs11Tool(const std::vector<std::string>& arguments) const;

    // Plants a data object with pkcs11-tool (private, as a device would).
    void writeDataObject(const std::string& application, const std::string& label, const std::string& value) const;

    // The data objects as pkcs11-tool lists them.
    struct DataObject {
        std::string label;
        std::string application;
        std::string flags;  // e.g. "modifiable private"
    };
    std::vector<DataObject> dataObjects() const;

    // The value of the one data object of that name, read by pkcs11-tool.
    std::string readDataObject(const std::string& application, const std::string& label) const;

private:
    testtools::TempDirectory directory_;
    std::string label_;
    std::string configFile_;
    std::string pinFile_;
    std::string previousConfig_;
    bool hadPreviousConfig_ = false;
};

}  // namespace securestore_test
