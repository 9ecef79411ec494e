#include "sondhelm/src/diagnostics/DiagnosticsService.hpp"

#include "sondhelm/src/diagnostics/Uploader.hpp"

#include "framework/Logger.hpp"

namespace diagnostics {

DiagnosticsService::DiagnosticsService(Interfaces::Generic::DiagnosticsStatusNotification& notification,
                                       OcppPasswordSource& passwords, UploadEnvironment environment)
    : notification_(notification), passwords_(passwords), environment_(std::move(environment)),
      worker_([this] { runWorker(); })
{
}

DiagnosticsService::~DiagnosticsService()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void DiagnosticsService::triggerDiagnosticDataUpload(const Kovanta_ChargePlatform::DiagnosticUploadSettings& settings)
{
    WALLBOX_LOG(7, "triggerDiagnosticDataUpload entered; settings: %s", settings.toString().c_str());
    if (settings.uri.empty())
        throw UploadRefused("no uri to upload to was given");
    if (settings.fileName.empty())
        throw UploadRefused("no filename to upload to was given");
    // The uploader would take such a target for an option.
    if (settings.uri.front() == '-')
        throw UploadRefused("the uri must not start with '-'");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == Uploading || pending_)
            throw UploadRefused("Another upload already in progress");
        pending_ = settings;
        if (busy_)
            WALLBOX_LOG(6, "Upload to %s waits for the running upload", maskUri(settings.uri).c_str());
    }
    wake_.notify_all();
}

std::int32_t DiagnosticsService::getDiagnosticsState()
{
    WALLBOX_LOG(7, "getDiagnosticsState entered");
    const std::int32_t state = state_.exchange(Idle);
    WALLBOX_LOG(7, "getDiagnosticsState exiting; state: %s", stateName(state).c_str());
    return state;
}

void DiagnosticsService::runWorker()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_; });
        if (stopping_)
            return;
        const Kovanta_ChargePlatform::DiagnosticUploadSettings settings = *pending_;
        pending_.reset();
        busy_ = true;
        lock.unlock();
        try {
            upload(settings);
        } catch (const std::exception& e) {
            WALLBOX_LOG(3, "Upload failed: %s", e.what());
        }
        lock.lock();
        busy_ = false;
    }
}

void DiagnosticsService::upload(const Kovanta_ChargePlatform::DiagnosticUploadSettings& settings)
{
    const std::string user = getOcppUser(environment_.userFile);
    const std::string password = passwords_.getOcppPassword();
    std::string target = settings.uri;
    if (target.back() != '/')
        target += '/';
    target += settings.fileName;

    setState(Uploading);
    for (unsigned long long attempt = 1;; ++attempt) {
        WALLBOX_LOG(7, "%s try to upload to %s ...", toOrdinal(attempt).c_str(), maskUri(target).c_str());
        const int result = runUploader(environment_.uploaderPath, target, user, password, settings.startTime,
                                       settings.stopTime);
        if (result == 0) {
            setState(Uploaded);
            return;
        }
        WALLBOX_LOG(4, "%s try to upload to %s failed: %d", toOrdinal(attempt).c_str(), maskUri(target).c_str(),
                     result);
        if (settings.retries < attempt) {
            setState(UploadFailed);
            return;
        }
        if (!pause(settings.retryInterval)) {
            WALLBOX_LOG(4, "Upload to %s given up: the daemon stops", maskUri(target).c_str());
            return;
        }
    }
}

void DiagnosticsService::setState(DiagnosticsState state)
{
    state_ = state;
    try {
        notification_.notify(state);
    } catch (const std::exception& e) {
        WALLBOX_LOG(3, "Notification of state %d failed: %s", static_cast<int>(state), e.what());
    }
}

bool DiagnosticsService::pause(std::uint32_t interval_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(interval_ms), [this] { return stopping_; });
}

}  // namespace diagnostics
