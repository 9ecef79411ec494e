#include "CertificateOptions.hpp"

namespace sealsmith {
namespace {

using std::chrono::system_clock;

const system_clock::time_point caEnd{std::chrono::seconds(caNotAfterEpochSeconds)};

system_clock::time_point wholeSeconds(system_clock::time_point time)
{
    return std::chrono::floor<std::chrono::seconds>(time);
}

Botan::X509_Cert_Options namedOptions(const std::string& commonName, const std::string& hostName,
                                      system_clock::time_point start, system_clock::time_point end)
{
    Botan::X509_Cert_Options options("", 0);
    options.common_name = commonName;
    options.country = "DE";
    options.organization = "Kovanta Devices SE";
    options.dns = hostName + ".local";
    options.ip = "172.20.0.1";
    options.start = Botan::X509_Time(start);
    options.end = Botan::X509_Time(end);
    return options;
}

}  // namespace

bool caCertificatePossible(system_clock::time_point now)
{
    return wholeSeconds(now) < caEnd;
}

std::optional<Botan::X509_Cert_Options> caCertificateOptions(const std::string& hostName, system_clock::time_point now)
{
    if (!caCertificatePossible(now))
        return std::nullopt;
    Botan::X509_Cert_Options options = namedOptions(hostName + " CA", hostName, wholeSeconds(now), caEnd);
    options.CA_key(1);
    return options;
}

Botan::X509_Cert_Options serverCertificateOptions(const std::string& hostName, system_clock::time_point now)
{
    const system_clock::time_point start = wholeSeconds(now);
    return namedOptions(hostName, hostName, start, start + serverCertificateLifetime);
}

}  // namespace sealsmith
