#pragma once

#include "sondhelm/src/diagnostics/DiagnosticUploadSettings.hpp"
#include "sondhelm/src/diagnostics/DiagnosticsState.hpp"
#include "sondhelm/src/diagnostics/DiagnosticsStatusNotification.hpp"
#include "sondhelm/src/diagnostics/OcppCredentials.hpp"
#include "sondhelm/src/diagnostics/UploadEnvironment.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace diagnostics {

// A trigger that is refused; what() is the text the caller gets.
class UploadRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Uploads diagnostic data on request: runs the uploader program on a worker
// thread of its own, retries a failed run, and keeps the upload state that
// clients read and that is announced after every change the worker makes.
//
// Threads: triggerDiagnosticDataUpload and getDiagnosticsState are called on
// the D-Bus thread and never wait for an upload; the worker runs the
// uploads one after the other and calls the notification from its thread.
class DiagnosticsService {
public:
    // State Idle, the worker waiting. `notification` and `passwords` must
    // outlive the service.
    DiagnosticsService(Interfaces::Generic::DiagnosticsStatusNotification& notification,
                       OcppPasswordSource& passwords, UploadEnvironment environment);
    // Waits for a running uploader run to end; further tries, their pauses
    // and a queued upload are given up.
    ~DiagnosticsService();
    DiagnosticsService(const DiagnosticsService&) = delete;
    DiagnosticsService& operator=(const DiagnosticsService&) = delete;

    // Starts an upload and returns at once. Throws UploadRefused with
    // "no uri to upload to was given", "no filename to upload to was
    // given", "the uri must not start with '-'" or, while the state is
    // Uploading or an upload already waits, "Another upload already in
    // progress"; the state is then unchanged. When the worker is still busy
    // with an upload whose state was read (or that is fetching its
    // credentials), the new upload waits and starts when that one ends.
    void triggerDiagnosticDataUpload(const Kovanta_ChargePlatform::DiagnosticUploadSettings& settings);

    // The current state; the read acknowledges it: the state becomes Idle
    // (no signal for that).
    std::int32_t getDiagnosticsState();

private:
    void runWorker();
    void upload(const Kovanta_ChargePlatform::DiagnosticUploadSettings& settings);
    void setState(DiagnosticsState state);
    // Waits `interval_ms` or until the service stops; false when it stops.
    bool pause(std::uint32_t interval_ms);

    Interfaces::Generic::DiagnosticsStatusNotification& notification_;
    OcppPasswordSource& passwords_;
    const UploadEnvironment environment_;
    std::atomic<std::int32_t> state_{Idle};

    std::mutex mutex_;  // guards pending_, busy_ and stopping_
    std::condition_variable wake_;
    std::optional<Kovanta_ChargePlatform::DiagnosticUploadSettings> pending_;  // accepted, not yet started
    bool busy_ = false;      // the worker runs an upload
    bool stopping_ = false;  // the service is being destroyed
    std::thread worker_;     // last member: starts after everything it uses
};

}  // namespace diagnostics
