#pragma once

#include <cstdint>

namespace Interfaces::Generic {

// Announces a new upload state to the daemon's clients (the D-Bus signal
// NotifyDiagnosticsStateChange). Called from the upload worker's thread;
// an implementation must allow that while the main loop runs, and must not
// throw.
class DiagnosticsStatusNotification {
public:
    virtual ~DiagnosticsStatusNotification() = default;
    virtual void notify(std::int32_t state) = 0;
};

}  // namespace Interfaces::Generic
