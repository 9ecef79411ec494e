/*
 * Runs the evaluator on one background thread that alternates between a pass and a timed wait.
 * start() and stop() change the thread under controlMutex_, while the loop learns of requests and
 * of the stop through wakeMutex_ and wake_. loop() itself takes no controlMutex_, so stop() can
 * hold that mutex through the join.
 */
#include "lumend/src/manager/Scheduler.hpp"

#include "framework/Logger.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace charging {

Scheduler::Scheduler(std::shared_ptr<Evaluator> evaluator, std::chrono::nanoseconds period, SteadyNow now)
    : evaluator_(std::move(evaluator)), period_(period), now_(std::move(now))
{
    // The callback holds a plain pointer to this object, so it has to be taken back before the
    // object is gone; the destructor does that.
    evaluator_->setEvaluationRequest([this] { requestEvaluation(); });
}

Scheduler::~Scheduler()
{
    // Joined before the members go: destroying a std::thread that is still joinable ends the
    // process.
    if (state() == State::Running)
        stop();
    evaluator_->setEvaluationRequest({});
}

void Scheduler::start()
{
    std::lock_guard<std::mutex> control(controlMutex_);
    if (state() != State::Stopped)
        throw std::logic_error("Scheduler already runnning! Stop before or do not call start again.");
    // Running before the thread exists: a stop or a second start right
    // after this one sees the loop as running.
    state_ = static_cast<int>(State::Running);
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        // std::thread throws when the system cannot create a thread. Back at Stopped, a later
        // start() is possible and the destructor does not try to join.
        state_ = static_cast<int>(State::Stopped);
        throw;
    }
}

void Scheduler::stop()
{
    std::lock_guard<std::mutex> control(controlMutex_);
    if (state() != State::Running) {
        WALLBOX_LOG(LOG_DEBUG, "Thread either not started or already stopping.");
        return;
    }
    // A thread that joins itself would wait for its own end.
    if (std::this_thread::get_id() == thread_.get_id()) {
        WALLBOX_LOG(LOG_ERR, "The scheduler cannot be stopped from its own thread.");
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "Waiting for scheduler to stop!");
    {
        // Stored under the mutex of the wait. Otherwise store and notification could fall between
        // the loop's check of the condition and its sleep, and the join would last for the rest of
        // the period.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        state_ = static_cast<int>(State::Stopping);
    }
    wake_.notify_all();
    thread_.join();
    state_ = static_cast<int>(State::Stopped);
}

void Scheduler::requestEvaluation()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        // The flag outlives the notification, so a request made during a pass is still seen at the
        // next wait. Several requests before that wait merge into one pass.
        wakeRequested_ = true;
    }
    wake_.notify_all();
}

void Scheduler::loop()
{
    WALLBOX_LOG(LOG_INFO, "Starting scheduler loop!");
    while (state() == State::Running) {
        // Taken before the pass, so its run time counts. With a period of 1 s, a pass of 0.3 s
        // leaves a wait of 0.7 s; one of 1.2 s leaves -0.2 s and no wait.
        const auto deadline = now_() + period_;
        try {
            evaluator_->evaluate();
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "Evaluation of the charging limits failed: %s", e.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Evaluation of the charging limits failed: unknown exception");
        }
        std::unique_lock<std::mutex> lock(wakeMutex_);
        // The rest of the period, if any: a pass that used it up is followed
        // at once, and missed periods are not made up.
        const auto rest = deadline - now_();
        if (rest > rest.zero())
            wake_.wait_for(lock, rest, [this] { return wakeRequested_ || state() != State::Running; });
        // Cleared before the next pass, so a request that arrives during that pass is kept for the
        // one after it.
        wakeRequested_ = false;
    }
    WALLBOX_LOG(LOG_INFO, "Exiting scheduler loop!");
}

}  // namespace charging
