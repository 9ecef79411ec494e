#pragma once

// A SoftHSM token for sealsmith's tests and the means to run sealsmith on it
// and to look at what it left: a runtime directory, the four variables, a
// journal capture, a clock and host name set by the test.

#include "Pkcs11Context.hpp"
#include "Platform.hpp"
#include "TokenObjects.hpp"

#include <JournalCapture.hpp>
#include <SoftHsmToken.hpp>
#include <TempDirectory.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sealsmith_test {

// The label of the test's token.
inline constexpr const char* tokenLabel = "sealsmith";

// 2026-12-12 21:00:00 UTC, the test clock's default.
inline const std::chrono::system_clock::time_point testEpoch{std::chrono::seconds(1797109200)};

// What a certificate object in the token holds.
struct StoredCertificate {
    std::string value;  // CKA_VALUE, DER
    std::string subject;
    std::string subjectHash;
    std::string issuerHash;
};

class SealsmithToken {
public:
    SealsmithToken();

    // The four variables as sealsmith reads them.
    std::map<std::string, std::string> variables;
    // The clock and host name the in-process run sees.
    std::chrono::system_clock::time_point now = testEpoch;
    std::string hostName = "wallbox-7";

    // Runs sealsmith in-process with `arguments`; the journal capture holds
    // only this run's entries afterwards, `errors` its error text.
    int run(const std::vector<std::string>& arguments = {});
    std::string errors;
    std::vector<std::string> messages() const { return journal_.messages(); }
    std::vector<testtools::JournalEntry> entries() const { return journal_.entries(); }

    // The runtime directory and its two files.
    const testtools::TempDirectory& runtime() const { return runtime_; }
    std::string certificateFile() const { return runtime_.read("nginx-ssl.cert"); }
    std::string keyFile() const { return runtime_.read("nginx-ssl.key"); }

    // Objects in the token, read through a context of their own.
    std::vector<StoredCertificate> certificates(const std::string& label) const;
    bool hasEcKeypair(const std::string& label) const;
    std::string publicKeyPoint(const std::string& label) const;  // CKA_EC_POINT
    // Runs `inspect` on an open context of the test token.
    template <typename Inspect>
    auto inspect(Inspect&& inspect) const
    {
        sealsmith::Pkcs11Context context(hsm_.modulePath(), tokenLabel, pin());
        return inspect(context);
    }

    // Plants an object, replacing what the label held: a certificate
    // without the hash attributes, an RSA key pair.
    void plantCertificateWithoutHashes(const std::string& label, const std::string& der) const;
    void plantRsaKeypair(const std::string& label) const;

    // pkcs11-tool on the token, logged in.
    std::string pkcs11Tool(const std::vector<std::string>& arguments) const { return hsm_.pkcs11Tool(arguments); }
    const securestore_test::SoftHsmToken& hsm() const { return hsm_; }

private:
    static Pkcs11::SecureString pin();

    securestore_test::SoftHsmToken hsm_;
    testtools::TempDirectory runtime_;
    testtools::JournalCapture journal_;
};

}  // namespace sealsmith_test
