#include "tessard/src/communication/CommunicationProcesses.hpp"

#include "tessard/src/datastore/DataStorageManager.hpp"

#include <kex/Exceptions.hpp>
#include "framework/Logger.hpp"

#include <cmath>
#include <thread>
#include <utility>

namespace PowerBoardManager {

namespace {

// retryInterval x 2^attempt, worked out in double as the back-off is specified.
std::chrono::duration<double, std::milli> backOff(std::uint32_t retryInterval, std::uint32_t attempt)
{
    return std::chrono::duration<double, std::milli>(static_cast<double>(retryInterval) *
                                                     std::pow(2.0, static_cast<double>(attempt)));
}

}  // namespace

CommunicationProcesses::CommunicationProcesses(const CommunicationConfig& config) : config_(config) {}

Process CommunicationProcesses::createKexCommandCallProcess(std::function<void()> call)
{
    return [this, call = std::move(call)] { paced(call); };
}

Process CommunicationProcesses::createRetryProcess(Process process)
{
    return [this, process = std::move(process)] {
        for (std::uint32_t attempt = 0; attempt < config_.maxRetryNumber; ++attempt) {
            const Clock::time_point started = Clock::now();
            try {
                process();
                attemptSucceeded(started);
                return;
            } catch (const Kex::OutOfRange& error) {
                // A bad argument stays bad: one line, no repetition.
                WALLBOX_LOG(LOG_ERR, "Command execution failed - no retries: %s", error.what());
                throw;
            } catch (const std::exception& error) {
                attemptFailed();
                WALLBOX_LOG(LOG_DEBUG, "Retry command execution due to failure: %s", error.what());
                std::this_thread::sleep_for(backOff(config_.retryInterval, attempt));
            }
        }
        const Clock::time_point started = Clock::now();
        try {
            process();
        } catch (const Kex::OutOfRange&) {
            throw;
        } catch (const std::exception&) {
            attemptFailed();
            throw;
        }
        attemptSucceeded(started);
    };
}

void CommunicationProcesses::setSilenceCallback(SilenceCallback callback)
{
    std::lock_guard<std::mutex> lock(silenceMutex_);
    silenceCallback_ = std::move(callback);
}

void CommunicationProcesses::setFallbackCallback(Clock::duration timeout, FallbackCallback callback)
{
    std::lock_guard<std::mutex> lock(silenceMutex_);
    fallbackTimeout_ = timeout;
    fallbackCallback_ = std::move(callback);
}

void CommunicationProcesses::setUnansweredCallback(UnansweredCallback callback)
{
    std::lock_guard<std::mutex> lock(silenceMutex_);
    unansweredCallback_ = std::move(callback);
}

void CommunicationProcesses::attemptFailed()
{
    silent_ = true;
    std::lock_guard<std::mutex> lock(silenceMutex_);
    if (unansweredCallback_)
        unansweredCallback_();
}

void CommunicationProcesses::beforeExchange()
{
    answeredBeforeFallback_ = false;
    if (!lastAnsweredStart_)
        return;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(silenceMutex_);
    // From the start of the attempt answered last, which the board received
    // no earlier, to this frame's arrival, at most one read's time-out from
    // now: never shorter than what the board will have counted.
    const Clock::duration silence = now - *lastAnsweredStart_;
    if (!fallbackCallback_ || silence + std::chrono::milliseconds(config_.kexReadTimeout) < fallbackTimeout_)
        return;
    // What goes out from now on (this exchange, the callback's commands)
    // reaches the board after its fallback: the next silence counts from
    // here.
    lastAnsweredStart_ = now;
    fellBack_ = true;
    fallbackCallback_(silence);
}

void CommunicationProcesses::attemptSucceeded(Clock::time_point started)
{
    const Clock::time_point now = Clock::now();
    const Clock::time_point before = std::exchange(lastAnswered_, now);
    // From the start of the attempt answered before, which the board
    // received no earlier, to this answer, which it sent no earlier than
    // it received this request: never shorter than what the board counted.
    // A fallback reported before this attempt's exchange counts from then.
    std::optional<Clock::time_point> startedBefore = lastAnsweredStart_;
    lastAnsweredStart_ = startedBefore && *startedBefore > started ? *startedBefore : started;
    const bool silent = std::exchange(silent_, false);
    const bool reported = std::exchange(fellBack_, false);
    std::lock_guard<std::mutex> lock(silenceMutex_);
    const bool fellBack = startedBefore && fallbackCallback_ && now - *startedBefore >= fallbackTimeout_;
    if (fellBack) {
        // What the callback has sent from now on reaches the board after any
        // fallback within this silence, so the next silence counts from
        // here: not from this attempt's start, which may lie before the
        // silence (its answer waited for a stopped tessard).
        lastAnsweredStart_ = now;
        answeredBeforeFallback_ = true;
        fallbackCallback_(now - *startedBefore);
    }
    // Not both: what a board that fell back reports of its limit, its
    // default, tells no reset apart, and the limit goes out again anyway.
    if (silent && !fellBack && !reported && silenceCallback_)
        silenceCallback_(before);
}

Process CommunicationProcesses::createUpdateProcess(Process process, std::promise<void> promise)
{
    // std::function needs a copyable target; the promise itself is shared,
    // and it is broken when the last copy of the process goes unrun.
    auto shared = std::make_shared<std::promise<void>>(std::move(promise));
    return [process = std::move(process), shared]() noexcept {
        try {
            process();
            shared->set_value();
        } catch (...) {
            shared->set_exception(std::current_exception());
        }
    };
}

void CommunicationProcesses::waitForPacing() const
{
    const auto deadline = nextExchangeAt();
    // sleep_until goes on after an interrupted sleep until the deadline.
    if (Clock::now() < deadline)
        std::this_thread::sleep_until(deadline);
}

void CommunicationProcesses::handToStore(DataStorageManager& store, const Kex::VersionInfo& record)
{
    store.updateVersionInfo(record);
}

void CommunicationProcesses::handToStore(DataStorageManager& store, const Kex::BasicInfo& record)
{
    store.updateBasicInfo(record);
}

void CommunicationProcesses::handToStore(DataStorageManager& store, const Kex::ConfigStatusExtended& record)
{
    store.updateConfigStatus(record);
}

void CommunicationProcesses::handToStore(DataStorageManager& store, const Kex::EvseStatusExtended& record)
{
    store.updateEvseStatus(record);
}

void CommunicationProcesses::handToStore(DataStorageManager& store, const Kex::ChargeInfo& record)
{
    store.updateChargeInfo(record);
}

}  // namespace PowerBoardManager
