#pragma once

// One worker thread that runs queued jobs one after the other, in the order
// they were handed in. A daemon's D-Bus side hands it the method calls that
// may wait for a peer or the board, so that the main loop keeps serving
// while one is slow, and one caller's commands still take effect in the order
// sent. Each job answers its own call (or hands its answer back to the loop).
//
// At stop the jobs that have not started are dropped (their `dropped`
// function runs instead, to answer the caller) or, with RunQueued, still run
// so that every accepted call is answered. The thread starts with the first
// job.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace framework {

class CallWorker {
public:
    using Job = std::function<void()>;
    // Runs instead of a job that is dropped at stop.
    using Dropped = std::function<void()>;

    enum class AtStop { DropQueued, RunQueued };

    explicit CallWorker(AtStop atStop = AtStop::DropQueued);
    // stop().
    ~CallWorker();
    CallWorker(const CallWorker&) = delete;
    CallWorker& operator=(const CallWorker&) = delete;

    // Queues `job`; after close() `dropped` runs at once on the calling
    // thread instead. A job should catch its own exceptions; one that
    // escapes is logged and the worker goes on. Any thread.
    void post(Job job, Dropped dropped = {});

    // Refuses further jobs and, with DropQueued, runs `dropped` of the queued
    // ones that have not started; returns how many were dropped. Does not
    // wait. Idempotent. Any thread.
    std::size_t close();

    // close(), then waits for the running job (with RunQueued: for the
    // queued ones too). Idempotent. Not from a job.
    void stop();

private:
    struct Entry {
        Job job;
        Dropped dropped;
    };
    void loop();

    const AtStop atStop_;
    std::mutex mutex_;      // guards queue_, closed_ and the start of thread_
    std::mutex joinMutex_;  // one stop() joins thread_
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace framework
