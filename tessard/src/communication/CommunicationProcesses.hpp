#pragma once

#include "tessard/src/communication/CommunicationConfig.hpp"

#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace PowerBoardManager {

class DataStorageManager;

// A unit of work for the command queue: every KEX exchange of tessard runs as one.
using Process = std::function<void()>;

// Builds the processes that run on the command worker and keeps the timing
// state they share: the link settings and the end of the last exchange. The
// communication handler owns the one instance of the daemon; only its worker
// thread runs the processes, so the state needs no lock.
//
// Timing rules:
// - pacing: an exchange starts no earlier than kexInterval ms after the end
//   of the previous one, successful or not (the first one at once);
// - retry: up to maxRetryNumber + 1 attempts, sleeping retryInterval x 2^k ms
//   after failed attempt k; Kex::OutOfRange is never repeated.
//
// It also tells when the board answers again after a silence: an attempt
// that failed (no answer, no acknowledgement, a broken answer), in this
// process or an earlier one, and then one that succeeded. A board that
// started anew in between lost what it was told, and nothing else may show
// it (a reboot that swallowed the frame): the silence callback hears of it.
//
// And it tells when the board may have given tessard up: a silence toward
// the board (no answered exchange, whatever the reason: a stopped process, a
// silent line) at least as long as the communication time-out the board was
// given, measured on the monotonic clock from the start of the last
// answered attempt (or from the last such report, after which the callback's
// own commands go out): never shorter than the board's own count. It is
// judged before each exchange goes out, with one read's time-out added for
// the way of the frame to the board, so that the exchange is decided on it
// (an "enable" then goes out as "disable"); and, should an attempt have
// taken longer, again at its answer. A board that heard nothing for that
// long fell back to its lost-link settings: the fallback callback hears of
// it, in place of the silence callback.
//
// The unanswered callback hears of every failed attempt at once, before the
// process tries again: what the board held until then is no longer known to
// hold.
class CommunicationProcesses {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the worker once an attempt succeeded after failed ones, with
    // the moment the board had last answered before them.
    using SilenceCallback = std::function<void(Clock::time_point answeredBefore)>;
    // Called on the worker once an attempt succeeded after a silence of at
    // least the board's communication time-out, with its length.
    using FallbackCallback = std::function<void(Clock::duration silence)>;
    // Called on the worker after each failed attempt, before the next one.
    using UnansweredCallback = std::function<void()>;

    explicit CommunicationProcesses(const CommunicationConfig& config = {});

    const CommunicationConfig& config() const { return config_; }

    // A process that makes `call` (one KEX exchange) under the pacing rule.
    Process createKexCommandCallProcess(std::function<void()> call);

    // A process that runs `process` under the retry rule. Its failure is the
    // exception of the final attempt.
    Process createRetryProcess(Process process);

    // A process that runs `query` (one KEX query, which may read the store
    // to choose its command) under the pacing rule and hands the record to
    // the store's update operation for its kind.
    template <typename Record>
    Process createDataStorageUpdateProcess(std::function<Record()> query,
                                           std::shared_ptr<DataStorageManager> store)
    {
        return [this, query = std::move(query), store = std::move(store)] {
            Record record = paced(query);
            handToStore(*store, record);
        };
    }

    // A process that runs `process` and reports its outcome through
    // `promise`: a value on return, the exception (any type) otherwise. The
    // returned process never throws. Destroying it unrun breaks the promise,
    // so a waiting caller gets std::future_error instead of waiting forever.
    static Process createUpdateProcess(Process process, std::promise<void> promise);

    // Runs `exchange` under the pacing rule: waits for the gap, runs it and
    // notes its end, also when it throws. For processes that make an
    // exchange only under a condition they find after the wait.
    template <typename Exchange>
    auto paced(const Exchange& exchange) -> decltype(exchange())
    {
        waitForPacing();
        beforeExchange();
        try {
            if constexpr (std::is_void_v<decltype(exchange())>) {
                exchange();
                noteExchangeEnd();
            } else {
                auto result = exchange();
                noteExchangeEnd();
                return result;
            }
        } catch (...) {
            noteExchangeEnd();
            throw;
        }
    }

    // While an exchange runs (worker only): the moment the board answered
    // last, when an attempt failed since (this exchange's answer, if it
    // comes, ends that silence); none otherwise.
    std::optional<Clock::time_point> silentSince() const
    {
        return silent_ && lastAnsweredStart_ ? std::optional<Clock::time_point>(lastAnswered_) : std::nullopt;
    }

    // While an exchange's reading is handled (worker only): whether its
    // answer found that the board fell back to its lost-link settings
    // meanwhile (the fallback callback ran at it). The board sent that answer
    // before it fell back: what it shows of the board's limit and charger
    // is no longer what the board has.
    bool answeredBeforeFallback() const { return answeredBeforeFallback_; }

    // Moment at which the last exchange ended (the clock's epoch before the first).
    Clock::time_point lastCommandEnd() const { return lastCommandEnd_; }
    // The earliest moment the pacing rule lets the next exchange start
    // (worker only).
    Clock::time_point nextExchangeAt() const
    {
        return lastCommandEnd_ + std::chrono::milliseconds(config_.kexInterval);
    }

    // Replaces the silence callback (empty: nobody). Any thread; once it
    // returns, the previous one is no longer running or called.
    void setSilenceCallback(SilenceCallback callback);
    // Replaces the fallback callback and the board's communication time-out
    // it watches (empty: nobody). Any thread; once it returns, the previous
    // one is no longer running or called.
    void setFallbackCallback(Clock::duration timeout, FallbackCallback callback);
    // Replaces the unanswered callback (empty: nobody), as the silence
    // callback above.
    void setUnansweredCallback(UnansweredCallback callback);

private:
    // The outcome of an attempt of a retried process begun at `started`
    // (worker only).
    void attemptFailed();
    void attemptSucceeded(Clock::time_point started);

    void waitForPacing() const;
    // Reports a fallback of the board that the exchange about to go out
    // would reach (worker only).
    void beforeExchange();
    void noteExchangeEnd() { lastCommandEnd_ = Clock::now(); }

    static void handToStore(DataStorageManager& store, const Kex::VersionInfo& record);
    static void handToStore(DataStorageManager& store, const Kex::BasicInfo& record);
    static void handToStore(DataStorageManager& store, const Kex::ConfigStatusExtended& record);
    static void handToStore(DataStorageManager& store, const Kex::EvseStatusExtended& record);
    static void handToStore(DataStorageManager& store, const Kex::ChargeInfo& record);

    const CommunicationConfig config_;
    Clock::time_point lastCommandEnd_{};  // written and read only by the command worker
    // Worker only: when an attempt succeeded last, when it began (none before
    // the first), and whether one failed since.
    Clock::time_point lastAnswered_{};
    std::optional<Clock::time_point> lastAnsweredStart_;
    bool silent_ = false;
    // A fallback reported before an exchange of the silence that the next
    // answer ends (worker only).
    bool fellBack_ = false;
    // The last answer found a fallback (worker only), until the next exchange.
    bool answeredBeforeFallback_ = false;
    std::mutex silenceMutex_;  // guards the callbacks and fallbackTimeout_, held while one runs
    SilenceCallback silenceCallback_;
    Clock::duration fallbackTimeout_{};
    FallbackCallback fallbackCallback_;
    UnansweredCallback unansweredCallback_;
};

}  // namespace PowerBoardManager
