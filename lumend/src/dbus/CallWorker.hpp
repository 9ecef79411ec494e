#pragma once

// dbus::CallWorker: one thread that runs the method calls which wait for a
// peer (GetCompositeSchedule reads tessard), one after the other in arrival
// order, so that the main loop keeps answering every other call meanwhile.
// Each task answers its own invocation.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace dbus {

class CallWorker {
public:
    // Starts the thread.
    CallWorker();
    // Runs the tasks still queued (so that every accepted call is answered),
    // then ends and joins the thread. A task waiting for a peer delays it.
    ~CallWorker();
    CallWorker(const CallWorker&) = delete;
    CallWorker& operator=(const CallWorker&) = delete;

    // Queues `task`; any thread. A task must not throw (what it throws is
    // dropped).
    void post(std::function<void()> task);

private:
    void run();

    std::mutex mutex_;  // guards tasks_ and ending_
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace dbus
