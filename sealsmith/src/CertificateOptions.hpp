#pragma once

// Names, validity and constraints of the two certificates sealsmith makes.
//
// Both certificates name the host: subject CN (host name + " CA" for the CA,
// the host name for the server), C=DE, O=Kovanta Devices SE, and a subject
// alternative name with DNS host name + ".local" and IP 172.20.0.1. The CA is
// a CA with path length 1; the server certificate is not a CA. No other
// field is set.
//
// Validity starts at `now` (whole seconds). The CA certificate ends at
// 2037-12-01 00:00:00 UTC, the server certificate 365 days after its start.
// Times are computed in 64 bits.

#include <botan/x509self.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace sealsmith {

// 2037-12-01 00:00:00 UTC, the end of every CA certificate, in seconds since
// the epoch.
inline constexpr std::int64_t caNotAfterEpochSeconds = 2143238400;

// Lifetime of a server certificate: 365 days.
inline constexpr std::chrono::seconds serverCertificateLifetime{31536000};

// Whether a CA certificate made at `now` can still be valid: `now` lies
// before the CA end.
bool caCertificatePossible(std::chrono::system_clock::time_point now);

// Options of the CA certificate made at `now`; none at or after the CA end,
// when no valid CA certificate can be made any more.
std::optional<Botan::X509_Cert_Options> caCertificateOptions(const std::string& hostName,
                                                             std::chrono::system_clock::time_point now);

// Options of a server certificate made at `now`.
Botan::X509_Cert_Options serverCertificateOptions(const std::string& hostName,
                                                  std::chrono::system_clock::time_point now);

}  // namespace sealsmith
