#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace gatewarden {

// A body (`run`) on a worker thread of its own that runs until it is asked to
// stop. The body polls isCancelled() (or waits with waitForCancel) and
// returns once a cancel has been requested.
class CancellableAsyncTask {
public:
  CancellableAsyncTask() = default;
  // Logs at priority 6 when the task is neither finished nor cancelled, then
  // joins the worker. A derived class joins in its own destructor (join()),
  // so that the body never runs on a half-destroyed object.
  virtual ~CancellableAsyncTask();

  CancellableAsyncTask(const CancellableAsyncTask&) = delete;
  CancellableAsyncTask& operator=(const CancellableAsyncTask&) = delete;

  // Starts the worker thread, which calls run() and then sets finished.
  // A task is started at most once; later calls do nothing.
  void start();
  // Requests the stop; any thread, any number of times.
  void cancel();
  bool isCancelled() const;
  // true once run() has returned on the worker thread.
  bool isFinished() const;
  // Waits until the worker thread has ended, after the priority-6 message
  // when neither a cancel was requested nor the body has finished. Does
  // nothing when the task was never started or is already joined. Not from
  // the worker thread itself.
  void join();
  // The same, but requests the cancel before it waits, so a body that only
  // ends on cancel cannot hang its owner.
  void cancelAndJoin();

protected:
  // The body; the base does nothing.
  virtual void run() {}
  // Sleeps up to `period`, returns early when a cancel is requested.
  // Returns isCancelled().
  bool waitForCancel(std::chrono::milliseconds period);

private:
  void joinWorker(bool cancelFirst);

  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  // Guards the wake-up of waitForCancel; cancelled_ itself is atomic.
  std::mutex cancelMutex_;
  std::condition_variable cancelCondition_;
  // Guards worker_ between start() and join().
  std::mutex workerMutex_;
  std::thread worker_;
};

}  // namespace gatewarden
