#include "sondhelm/src/diagnostics/DiagnosticUploadSettings.hpp"

namespace Kovanta_ChargePlatform {

std::string DiagnosticUploadSettings::toString() const
{
    return "fileName: " + fileName + "; Uri: " + diagnostics::maskUri(uri) + "; retries: " + std::to_string(retries) +
           "; retryInterval: " + std::to_string(retryInterval) + "; startTime: " + startTime +
           "; stopTime: " + stopTime;
}

}  // namespace Kovanta_ChargePlatform

namespace diagnostics {

std::string maskUri(const std::string& uri)
{
    const auto scheme = uri.find("://");
    if (scheme == std::string::npos)
        return uri;
    const auto authorityStart = scheme + 3;
    const auto authorityEnd = uri.find_first_of("/?#", authorityStart);
    const auto at = uri.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at == std::string::npos || at < authorityStart)
        return uri;
    const auto colon = uri.find(':', authorityStart);
    if (colon == std::string::npos || colon > at)
        return uri;
    return uri.substr(0, colon + 1) + "***" + uri.substr(at);
}

}  // namespace diagnostics
