#pragma once

#include <cstdint>
#include <string>

namespace Kovanta_ChargePlatform {

// The parameters of one upload, as TriggerDiagnosticDataUpload gives them.
// A fresh record has empty texts and both numbers 0.
struct DiagnosticUploadSettings {
    std::string fileName;        // name of the file at the target; appended to uri
    std::string uri;             // target location (a URL); must not be empty
    std::uint32_t retries = 0;   // further tries after a failed first one
    std::uint32_t retryInterval = 0;  // pause between two tries, ms
    std::string startTime;       // start of the time window, "%Y-%m-%dT%H:%M:%S" with optional fraction
    std::string stopTime;        // end of the time window, same form

    // "fileName: ...; Uri: ...; retries: ...; retryInterval: ...; startTime:
    // ...; stopTime: ..." for the journal, with a password inside the URI
    // masked.
    std::string toString() const;
};

}  // namespace Kovanta_ChargePlatform

namespace diagnostics {

// `uri` with the password of its user information ("scheme://user:password@host")
// replaced by "***", for journal lines; other URIs unchanged.
std::string maskUri(const std::string& uri);

}  // namespace diagnostics
