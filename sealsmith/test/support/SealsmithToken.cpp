#include "SealsmithToken.hpp"

#include "Run.hpp"

#include "Pkcs11/Error.hpp"

#include <fstream>
#include <sstream>

namespace sealsmith_test {

SealsmithToken::SealsmithToken() : hsm_(tokenLabel), runtime_("sealsmith-runtime")
{
    variables = {{"PKCS11_MODULE", hsm_.modulePath()},
                 {"PKCS11_TOKEN", tokenLabel},
                 {"PKCS11_PIN", securestore_test::SoftHsmToken::userPin},
                 {"RUNTIME_DIRECTORY", runtime_.path()}};
}

int SealsmithToken::run(const std::vector<std::string>& arguments)
{
    journal_.clear();
    std::ostringstream errorStream;
    const sealsmith::Platform platform{[this] { return now; }, [this] { return hostName; }};
    const int status = sealsmith::run(
        arguments,
        [this](const char* name) -> const char* {
            const auto found = variables.find(name);
            return found == variables.end() ? nullptr : found->second.c_str();
        },
        platform, errorStream);
    errors = errorStream.str();
    return status;
}

Pkcs11::SecureString SealsmithToken::pin()
{
    return Pkcs11::SecureString(securestore_test::SoftHsmToken::userPin);
}

std::vector<StoredCertificate> SealsmithToken::certificates(const std::string& label) const
{
    return inspect([&](sealsmith::Pkcs11Context& context) {
        Pkcs11::AttributeTemplate search;
        search.addBool(CKA_TOKEN, true).addBytes(CKA_LABEL, label).addUlong(CKA_CLASS, CKO_CERTIFICATE);
        std::vector<StoredCertificate> found;
        const auto text = [&](CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
            try {
                const Pkcs11::SecureBytes value = context.session().attribute(object, type);
                return std::string(value.begin(), value.end());
            } catch (const Pkcs11::Error&) {
                return std::string("<absent>");
            }
        };
        for (const CK_OBJECT_HANDLE object : context.session().findObjects(search))
            found.push_back({text(object, CKA_VALUE), text(object, CKA_SUBJECT),
                             text(object, CKA_HASH_OF_SUBJECT_PUBLIC_KEY), text(object, CKA_HASH_OF_ISSUER_PUBLIC_KEY)});
        return found;
    });
}

bool SealsmithToken::hasEcKeypair(const std::string& label) const
{
    return inspect([&](sealsmith::Pkcs11Context& context) { return loadEcKeypair(context, label).has_value(); });
}

std::string SealsmithToken::publicKeyPoint(const std::string& label) const
{
    return inspect([&](sealsmith::Pkcs11Context& context) {
        const auto key = sealsmith::findEcPublicKey(context, label);
        if (!key)
            return std::string();
        const Pkcs11::SecureBytes point = context.session().attribute(*key, CKA_EC_POINT);
        return std::string(point.begin(), point.end());
    });
}

void SealsmithToken::plantCertificateWithoutHashes(const std::string& label, const std::string& der) const
{
    inspect([&](sealsmith::Pkcs11Context& context) {
        sealsmith::destroyCertificates(context, label);
        return 0;
    });
    const std::string file = hsm_.directory() + "/planted.der";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << der;
    pkcs11Tool({"--write-object", file, "--type", "cert", "--label", label, "--private"});
}

void SealsmithToken::plantRsaKeypair(const std::string& label) const
{
    pkcs11Tool({"--keypairgen", "--key-type", "rsa:2048", "--label", label});
}

}  // namespace sealsmith_test
