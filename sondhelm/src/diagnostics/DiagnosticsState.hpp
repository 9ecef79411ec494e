#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>

namespace diagnostics {

// The upload state as it crosses D-Bus (type i). This daemon enters Idle,
// Uploaded, UploadFailed and Uploading; the other values exist for clients.
enum DiagnosticsState : std::int32_t {
    BadMessage = 0,
    Idle = 1,
    NotSupportedOperation = 2,
    PermissionDenied = 3,
    Uploaded = 4,
    UploadFailed = 5,
    Uploading = 6,
};

// Value -> name, for journal lines only: the seven rows above.
extern const std::map<std::int32_t, std::string> stateNames;

// A state value without a name.
class StateUnknown : public std::exception {
public:
    const char* what() const noexcept override { return "state is unknown"; }
};

// The name of `state`; throws StateUnknown for a value without one.
const std::string& stateName(std::int32_t state);

}  // namespace diagnostics
