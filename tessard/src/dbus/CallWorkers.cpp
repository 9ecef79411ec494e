#include "dbus/CallWorkers.hpp"

#include "dbus/ExceptionText.hpp"

#include <atomic>
#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"

namespace dbus {

CallWorkers::CallWorkers(Glib::RefPtr<Glib::MainContext> loopContext) : loopContext_(std::move(loopContext)) {}

CallWorkers::~CallWorkers()
{
    stop();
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
    Outcome outcome = run(task.call);
    if (!task.answer) {
        if (outcome.error)
            WALLBOX_LOG(LOG_ERR, "Delivered work failed: %s", outcome.error->what().c_str());
        return;
    }
    framework::invokeOnContext(loopContext_->gobj(),
                               [answer = task.answer, outcome = std::move(outcome)] { answer(outcome); });
}

void CallWorkers::runInOrder(Call call, Answer answer)
{
    ordered_.post([this, task = Task{std::move(call), std::move(answer)}] { execute(task); });  // ignored after stop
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
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, task = Task{std::move(call), std::move(answer)}, done] {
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
    }
    const std::size_t dropped = ordered_.close();
    if (dropped != 0)
        WALLBOX_LOG(LOG_INFO, "Dropping %zu queued D-Bus calls at shutdown", dropped);
    ordered_.stop();
    for (AloneThread& thread : alone)
        thread.thread.join();
}

}  // namespace dbus
