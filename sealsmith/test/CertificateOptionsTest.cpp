/*
 * Checks the options for CA and server certificates by their effect: they are turned into a real
 * self-signed certificate and the fields are read back from it. The current time is an argument of
 * the functions under test, so fixed moments go in and the validity can be compared to the second.
 * The tables name their cases through SCOPED_TRACE, which shows the failing one.
 */
#include "CertificateOptions.hpp"

#include <botan/auto_rng.h>
#include <botan/ecdsa.h>
#include <botan/x509cert.h>

#include <gtest/gtest.h>

namespace sealsmith {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Takes 64 bits because one case below, 4294967301, lies past the largest unsigned 32-bit value.
system_clock::time_point at(std::int64_t epochSeconds)
{
    return system_clock::time_point(seconds(epochSeconds));
}

// 2026-12-12 21:00:00.750 UTC: a fraction of a second that must not leak into
// the validity.
const system_clock::time_point someDay = at(1797109200) + std::chrono::milliseconds(750);

// Server options are self-signed here as well: the tests look at the names and the validity, which
// come from the options and not from the signer.
Botan::X509_Certificate selfSigned(const Botan::X509_Cert_Options& options)
{
    Botan::AutoSeeded_RNG rng;
    const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
    return Botan::X509::create_self_signed_cert(options, key, "SHA-256", rng);
}

// Checks count and content in one comparison: a field with two entries becomes "<2 values>", which
// equals none of the expected texts and shows the count in the failure message.
std::string only(const std::vector<std::string>& values)
{
    return values.size() == 1 ? values.front() : "<" + std::to_string(values.size()) + " values>";
}

struct NamesCase {
    const char* what;
    std::string hostName;
    bool ca;
    std::string commonName;
    std::string dnsName;
};

TEST(CertificateOptions, NameTheHostInSubjectAndAlternativeNames)
{
    const NamesCase cases[] = {
        {"CA", "wallbox-7", true, "wallbox-7 CA", "wallbox-7.local"},
        {"server", "wallbox-7", false, "wallbox-7", "wallbox-7.local"},
        {"CA of an empty host name", "", true, " CA", ".local"},
    };
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The CA options are dereferenced unchecked, which holds because someDay lies in 2026,
        // well before the end in 2037.
        const Botan::X509_Certificate certificate = selfSigned(
            c.ca ? *caCertificateOptions(c.hostName, someDay) : serverCertificateOptions(c.hostName, someDay));

        EXPECT_EQ(c.commonName, only(certificate.subject_info("X520.CommonName")));
        EXPECT_EQ("DE", only(certificate.subject_info("X520.Country")));
        EXPECT_EQ("Kovanta Devices SE", only(certificate.subject_info("X520.Organization")));
        EXPECT_TRUE(certificate.subject_info("X520.OrganizationalUnit").empty());
        EXPECT_TRUE(certificate.subject_info("X520.Locality").empty());
        EXPECT_EQ(c.dnsName, only(certificate.subject_alt_name().get_attribute("DNS")));
        EXPECT_EQ("172.20.0.1", only(certificate.subject_alt_name().get_attribute("IP")));
        EXPECT_EQ(c.ca, certificate.is_CA_cert());
        if (c.ca) {
            EXPECT_EQ(1u, certificate.path_limit());
        }
    }
}

TEST(CertificateOptions, ServerCertificateLastsExactly365DaysFromWholeSecondNow)
{
    const Botan::X509_Certificate certificate = selfSigned(serverCertificateOptions("box", someDay));

    // The start is the whole second below someDay, whose 750 ms are dropped; the end follows 365 *
    // 86400 = 31536000 seconds later.
    EXPECT_EQ(1797109200u, certificate.not_before().time_since_epoch());
    EXPECT_EQ(1797109200u + 31536000u, certificate.not_after().time_since_epoch());
}

struct CaEndCase {
    const char* what;
    system_clock::time_point now;
    bool made;
};

TEST(CertificateOptions, CaCertificateEndsOn1December2037AndIsRefusedFromThen)
{
    // The limit is exclusive: one second before the end still gives a certificate, with a validity
    // of one second, while the end itself gives none.
    const CaEndCase cases[] = {
        {"an ordinary day", someDay, true},
        {"one second before the end", at(caNotAfterEpochSeconds - 1), true},
        {"at the end", at(caNotAfterEpochSeconds), false},
        // In 32-bit unsigned arithmetic the remaining time wraps to ~136 years.
        {"years after the end", at(caNotAfterEpochSeconds + 86400LL * 365 * 3), false},
        {"after 2106, beyond 32 bits", at(4294967296LL + 5), false},
    };
    for (const CaEndCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Botan::X509_Cert_Options> options = caCertificateOptions("box", c.now);
        // An assertion that ends the test, since the optional is dereferenced further down.
        ASSERT_EQ(c.made, options.has_value());
        if (!c.made)
            continue;
        const Botan::X509_Certificate certificate = selfSigned(*options);
        EXPECT_EQ(static_cast<uint64_t>(caNotAfterEpochSeconds), certificate.not_after().time_since_epoch());
        EXPECT_EQ("2037/12/01 00:00:00 UTC", certificate.not_after().readable_string());
        // Rounds down as the options must: 1797109200.75 is expected as 1797109200.
        EXPECT_EQ(static_cast<uint64_t>(std::chrono::floor<seconds>(c.now).time_since_epoch().count()),
                  certificate.not_before().time_since_epoch());
    }
}

}  // namespace
}  // namespace sealsmith
