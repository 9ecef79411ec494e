#include "dbus/CallWorkers.hpp"

#include "dbus/ExceptionText.hpp"

#include <atomic>
#include <glib.h>
#include "framework/Logger.hpp"

namespace dbus {

namespace {

using Job = std::function<void()>;

gboolean runJob(gpointer data)
{
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void deleteJob(gpointer data)
{
    delete static_cast<Job*>(data);
}

// Runs `job` on the thread that iterates `context`.
void post(const Glib::RefPtr<Glib::MainContext>& context, Job job)
{
    g_main_context_invoke_full(context->gobj(), G_PRIORITY_DEFAULT, &runJob, new Job(std::move(job)), &deleteJob);
}

}  // namespace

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
    post(loopContext_, [answer = task.answer, outcome = std::move(outcome)] { answer(outcome); });
}

void CallWorkers::runInOrder(Call call, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return;
    queue_.push_back({std::move(call), std::move(answer)});
    if (!serial_.joinable())
        serial_ = std::thread([this] { serialLoop(); });
    wake_.notify_one();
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

void CallWorkers::serialLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        const Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        execute(task);
        lock.lock();
    }
}

void CallWorkers::stop()
{
    std::thread serial;
    std::list<AloneThread> alone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (!queue_.empty())
            WALLBOX_LOG(LOG_INFO, "Dropping %zu queued D-Bus calls at shutdown", queue_.size());
        queue_.clear();
        serial = std::move(serial_);
        alone = std::move(alone_);
    }
    wake_.notify_all();
    if (serial.joinable())
        serial.join();
    for (AloneThread& thread : alone)
        thread.thread.join();
}

}  // namespace dbus
