/*
 * Runs run() on its own thread and signals cancellation through a promise whose shared future
 * isCancelled() and waitForCancel() watch. One set_value() wakes a waiting body at once and stays
 * visible to later polls. finish() cancels before it joins.
 */
#include "framework/CancellableAsyncTask.hpp"

#include "framework/Logger.hpp"

#include <stdexcept>

namespace framework {

CancellableAsyncTask::CancellableAsyncTask() : cancelRequest_(cancelPromise_.get_future().share()) {}

CancellableAsyncTask::~CancellableAsyncTask()
{
    finish();
}

void CancellableAsyncTask::start()
{
    // After a join worker_ is not joinable; finished_ still refuses a second start.
    if (worker_.joinable() || finished_)
        throw std::logic_error("CancellableAsyncTask: started twice");
    worker_ = std::thread([this] {
        run();
        finished_.store(true);
    });
}

void CancellableAsyncTask::cancel()
{
    // The exchange lets one caller through, as a second set_value() would throw.
    if (!cancelRequested_.exchange(true))
        cancelPromise_.set_value();
}

void CancellableAsyncTask::cancelAndJoin()
{
    cancel();
    if (worker_.joinable())
        worker_.join();
}

bool CancellableAsyncTask::isCancelled() const
{
    return cancelRequest_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool CancellableAsyncTask::waitForCancel(std::chrono::milliseconds timeout) const
{
    return cancelRequest_.wait_for(timeout) == std::future_status::ready;
}

void CancellableAsyncTask::finish()
{
    if (!worker_.joinable())
        return;
    if (!finished_)
        WALLBOX_LOG(3, "Destroying running task! Use 'cancel()' or wait for it to finish.");
    // Without the cancel a loop body would keep the join waiting for ever.
    cancel();
    worker_.join();
}

}  // namespace framework
