#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace extensions {

// Runs posted calls one after the other, in the order in which they were
// posted, on one thread of its own. Notifications that leave a worker thread
// this way arrive in order and never hold up the worker; a call that throws
// is logged and the next one runs.
class Notifier {
public:
    // `name` appears in the log line of a failed call. Starts the thread.
    explicit Notifier(std::string name);

    // Discards calls not yet started and waits for a running one to return.
    // Destroying the notifier from one of its own calls is allowed: the
    // thread then ends on its own after that call.
    ~Notifier();

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Queues `call`; any thread, never blocks on a running call.
    void post(std::function<void()> call);

    // Waits until every call posted before has returned, or until `timeout`
    // has passed; returns whether the queue ran empty. For shutdown and tests.
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace extensions
