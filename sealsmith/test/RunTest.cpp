// A whole run of sealsmith in-process on a SoftHSM token, with the test's
// clock and host name.

#include "SealsmithToken.hpp"

#include "Pkcs11/Error.hpp"

#include <botan/data_src.h>
#include <botan/pk_keys.h>
#include <botan/pkix_types.h>
#include <botan/x509cert.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <dlfcn.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <sys/stat.h>

namespace sealsmith_test {
namespace {

using Messages = std::vector<std::string>;
using std::chrono::hours;

constexpr auto day = hours(24);

// Messages are compared as a whole list, so an additional, lacking or reordered one fails the
// test.
const Messages firstRun{
    "No CA keypair found; generating new one", "New CA keypair generated",
    "No CA certificate found; generating new one", "New CA certificate generated",
    "No server keypair found; generating new one", "New server keypair generated",
    "No server certificate found; generating new one", "New server certificate generated",
    "Exported certificate to file", "Exported private key to file"};

// The two exports are logged here too, since a normal run writes the files even when nothing in
// the token changed.
const Messages unchangedRun{"ECDSA CA keypair found", "Matching CA certificate found", "Server keypair found",
                            "Matching server certificate found", "Using already existing server certificate",
                            "Exported certificate to file", "Exported private key to file"};

Botan::X509_Certificate decodePem(const std::string& pem)
{
    Botan::DataSource_Memory source(pem);
    return Botan::X509_Certificate(source);
}

Botan::X509_Certificate decodeDer(const std::string& der)
{
    return Botan::X509_Certificate(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

// Returns 0xFFFF for a file that can't be examined; this has bits outside the mask and so never
// passes for 0600.
unsigned mode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// Each test gets a new fixture and with it its own token, variables and clock. The three strings
// are filled by runOnce and serve as the state that later runs are compared with; a test that
// doesn't call it must not use them.
class SealsmithRun : public ::testing::Test {
protected:
    // A first run on the empty token, as every later case starts from it.
    void runOnce()
    {
        ASSERT_EQ(0, token.run()) << token.errors;
        firstCertificate = token.certificateFile();
        firstKey = token.keyFile();
        // The encoded certificate as stored in the token; a later comparison of these bytes tells
        // whether the CA certificate was replaced.
        firstCaCertificate = token.certificates("nginx-ca").at(0).value;
    }

    SealsmithToken token;
    std::string firstCertificate;
    std::string firstKey;
    std::string firstCaCertificate;
};

TEST_F(SealsmithRun, EmptyTokenGetsCaAndServerKeysAndCertificatesInOrder)
{
    ASSERT_EQ(0, token.run()) << token.errors;

    EXPECT_EQ(firstRun, token.messages());
    EXPECT_EQ("", token.errors);
    for (const auto& entry : token.entries()) {
        SCOPED_TRACE(entry.message);
        // Entries of a successful run carry priority 6; the failing runs further down end with an
        // entry of priority 3.
        EXPECT_EQ(6, entry.priority);
        // The two messages about a generated key pair are logged by the function that made it, the
        // rest by main.
        const std::string expectedFunction = entry.message == "New CA keypair generated"       ? "createCaKeypair"
                                             : entry.message == "New server keypair generated" ? "createServerKeypair"
                                                                                                : "main";
        EXPECT_EQ(expectedFunction, entry.function);
    }
    EXPECT_TRUE(token.hasEcKeypair("nginx-ca"));
    EXPECT_TRUE(token.hasEcKeypair("nginx-ssl"));
    const auto ca = token.certificates("nginx-ca");
    const auto server = token.certificates("nginx-ssl");
    ASSERT_EQ(1u, ca.size());
    ASSERT_EQ(1u, server.size());
    // The token holds DER and the file PEM, so both are decoded before they are compared.
    EXPECT_EQ(decodeDer(server[0].value), decodePem(token.certificateFile()));
    EXPECT_EQ(0600u, mode(token.runtime().path("nginx-ssl.cert")));
    EXPECT_EQ(0600u, mode(token.runtime().path("nginx-ssl.key")));
}

TEST_F(SealsmithRun, CertificateObjectsCarryTheFingerprintTextsOfTheirKeys)
{
    ASSERT_EQ(0, token.run()) << token.errors;

    const StoredCertificate ca = token.certificates("nginx-ca").at(0);
    const StoredCertificate server = token.certificates("nginx-ssl").at(0);
    for (const std::string& hash : {ca.subjectHash, ca.issuerHash, server.subjectHash, server.issuerHash}) {
        // A SHA-256 fingerprint has 32 bytes: 64 hex digits and 31 colons between the bytes make
        // 95 characters.
        EXPECT_EQ(95u, hash.size());
        EXPECT_EQ(31, std::count(hash.begin(), hash.end(), ':'));
    }
    // The CA signs itself, so both of its hashes describe one key. The server's issuer hash must
    // be that same text, which is what ties a server certificate to its CA.
    EXPECT_EQ(ca.subjectHash, ca.issuerHash);
    EXPECT_EQ(ca.subjectHash, server.issuerHash);
    EXPECT_NE(server.subjectHash, server.issuerHash);
    const Botan::X509_Certificate caCertificate = decodeDer(ca.value);
    const Botan::X509_Certificate serverCertificate = decodeDer(server.value);
    // The stored subject has to be the encoded name exactly as it stands in the certificate, byte
    // for byte.
    EXPECT_EQ(caCertificate.raw_subject_dn(), std::vector<uint8_t>(ca.subject.begin(), ca.subject.end()));
    EXPECT_EQ(serverCertificate.raw_subject_dn(),
              std::vector<uint8_t>(server.subject.begin(), server.subject.end()));
    // Computed anew from the key inside the certificate, so a stored hash of some other key, or
    // one spelled differently, fails.
    EXPECT_EQ(caCertificate.load_subject_public_key()->fingerprint_public("SHA-256"), ca.subjectHash);
    EXPECT_EQ(serverCertificate.load_subject_public_key()->fingerprint_public("SHA-256"), server.subjectHash);
}

TEST_F(SealsmithRun, CertificatesNameTheHostAndLastAsIntended)
{
    // Without a host name the fixed parts of the names remain, " CA" and ".local", and the run
    // still has to succeed.
    token.hostName = "";
    ASSERT_EQ(0, token.run()) << token.errors;

    const Botan::X509_Certificate ca = decodeDer(token.certificates("nginx-ca").at(0).value);
    const Botan::X509_Certificate server = decodePem(token.certificateFile());
    EXPECT_EQ(std::vector<std::string>{" CA"}, ca.subject_info("X520.CommonName"));
    EXPECT_EQ(std::vector<std::string>{".local"}, server.subject_alt_name().get_attribute("DNS"));
    EXPECT_EQ(std::vector<std::string>{"172.20.0.1"}, server.subject_alt_name().get_attribute("IP"));
    EXPECT_TRUE(ca.is_CA_cert());
    EXPECT_FALSE(server.is_CA_cert());
    EXPECT_TRUE(ca.subject_dn() == server.issuer_dn());
    // Equal names would not prove much, since two CAs can share one; the signature shows that this
    // CA's key signed the server certificate.
    EXPECT_TRUE(server.check_signature(*ca.load_subject_public_key()));
    EXPECT_EQ("2037/12/01 00:00:00 UTC", ca.not_after().readable_string());
    EXPECT_EQ(365u * 86400u, server.not_after().time_since_epoch() - server.not_before().time_since_epoch());
}

TEST_F(SealsmithRun, SecondRunChangesNothingAndRewritesTheSameFiles)
{
    runOnce();
    // Taken before the second run, so an object added or removed by it shows up as a difference
    // between the two listings.
    const std::string listing = token.pkcs11Tool({"--list-objects"});

    ASSERT_EQ(0, token.run()) << token.errors;

    EXPECT_EQ(unchangedRun, token.messages());
    EXPECT_EQ(listing, token.pkcs11Tool({"--list-objects"}));
    EXPECT_EQ(firstCertificate, token.certificateFile());
    EXPECT_EQ(firstKey, token.keyFile());
}

TEST_F(SealsmithRun, LeftOverWidelyReadableFilesEndOwnerOnly)
{
    // Both files exist with mode 0644 before the first run, so the modes checked below can't come
    // from creating them under new names alone.
    token.runtime().write("nginx-ssl.cert", "old");
    token.runtime().write("nginx-ssl.key", "old");
    std::filesystem::permissions(token.runtime().path("nginx-ssl.cert"), std::filesystem::perms(0644));
    std::filesystem::permissions(token.runtime().path("nginx-ssl.key"), std::filesystem::perms(0644));

    ASSERT_EQ(0, token.run()) << token.errors;

    EXPECT_EQ(0600u, mode(token.runtime().path("nginx-ssl.cert")));
    EXPECT_EQ(0600u, mode(token.runtime().path("nginx-ssl.key")));
    // Just the pair is left, with no temporary or backup file beside it.
    EXPECT_EQ(2u, token.runtime().entries());
}

// What a later run does with the state of the first run after a change.
struct LaterRunCase {
    const char* what;
    std::chrono::system_clock::duration later;  // clock of the later run, from the first run
    std::vector<std::string> arguments;
    Messages messages;
    // Each flag is compared in both directions: true demands that the value saved by runOnce is
    // still there, false demands that it has changed.
    bool caKept;
    bool keyKept;
    bool certificateKept;
};

// GoogleTest finds this function through the argument's namespace and uses it to print a case;
// without it the struct would be shown as raw bytes.
void PrintTo(const LaterRunCase& c, std::ostream* out)
{
    *out << c.what;
}

// Adds the case parameter to the fixture, so each case starts with its own empty token.
class SealsmithLaterRun : public SealsmithRun, public ::testing::WithParamInterface<LaterRunCase> {};

TEST_P(SealsmithLaterRun, RenewsWhatIsDueAndKeepsTheRest)
{
    const LaterRunCase& c = GetParam();
    runOnce();
    // Moved after the first run, so the objects keep their original dates and just the later run
    // sees another time.
    token.now = testEpoch + c.later;

    ASSERT_EQ(0, token.run(c.arguments)) << token.errors;

    EXPECT_EQ(c.messages, token.messages());
    EXPECT_EQ(c.caKept, firstCaCertificate == token.certificates("nginx-ca").at(0).value);
    EXPECT_EQ(c.keyKept, firstKey == token.keyFile());
    EXPECT_EQ(c.certificateKept, firstCertificate == token.certificateFile());
    // A renewal has to replace the old object; a second certificate under the label would make it
    // a matter of listing order which one is found.
    EXPECT_EQ(1u, token.certificates("nginx-ca").size());
    EXPECT_EQ(1u, token.certificates("nginx-ssl").size());
}

// Pattern for the two renewals that keep the server key; the fifth entry is filled in by
// withVerdict.
const Messages renewedCertificate{"ECDSA CA keypair found", "Matching CA certificate found", "Server keypair found",
                                  "Matching server certificate found", "<verdict>", "New server certificate generated",
                                  "Exported certificate to file", "Exported private key to file"};

// Works on its own copy, so the shared pattern stays usable for the next case. The replacement
// swaps a whole message equal to the marker, not text inside one.
Messages withVerdict(Messages messages, const std::string& verdict)
{
    std::replace(messages.begin(), messages.end(), std::string("<verdict>"), verdict);
    return messages;
}

// The server certificate lasts 365 days. After 350 days 15 are left and it is kept, after 352 days
// 13 are left and it is renewed, and at 366 days it has expired. These two renewals keep the key,
// whereas a certificate from the future also costs the server its key pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealsmithLaterRun,
    ::testing::Values(
        LaterRunCase{"15 days before the end", 350 * day, {}, unchangedRun, true, true, true},
        LaterRunCase{"13 days before the end",
                     352 * day,
                     {},
                     withVerdict(renewedCertificate, "Server certificate will expire soon; generating new one"),
                     true, true, false},
        LaterRunCase{"after the end",
                     366 * day,
                     {},
                     withVerdict(renewedCertificate, "Server certificate is expired; generating new one"),
                     true, true, false},
        LaterRunCase{"a day before the start",
                     -day,
                     {},
                     {"ECDSA CA keypair found", "Matching CA certificate found", "Server keypair found",
                      "Matching server certificate found",
                      "Server certificate is for a future date; generating new one", "New server keypair generated",
                      "New server certificate generated", "Exported certificate to file",
                      "Exported private key to file"},
                     true, false, false},
        LaterRunCase{"two arguments make a normal run",
                     hours(1),
                     {"--clean-all", "--clean-ca"},
                     unchangedRun, true, true, true},
        LaterRunCase{"regenerated server",
                     hours(1),
                     {"--regen-server"},
                     {"ECDSA CA keypair found", "Matching CA certificate found",
                      "No server keypair found; generating new one", "New server keypair generated",
                      "No server certificate found; generating new one", "New server certificate generated",
                      "Exported certificate to file", "Exported private key to file"},
                     true, false, false}),
    [](const ::testing::TestParamInfo<LaterRunCase>& param) {
        // GoogleTest accepts letters, digits and underscores in such names, so "15 days before the
        // end" becomes "15_days_before_the_end". Two cases whose texts differ just in punctuation
        // would collide.
        std::string name;
        // The cast in the loop matters because isalnum is defined for unsigned char values and
        // EOF, not for a negative char.
        for (const char* c = param.param.what; *c != '\0'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// A clean option, then a normal run.
struct CleanCase {
    const char* option;
    // Stands for the CA's key pair and certificate together. The server's two have separate flags
    // because --clean-cert removes the certificate and leaves the key.
    bool caLeft;
    bool serverKeyLeft;
    bool serverCertificateLeft;
    Messages nextRun;
    bool keyKeptByNextRun;
};

TEST_F(SealsmithRun, CleanOptionsRemoveTheirObjectsSilentlyAndTheNextRunRestores)
{
    // After --clean-ca the server's objects are still in the token, yet the next run logs the same
    // as on an empty one and ends with another server key: a new CA takes the old server objects
    // with it.
    const CleanCase cases[] = {
        {"--clean-cert", true, true, false,
         {"ECDSA CA keypair found", "Matching CA certificate found", "Server keypair found",
          "No server certificate found; generating new one", "New server certificate generated",
          "Exported certificate to file", "Exported private key to file"},
         true},
        {"--clean-ca", false, true, true, firstRun, false},
        {"--clean-all", false, false, false, firstRun, false},
    };
    for (const CleanCase& c : cases) {
        SCOPED_TRACE(c.option);
        runOnce();
        // A foreign file beside the exported pair; the count taken next must be the same after the
        // clean run, which neither adds nor removes files.
        token.runtime().write("marker", "x");
        const auto entriesBefore = token.runtime().entries();

        EXPECT_EQ(0, token.run({c.option})) << token.errors;

        EXPECT_TRUE(token.messages().empty());
        EXPECT_EQ(entriesBefore, token.runtime().entries());
        // The exported key file survives even when its key has just been removed from the token.
        EXPECT_EQ(firstKey, token.keyFile());
        EXPECT_EQ(c.caLeft, token.hasEcKeypair("nginx-ca"));
        EXPECT_EQ(c.caLeft, !token.certificates("nginx-ca").empty());
        EXPECT_EQ(c.serverKeyLeft, token.hasEcKeypair("nginx-ssl"));
        EXPECT_EQ(c.serverCertificateLeft, !token.certificates("nginx-ssl").empty());

        ASSERT_EQ(0, token.run()) << token.errors;
        EXPECT_EQ(c.nextRun, token.messages());
        EXPECT_EQ(c.keyKeptByNextRun, firstKey == token.keyFile());
        // Empties the token, so that the next case again begins with a first run that creates
        // everything.
        token.run({"--clean-all"});
    }
}

TEST_F(SealsmithRun, DeprecatedRsaCaIsReplacedWithAnEcdsaCaAndNewServerObjects)
{
    runOnce();
    // Takes away the EC pair first, leaving the RSA pair planted next as the sole CA key. The
    // server's objects are still complete at this point and must be replaced all the same.
    token.run({"--clean-ca"});
    token.plantRsaKeypair("nginx-ca");

    ASSERT_EQ(0, token.run()) << token.errors;

    const Messages expected{"Deprecated RSA CA keypair found; generating new ECDSA keypair", "New CA keypair generated",
                            "No CA certificate found; generating new one", "New CA certificate generated",
                            "No server keypair found; generating new one", "New server keypair generated",
                            "No server certificate found; generating new one", "New server certificate generated",
                            "Exported certificate to file", "Exported private key to file"};
    EXPECT_EQ(expected, token.messages());
    // The RSA pair has to be gone from the token, not merely passed over.
    EXPECT_EQ(std::string::npos, token.pkcs11Tool({"--list-objects"}).find("RSA"));
    EXPECT_NE(firstKey, token.keyFile());
}

TEST_F(SealsmithRun, ServerCertificateWithoutHashesIsOldAndReplacedWithTheSameKey)
{
    runOnce();
    // The planted object holds the very certificate of the first run, so nothing but the lack of
    // hashes can make it count as old.
    token.plantCertificateWithoutHashes("nginx-ssl", token.certificates("nginx-ssl").at(0).value);

    ASSERT_EQ(0, token.run()) << token.errors;

    const Messages expected{"ECDSA CA keypair found", "Matching CA certificate found", "Server keypair found",
                            "Old server certificate found; generating new one", "New server certificate generated",
                            "Exported certificate to file", "Exported private key to file"};
    EXPECT_EQ(expected, token.messages());
    EXPECT_EQ(firstKey, token.keyFile());
    const auto server = token.certificates("nginx-ssl");
    ASSERT_EQ(1u, server.size());
    // The replacement carries the hashes, so a further run would not take it for an old one again.
    EXPECT_EQ(95u, server[0].subjectHash.size());
}

TEST_F(SealsmithRun, CaCertificateWithoutHashesIsOldAndRenewsTheServerObjects)
{
    runOnce();
    // Unlike an old server certificate, which is replaced under its existing key, an old CA
    // certificate also brings a new server key pair. The CA's own key pair stays, as the first
    // expected message shows.
    token.plantCertificateWithoutHashes("nginx-ca", firstCaCertificate);

    ASSERT_EQ(0, token.run()) << token.errors;

    const Messages expected{"ECDSA CA keypair found", "Old CA certificate found; generating new one",
                            "New CA certificate generated", "No server keypair found; generating new one",
                            "New server keypair generated", "No server certificate found; generating new one",
                            "New server certificate generated", "Exported certificate to file",
                            "Exported private key to file"};
    EXPECT_EQ(expected, token.messages());
    EXPECT_EQ(95u, token.certificates("nginx-ca").at(0).issuerHash.size());
}

TEST_F(SealsmithRun, CertificateOfOtherKeysIsReplacedTogetherWithTheServerKey)
{
    runOnce();
    // Another server key pair under the old certificate.
    token.inspect([](sealsmith::Pkcs11Context& context) {
        // The two halves are destroyed by handle, so the certificate with the same label stays
        // behind and now belongs to a key that no longer exists.
        const auto pair = sealsmith::loadEcKeypair(context, "nginx-ssl");
        context.session().destroyObject(pair->privateKey);
        context.session().destroyObject(pair->publicKey);
        return sealsmith::generateEcKeypair(context, "nginx-ssl", false, "secp256r1").has_value();
    });
    // Remembered because the first run's key is already gone; comparing with that one would not
    // show whether the planted pair was replaced.
    const std::string plantedKey = token.publicKeyPoint("nginx-ssl");

    ASSERT_EQ(0, token.run()) << token.errors;

    const Messages expected{"ECDSA CA keypair found", "Matching CA certificate found", "Server keypair found",
                            "No matching server certificate found; generating new one", "New server keypair generated",
                            "New server certificate generated", "Exported certificate to file",
                            "Exported private key to file"};
    EXPECT_EQ(expected, token.messages());
    EXPECT_NE(plantedKey, token.publicKeyPoint("nginx-ssl"));
    EXPECT_EQ(1u, token.certificates("nginx-ssl").size());
}

struct VariableCase {
    const char* what;
    // An absent value removes the variable, an empty string keeps it but without content; both
    // have to lead to the same error text.
    std::map<std::string, std::optional<std::string>> changes;  // none: unset
    std::string error;
};

TEST_F(SealsmithRun, EachMissingVariableStopsTheRunWithItsTextBeforeTheToken)
{
    // In the last case the token and the PIN are both lacking and the token is the one reported,
    // which fixes the order of the checks.
    const VariableCase cases[] = {
        {"module unset", {{"PKCS11_MODULE", std::nullopt}}, "Environment variable PKCS11_MODULE empty!\n"},
        {"module empty", {{"PKCS11_MODULE", ""}}, "Environment variable PKCS11_MODULE empty!\n"},
        {"token unset", {{"PKCS11_TOKEN", std::nullopt}}, "Environment variable PKCS11_TOKEN empty!\n"},
        {"token empty", {{"PKCS11_TOKEN", ""}}, "Environment variable PKCS11_TOKEN empty!\n"},
        {"PIN unset", {{"PKCS11_PIN", std::nullopt}}, "Environment variable PKCS11_PIN empty!\n"},
        {"PIN empty", {{"PKCS11_PIN", ""}}, "Environment variable PKCS11_PIN empty!\n"},
        {"directory unset", {{"RUNTIME_DIRECTORY", std::nullopt}}, "Environment variable RUNTIME_DIRECTORY empty!\n"},
        {"directory empty", {{"RUNTIME_DIRECTORY", ""}}, "Environment variable RUNTIME_DIRECTORY empty!\n"},
        {"the first of two", {{"PKCS11_PIN", ""}, {"PKCS11_TOKEN", std::nullopt}},
         "Environment variable PKCS11_TOKEN empty!\n"},
    };
    const auto variables = token.variables;
    for (const VariableCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from the complete set, so the changes of the case before don't add up.
        token.variables = variables;
        for (const auto& [name, value] : c.changes) {
            if (value)
                token.variables[name] = *value;
            else
                token.variables.erase(name);
        }

        // The clean option doesn't get round the check: the status is 1 although the option itself
        // needs no runtime directory to do its work on the token.
        EXPECT_EQ(1, token.run({"--clean-all"}));

        // Compared as a whole, so nothing else may be written to the error stream.
        EXPECT_EQ(c.error, token.errors);
        EXPECT_TRUE(token.messages().empty());
        EXPECT_EQ(0u, token.runtime().entries());
    }
}

TEST_F(SealsmithRun, TokenThatCannotBeOpenedStopsTheRunBeforeAnyOption)
{
    runOnce();
    const struct {
        const char* variable;
        std::string value;
        std::string error;
    } cases[] = {
        {"PKCS11_TOKEN", "no-such-token", "CKR_TOKEN_NOT_PRESENT"},
        // The label is compared exactly: a trailing blank is part of it.
        {"PKCS11_TOKEN", std::string(tokenLabel) + " ", "CKR_TOKEN_NOT_PRESENT"},
        {"PKCS11_PIN", "wrong-pin-1234", "CKR_PIN_INCORRECT"},
    };
    const auto variables = token.variables;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        token.variables = variables;
        token.variables[c.variable] = c.value;

        EXPECT_EQ(1, token.run({"--clean-all"}));

        EXPECT_NE(std::string::npos, token.errors.find(c.error)) << token.errors;
        // The rejected PIN must not be repeated in the error text.
        EXPECT_EQ(std::string::npos, token.errors.find("wrong-pin-1234")) << token.errors;
        EXPECT_TRUE(token.messages().empty());
        // The right values are back before the token is examined; finding the CA pair then shows
        // that --clean-all was not carried out.
        token.variables = variables;
        EXPECT_TRUE(token.hasEcKeypair("nginx-ca"));
    }
}

TEST_F(SealsmithRun, NoCaCertificateIsMadeFromDecember2037On)
{
    runOnce();
    token.run({"--clean-ca"});
    // This is 2037-12-01 00:00:00 UTC, the end of the CA's validity and the first second at which
    // no CA certificate can be made.
    token.now = std::chrono::system_clock::time_point(std::chrono::seconds(2143238400));

    EXPECT_EQ(1, token.run());

    // The key pair is generated before the certificate fails, so the run stops halfway, but ahead
    // of the export; the files of the first run therefore stay as they were.
    const Messages expected{"No CA keypair found; generating new one", "New CA keypair generated",
                            "No CA certificate found; generating new one", "Creation of CA certificate failed"};
    EXPECT_EQ(expected, token.messages());
    EXPECT_EQ(3, token.entries().back().priority);
    EXPECT_TRUE(token.certificates("nginx-ca").empty());
    EXPECT_EQ(firstCertificate, token.certificateFile());
    EXPECT_EQ(firstKey, token.keyFile());
}

// Keeps SoftHSM loaded in the test's process, where sealsmith's module
// loading finds the same instance, and makes its C_GenerateKeyPair refuse.
class RefusedKeyGeneration {
public:
    RefusedKeyGeneration() : library_(::dlopen(securestore_test::SoftHsmToken::modulePath().c_str(), RTLD_NOW))
    {
        using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
        // This is the standard entry point of a PKCS#11 module; it yields the table through which
        // the other functions are called.
        const auto get = reinterpret_cast<GetFunctionList>(::dlsym(library_, "C_GetFunctionList"));
        if (get == nullptr || get(&functions_) != CKR_OK)
            throw std::runtime_error("SoftHSM not loadable");
        // Kept before the entry is overwritten, since the destructor needs it to undo the change.
        original_ = functions_->C_GenerateKeyPair;
        // The table is the module's own, not a copy, so the change reaches every user of this
        // instance in the process until it is undone.
        functions_->C_GenerateKeyPair = &refuse;
    }
    ~RefusedKeyGeneration()
    {
        // Has to come before dlclose, after which the table may no longer be mapped.
        functions_->C_GenerateKeyPair = original_;
        ::dlclose(library_);
    }
    // A copy would restore the entry and close the library a second time.
    RefusedKeyGeneration(const RefusedKeyGeneration&) = delete;
    RefusedKeyGeneration& operator=(const RefusedKeyGeneration&) = delete;

private:
    // Must have exactly the signature of CK_C_GenerateKeyPair to fit the table; the arguments are
    // ignored and no handle is written.
    static CK_RV refuse(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                        CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
    {
        return CKR_DEVICE_ERROR;
    }

    void* library_;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
    CK_C_GenerateKeyPair original_ = nullptr;
};

TEST_F(SealsmithRun, RefusedKeyGenerationEndsTheRunAndKeepsThePreviousFiles)
{
    // One case fails at the CA's key and one at the server's, so both generating functions are
    // seen to report the refusal under their own name.
    const struct {
        const char* what;
        std::vector<std::string> before;  // clean option after the first run
        std::vector<std::string> arguments;
        Messages messages;
        const char* function;
    } cases[] = {
        {"empty token",
         {"--clean-all"},
         {},
         {"No CA keypair found; generating new one",
          "EC key pair \"nginx-ca\" not generated: C_GenerateKeyPair: CKR_DEVICE_ERROR", "Creation of CA keypair failed"},
         "createCaKeypair"},
        {"new server key pair",
         {},
         {"--regen-server"},
         {"ECDSA CA keypair found", "Matching CA certificate found", "No server keypair found; generating new one",
          "EC key pair \"nginx-ssl\" not generated: C_GenerateKeyPair: CKR_DEVICE_ERROR",
          "Creation of server keypair failed"},
         "createServerKeypair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runOnce();
        if (!c.before.empty())
            token.run(c.before);
        // Declared outside the block, so the status outlives the refusal, which ends before the
        // checks and the cleaning run use the token again.
        int status = 0;
        {
            RefusedKeyGeneration refused;
            status = token.run(c.arguments);
        }

        EXPECT_EQ(1, status);
        EXPECT_EQ(c.messages, token.messages());
        EXPECT_EQ(3, token.entries().back().priority);
        // The last entry comes from the function that failed to create the pair and not from main.
        EXPECT_EQ(c.function, token.entries().back().function);
        // The exported pair stays even where the token was emptied before the refused run, because
        // the run ends before it reaches the export.
        EXPECT_EQ(firstCertificate, token.certificateFile());
        EXPECT_EQ(firstKey, token.keyFile());
        token.run({"--clean-all"});
    }
}

TEST_F(SealsmithRun, LoneKeyHalvesLeftOverAreNeverPairedWithNewKeys)
{
    // Private halves without their public keys, as an interrupted run or a
    // hand-made object might leave them.
    token.inspect([](sealsmith::Pkcs11Context& context) {
        // Loading a key pair gives none when a half is missing, so these private keys look like
        // absent pairs while still occupying the labels.
        for (const char* label : {"nginx-ca", "nginx-ssl"}) {
            const auto pair = sealsmith::generateEcKeypair(context, label, false, "secp256r1");
            context.session().destroyObject(pair->publicKey);
        }
        return 0;
    });

    ASSERT_EQ(0, token.run()) << token.errors;

    // The log is that of an empty token; the leftover halves are cleared without a message.
    EXPECT_EQ(firstRun, token.messages());
    const Botan::X509_Certificate ca = decodeDer(token.certificates("nginx-ca").at(0).value);
    const Botan::X509_Certificate server = decodePem(token.certificateFile());
    // A leftover private key taken together with a new public key would produce signatures that
    // don't verify. The CA's signature on itself and on the server certificate would both reveal
    // it.
    EXPECT_TRUE(ca.check_signature(*ca.load_subject_public_key()));
    EXPECT_TRUE(server.check_signature(*ca.load_subject_public_key()));
    const std::string listing = token.pkcs11Tool({"--list-objects", "--type", "privkey"});
    size_t privateKeys = 0;
    // Counts the headings in the listing; the search goes on one character behind the last hit, so
    // each is counted once.
    for (auto at = listing.find("Private Key Object"); at != std::string::npos;
         at = listing.find("Private Key Object", at + 1))
        ++privateKeys;
    // One private key for each of the two labels; 4 would mean that the planted halves are still
    // there.
    EXPECT_EQ(2u, privateKeys) << listing;
}

TEST_F(SealsmithRun, OfTwoTokensWithTheLabelTheFirstListedIsUsed)
{
    // Gives the second token the same label before the run, so the label alone can't decide
    // between the two.
    token.hsm().addToken(tokenLabel);

    ASSERT_EQ(0, token.run()) << token.errors;

    Pkcs11::Module module(securestore_test::SoftHsmToken::modulePath());
    std::vector<size_t> objectsPerToken;
    for (const CK_SLOT_ID slot : module.slots(true)) {
        // Skips slots with another label; the same rule as in sealsmith is used, so both
        // candidates are counted in the order the module lists them.
        if (sealsmith::comparableTokenLabel(module.tokenInfo(slot)) != tokenLabel)
            continue;
        Pkcs11::Session session(module, slot, false);
        const std::string pin = securestore_test::SoftHsmToken::userPin;
        // Private objects are hidden from a session until the user logs in, so the count would
        // otherwise miss the private keys.
        session.login(CKU_USER, Pkcs11::SecureBytes(pin.begin(), pin.end()));
        Pkcs11::AttributeTemplate all;
        // With no label or class in the template, it matches every stored object, whatever its
        // kind.
        all.addBool(CKA_TOKEN, true);
        objectsPerToken.push_back(session.findObjects(all).size());
    }
    // Six objects are a private key, a public key and a certificate for each of the two labels;
    // the zero shows that the token listed second was left untouched.
    EXPECT_EQ((std::vector<size_t>{6, 0}), objectsPerToken);
}

}  // namespace
}  // namespace sealsmith_test
