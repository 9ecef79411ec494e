#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace dbus {

// One worker thread that runs queued jobs one after the other, in the order
// they were handed in. The D-Bus server hands it the method calls that may
// wait for a peer (Config1 may call lumend), so the main loop keeps serving
// while a peer is slow; a caller's settings still apply in the order sent.
class CallWorker {
public:
    using Job = std::function<void()>;
    // Runs instead of a job that is dropped at stop (to answer its caller).
    using Dropped = std::function<void()>;

    CallWorker() = default;
    // stop().
    ~CallWorker();
    CallWorker(const CallWorker&) = delete;
    CallWorker& operator=(const CallWorker&) = delete;

    // Queues `job` (started with the first job); after stop() `dropped` runs
    // at once on the calling thread instead. A job must catch its own
    // exceptions; one that escapes is logged. Any thread.
    void post(Job job, Dropped dropped = {});

    // Refuses further jobs, runs `dropped` of the queued ones that have not
    // started and waits for the running one. Idempotent. Not from a job.
    void stop();

private:
    struct Entry {
        Job job;
        Dropped dropped;
    };
    void loop();

    std::mutex mutex_;      // guards queue_, stopping_ and the start of thread_
    std::mutex joinMutex_;  // one stop() joins thread_
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace dbus
