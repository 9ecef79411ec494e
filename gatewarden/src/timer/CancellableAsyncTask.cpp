/*
 * Takes one worker thread through its life: start() launches the body, cancel() sets a flag and
 * wakes waitForCancel, and joinWorker waits for the end.
 */
#include "gatewarden/src/timer/CancellableAsyncTask.hpp"

#include "framework/Logger.hpp"

namespace gatewarden {

CancellableAsyncTask::~CancellableAsyncTask() { join(); }

void CancellableAsyncTask::start() {
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (worker_.joinable() || finished_.load()) {
    return;
  }
  worker_ = std::thread([this] {
    run();
    finished_.store(true);
  });
}

void CancellableAsyncTask::cancel() {
  {
    // Without this lock the flag could change between waitForCancel's check and its sleep; the
    // notify would be lost and the body would sleep its full period.
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelled_.store(true);
  }
  cancelCondition_.notify_all();
}

bool CancellableAsyncTask::isCancelled() const { return cancelled_.load(); }

bool CancellableAsyncTask::isFinished() const { return finished_.load(); }

void CancellableAsyncTask::join() { joinWorker(false); }

void CancellableAsyncTask::cancelAndJoin() { joinWorker(true); }

void CancellableAsyncTask::joinWorker(bool cancelFirst) {
  // Held during the whole join, so a second caller finds nothing left to join; cancel() needs only
  // cancelMutex_ and still gets through.
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (!worker_.joinable()) {
    return;
  }
  if (!finished_.load() && !cancelled_.load()) {
    WALLBOX_LOG(6, "Destroying running task - make sure 'cancel()' was called before");
  }
  if (cancelFirst) {
    cancel();
  }
  worker_.join();
}

bool CancellableAsyncTask::waitForCancel(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(cancelMutex_);
  cancelCondition_.wait_for(lock, period, [this] { return cancelled_.load(); });
  return cancelled_.load();
}

}  // namespace gatewarden
