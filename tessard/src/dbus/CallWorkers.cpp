/*
 * Carries calls from the loop to worker threads and their outcomes back. An ordered call waits in
 * waiting_ until a timeout, then the round trip if one is set, hands the batch to ordered_; a call
 * that runs alone gets its thread at once. Both paths end in execute(), which posts the outcome to
 * the loop's context if there is an answer to run. mutex_ guards the queue, the wish serials and
 * the thread list, and is released before a call runs.
 */
#include "dbus/CallWorkers.hpp"

#include "dbus/ExceptionText.hpp"

#include <atomic>
#include <utility>
#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"

namespace dbus {

CallWorkers::CallWorkers(Glib::RefPtr<Glib::MainContext> loopContext, CallsReceived callsReceived)
    : loopContext_(std::move(loopContext)), callsReceived_(std::move(callsReceived))
{
}

CallWorkers::~CallWorkers()
{
    stop();
}

CallWorkers::Outcome CallWorkers::replacedError(const std::string& wish)
{
    Outcome outcome;
    outcome.error = Gio::DBus::Error(Gio::DBus::Error::FAILED,
                                     "Replaced by a later call of " + wish + " before it was carried out");
    outcome.errorName = "com.kovanta.tessard.Error.Replaced";
    return outcome;
}

CallWorkers::Outcome CallWorkers::run(const Call& call) noexcept
{
    Outcome outcome;
    try {
        outcome.reply = call();
    } catch (const Gio::DBus::Error& e) {
        outcome.error = e;
    } catch (...) {
        outcome.error = Gio::DBus::Error(Gio::DBus::Error::FAILED, currentExceptionText());
    }
    return outcome;
}

void CallWorkers::execute(const Task& task) const
{
    // Compared when the task starts, not when it is queued: with calls 1 and 2 of a wish waiting,
    // wishes_ holds 2, so serial 1 is answered as replaced and serial 2 runs.
    bool replaced = false;
    if (!task.wish.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto latest = wishes_.find(task.wish);
        replaced = latest != wishes_.end() && latest->second != task.serial;
    }
    Outcome outcome = replaced ? replacedError(task.wish) : run(task.call);
    if (replaced)
        WALLBOX_LOG(LOG_INFO, "A later call of %s replaced one that waited: not carried out", task.wish.c_str());
    // Work from deliverInOrder() carries an empty answer, so the log is where its error ends up.
    if (!task.answer) {
        if (outcome.error)
            WALLBOX_LOG(LOG_ERR, "Delivered work failed: %s", outcome.error->what().c_str());
        return;
    }
    framework::invokeOnContext(loopContext_->gobj(),
                               [answer = task.answer, outcome = std::move(outcome)] { answer(outcome); });
}

void CallWorkers::runInOrder(Call call, Answer answer, std::string wish)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return;
    std::uint64_t serial = 0;
    // A new wish starts at 0 in the map, so its first call gets serial 1.
    if (!wish.empty())
        serial = ++wishes_[wish];
    waiting_.push_back(Task{std::move(call), std::move(answer), std::move(wish), serial});
    // One timeout serves the whole batch; later calls just join waiting_.
    if (handing_)
        return;
    // After what the loop has to take now and what waits at the bus: the
    // calls that came with this one are queued (and replace it) before it
    // can start.
    handing_ = g_timeout_source_new(static_cast<guint>(coalescing.count()));
    g_source_set_priority(handing_, G_PRIORITY_LOW);
    framework::attachOnce(handing_, loopContext_->gobj(), [this] { taken(); });
}

void CallWorkers::taken()
{
    if (!callsReceived_) {
        handOn();
        return;
    }
    callsReceived_([this, alive = std::weak_ptr<const bool>(alive_)] {
        if (alive.lock())
            handOn();
    });
}

void CallWorkers::handOn()
{
    std::deque<Task> tasks;
    {
        // handing_ stays set during the round trip, so calls arriving meanwhile join this batch;
        // clearing it lets the next call arm a new timeout. It is already null if stop() came
        // first.
        std::lock_guard<std::mutex> lock(mutex_);
        tasks = std::exchange(waiting_, {});
        if (handing_)
            g_source_unref(std::exchange(handing_, nullptr));
    }
    for (Task& task : tasks)
        ordered_.post([this, task = std::move(task)] { execute(task); });  // ignored after stop
}

void CallWorkers::deliverInOrder(std::function<void()> work)
{
    runInOrder(
        [work = std::move(work)] {
            work();
            return Glib::VariantContainerBase();
        },
        Answer());
}

void CallWorkers::runAlone(Call call, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return;
    joinFinishedAloneThreads();
    // Set as the thread's last step, so joining a finished thread under mutex_ hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, task = Task{std::move(call), std::move(answer), {}, 0}, done] {
        execute(task);
        *done = true;
    });
    alone_.push_back({std::move(thread), done});
}

void CallWorkers::joinFinishedAloneThreads()
{
    for (auto it = alone_.begin(); it != alone_.end();) {
        if (*it->done) {
            it->thread.join();
            it = alone_.erase(it);
        } else {
            ++it;
        }
    }
}

void CallWorkers::stop()
{
    std::list<AloneThread> alone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        alone = std::move(alone_);
        // Not handed on yet: dropped as the queued calls are.
        waiting_.clear();
        // The timeout's callback holds a bare this, so a pending one must not outlive the object.
        if (handing_) {
            g_source_destroy(handing_);
            g_source_unref(std::exchange(handing_, nullptr));
        }
    }
    const std::size_t dropped = ordered_.close();
    if (dropped != 0)
        WALLBOX_LOG(LOG_INFO, "Dropping %zu queued D-Bus calls at shutdown", dropped);
    // Waits without mutex_: a task with a wish locks it in execute() and could otherwise never
    // finish.
    ordered_.stop();
    for (AloneThread& thread : alone)
        thread.thread.join();
}

}  // namespace dbus
