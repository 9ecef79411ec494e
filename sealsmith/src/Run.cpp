/*
 * Brings the CA and server keys and certificates on a token up to date and exports the server
 * pair, or destroys objects for a clean option. `run` reads the configuration; runOnToken opens
 * the token and calls the NormalRun steps in a fixed order, since each one uses fingerprints, PEM
 * texts or flags that earlier ones left in the members. Certificates are tied to keys by the
 * fingerprints stored with them. Creating a CA key pair or certificate destroys the server
 * objects, so the later steps build them anew. Failures travel as exceptions to `run`, which turns
 * them into status 1.
 */
#include "Run.hpp"

#include "Certificates.hpp"
#include "EcKeys.hpp"
#include "Fingerprint.hpp"
#include "Journal.hpp"
#include "KeyPairCreators.hpp"
#include "PemExport.hpp"
#include "Pkcs11Context.hpp"
#include "RunConfiguration.hpp"
#include "TokenObjects.hpp"

#include "Pkcs11/Error.hpp"

#include <chrono>
#include <optional>
#include <syslog.h>

namespace sealsmith {
namespace {

// A server certificate is renewed when it ends within this time.
constexpr std::chrono::seconds renewalMargin{14 * 24 * 3600};

// The run ends with this status; its reason is journalled already.
struct RunEnd {
    int status;
};

void info(const std::string& message)
{
    journal(LOG_INFO, "main", message);
}

// A fingerprint attribute of a certificate object, or none when the object
// lacks it: the module refuses it (CKR_ATTRIBUTE_TYPE_INVALID) or reads it as
// empty, as SoftHSM does for an attribute that was never set. Such a
// certificate is of the old kind. Other errors pass on.
std::optional<std::string> fingerprintAttribute(Pkcs11Context& context, CK_OBJECT_HANDLE certificate,
                                                CK_ATTRIBUTE_TYPE type)
{
    try {
        const Pkcs11::SecureBytes value = context.session().attribute(certificate, type);
        if (value.empty())
            return std::nullopt;
        return std::string(value.begin(), value.end());
    } catch (const Pkcs11::Error& error) {
        if (error.returnValue() == CKR_ATTRIBUTE_TYPE_INVALID)
            return std::nullopt;
        throw;
    }
}

// The steps of a normal run over one open token. Each ensure... step leaves
// its part of the token current; the values below carry what later steps
// need.
class NormalRun {
public:
    // Keeps references only, so the context and the platform must outlive this object.
    NormalRun(Pkcs11Context& context, const Platform& platform) : context_(context), platform_(platform) {}

    void ensureCaKeypair();
    void ensureCaCertificate();
    void ensureServerKeypair();
    void ensureServerCertificate();
    void exportServerPair(const std::string& runtimeDirectory);

private:
    // NewCertificate issues a certificate for the present key pair; NewKeypairAndCertificate also
    // replaces the key pair, unless this run has just made it.
    enum class Verdict { Keep, NewCertificate, NewKeypairAndCertificate };

    Verdict judgeServerCertificate(const TokenCertificate& certificate);
    void issueServerCertificate();
    void replaceServerKeypair();
    void newServerKeypair();

    Pkcs11Context& context_;
    const Platform& platform_;
    std::string caFingerprint_;
    std::string serverFingerprint_;
    // Set once this run has created a CA key pair or certificate; later steps then create their
    // part even where they find a match.
    bool caRenewed_ = false;
    bool serverKeyNew_ = false;
    SecretText serverKeyPem_;
    std::string certificatePem_;
};

// An EC pair is looked for first, so an RSA pair under the same label matters only when no
// complete EC pair exists. Sets caFingerprint_ on both paths, which the certificate steps compare
// against.
void NormalRun::ensureCaKeypair()
{
    if (const auto pair = loadEcKeypair(context_, caObjectLabel)) {
        caFingerprint_ = fingerprintText(ecPublicKey(context_, *pair));
        info("ECDSA CA keypair found");
        return;
    }
    if (loadRsaKeypair(context_, caObjectLabel)) {
        destroyObjects(context_, caObjectLabel);
        info("Deprecated RSA CA keypair found; generating new ECDSA keypair");
    } else {
        info("No CA keypair found; generating new one");
        // loadEcKeypair and loadRsaKeypair report a lone half as no pair, so a leftover half or a
        // certificate without its keys may still carry the label and is cleared before the new
        // pair takes it.
        destroyCertificates(context_, caObjectLabel);
        destroyKeys(context_, caObjectLabel);
    }
    // A new CA invalidates the server key pair and certificate.
    destroyObjects(context_, serverObjectLabel);
    // The server objects are already gone here, so if creation fails, no server pair of the
    // earlier CA stays on the token.
    caFingerprint_ = createCaKeypair(context_, caObjectLabel);
    caRenewed_ = true;
}

// The CA certificate is self-signed, so its issuer fingerprint must be that of the CA's own key.
// Must run after ensureCaKeypair, which supplies caFingerprint_.
void NormalRun::ensureCaCertificate()
{
    if (const auto certificate = findCertificate(context_, caObjectLabel)) {
        const std::optional<std::string> issuer =
            fingerprintAttribute(context_, certificate->handle, CKA_HASH_OF_ISSUER_PUBLIC_KEY);
        if (!issuer) {
            destroyCertificates(context_, caObjectLabel);
            info("Old CA certificate found; generating new one");
        } else if (*issuer != caFingerprint_) {
            destroyCertificates(context_, caObjectLabel);
            info("No matching CA certificate found; generating new one");
        } else {
            info("Matching CA certificate found");
            if (!caRenewed_)
                return;
        }
    } else {
        info("No CA certificate found; generating new one");
    }
    if (!createCaCertificate(context_, caObjectLabel, platform_)) {
        journal(LOG_ERR, "main", "Creation of CA certificate failed");
        throw RunEnd{1};
    }
    info("New CA certificate generated");
    // The server key pair goes along with its certificate, so ensureServerKeypair finds none and
    // makes a new one for the renewed CA.
    destroyObjects(context_, serverObjectLabel);
    caRenewed_ = true;
}

void NormalRun::ensureServerKeypair()
{
    if (const auto pair = loadEcKeypair(context_, serverObjectLabel)) {
        serverFingerprint_ = fingerprintText(ecPublicKey(context_, *pair));
        // The export writes the key file on every run that gets that far, so the PEM text is read
        // back from the token even when the pair is kept.
        serverKeyPem_ = privateKeyPem(exportEcPrivateKey(context_, *pair));
        info("Server keypair found");
        if (!caRenewed_)
            return;
    } else {
        info("No server keypair found; generating new one");
        // Removes a lone half but leaves a server certificate in place. ensureServerCertificate
        // then sees that its subject fingerprint differs from the new key's and replaces it.
        destroyKeys(context_, serverObjectLabel);
    }
    newServerKeypair();
}

// Leaves certificatePem_ filled on each path that returns, either from the kept certificate or
// through issueServerCertificate.
void NormalRun::ensureServerCertificate()
{
    const std::optional<TokenCertificate> certificate = findCertificate(context_, serverObjectLabel);
    if (!certificate) {
        info("No server certificate found; generating new one");
        issueServerCertificate();
        return;
    }
    switch (judgeServerCertificate(*certificate)) {
    case Verdict::Keep:
        certificatePem_ = certificate->certificate.PEM_encode();
        if (caRenewed_)
            issueServerCertificate();
        return;
    case Verdict::NewKeypairAndCertificate:
        // A mismatch is expected when ensureServerKeypair has just made the key: the certificate
        // still names the former one. A second new key would gain nothing, so only the certificate
        // is issued.
        if (!serverKeyNew_)
            replaceServerKeypair();
        issueServerCertificate();
        return;
    case Verdict::NewCertificate:
        issueServerCertificate();
        return;
    }
}

// The fingerprints are checked before the dates, because the dates matter only for a certificate
// that belongs to the present CA and server key. Changes nothing on the token; the caller acts on
// the verdict.
NormalRun::Verdict NormalRun::judgeServerCertificate(const TokenCertificate& certificate)
{
    const std::optional<std::string> subject =
        fingerprintAttribute(context_, certificate.handle, CKA_HASH_OF_SUBJECT_PUBLIC_KEY);
    const std::optional<std::string> issuer =
        fingerprintAttribute(context_, certificate.handle, CKA_HASH_OF_ISSUER_PUBLIC_KEY);
    if (!subject || !issuer) {
        info("Old server certificate found; generating new one");
        return Verdict::NewCertificate;
    }
    if (*issuer != caFingerprint_ || *subject != serverFingerprint_) {
        info("No matching server certificate found; generating new one");
        return Verdict::NewKeypairAndCertificate;
    }
    info("Matching server certificate found");
    const auto now = platform_.now();
    const auto notAfter = certificate.certificate.not_after().to_std_timepoint();
    if (now > notAfter) {
        info("Server certificate is expired; generating new one");
        return Verdict::NewCertificate;
    }
    // With exactly 14 days left the certificate is kept: at noon on 1 March, one ending at noon on
    // 15 March gives equality, and a second later it is renewed. The moment of expiry itself,
    // which the check above lets through, is caught here too.
    if (now + renewalMargin > notAfter) {
        info("Server certificate will expire soon; generating new one");
        return Verdict::NewCertificate;
    }
    if (now < certificate.certificate.not_before().to_std_timepoint()) {
        info("Server certificate is for a future date; generating new one");
        return Verdict::NewKeypairAndCertificate;
    }
    info("Using already existing server certificate");
    return Verdict::Keep;
}

void NormalRun::replaceServerKeypair()
{
    // The old objects must go first: key lookups by label take the first match, so an old key left
    // beside the new one could be loaded by the next run.
    destroyObjects(context_, serverObjectLabel);
    newServerKeypair();
}

void NormalRun::newServerKeypair()
{
    // Fingerprint and PEM text change together, so the exported key stays the one that later
    // comparisons refer to.
    ServerKeypair created = createServerKeypair(context_, serverObjectLabel);
    serverFingerprint_ = std::move(created.fingerprint);
    serverKeyPem_ = std::move(created.privateKeyPem);
    serverKeyNew_ = true;
}

void NormalRun::issueServerCertificate()
{
    // findCertificate returns the first match for the label, so the old certificate is removed
    // before the new one is made. If creation then fails, the token holds no server certificate,
    // and the next run issues one as for a missing certificate.
    destroyCertificates(context_, serverObjectLabel);
    const std::optional<TokenCertificate> created =
        createServerCertificate(context_, serverObjectLabel, caObjectLabel, platform_);
    if (!created) {
        journal(LOG_ERR, "main", "Creation of server certificate failed");
        throw RunEnd{1};
    }
    info("New server certificate generated");
    certificatePem_ = created->certificate.PEM_encode();
}

void NormalRun::exportServerPair(const std::string& runtimeDirectory)
{
    // Both PEM texts must be set by now, the key by ensureServerKeypair and the certificate by
    // ensureServerCertificate.
    exportPemPair(runtimeDirectory, serverObjectLabel, certificatePem_, serverKeyPem_);
    info("Exported certificate to file");
    info("Exported private key to file");
}

// Carries out a clean option; false when the argument is none.
bool cleanOption(Pkcs11Context& context, const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        return false;
    const std::string& option = arguments.front();
    if (option == "--clean-all") {
        destroyObjects(context, caObjectLabel);
        destroyObjects(context, serverObjectLabel);
    } else if (option == "--clean-ca") {
        // The server objects stay for now; the next normal run finds no CA key pair, creates one
        // and destroys them then.
        destroyObjects(context, caObjectLabel);
    } else if (option == "--clean-cert") {
        destroyCertificates(context, serverObjectLabel);
    } else {
        // Returns false on purpose, so that the normal run follows and finds no server key pair or
        // certificate. Unknown options take the same way without destroying anything.
        if (option == "--regen-server")
            destroyObjects(context, serverObjectLabel);
        return false;
    }
    return true;
}

int runOnToken(const std::vector<std::string>& arguments, const RunConfiguration& configuration,
               const Platform& platform)
{
    // Declared before the NormalRun that refers to it and therefore destroyed after it, also when
    // a step throws.
    Pkcs11Context context(configuration.modulePath, configuration.tokenLabel, configuration.pin);
    if (cleanOption(context, arguments))
        return 0;
    NormalRun run(context, platform);
    run.ensureCaKeypair();
    run.ensureCaCertificate();
    run.ensureServerKeypair();
    run.ensureServerCertificate();
    run.exportServerPair(configuration.runtimeDirectory);
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& arguments, const Environment& environment, const Platform& platform,
        std::ostream& errors)
{
    try {
        const RunConfiguration configuration = readRunConfiguration(environment);
        return runOnToken(arguments, configuration, platform);
    } catch (const RunEnd& end) {
        // The reason went to the journal before the throw, so nothing is written to `errors`.
        return end.status;
    } catch (const KeyPairCreationFailed&) {
        // This handler stands before the general one, which would also print the error's text.
        return 1;
    } catch (const std::exception& error) {
        errors << error.what() << '\n' << std::flush;
        return 1;
    }
}

}  // namespace sealsmith
