#pragma once

#include "framework/CallWorker.hpp"

#include <atomic>
#include <functional>
#include <giomm/dbuserror.h>
#include <glibmm/main.h>
#include <glibmm/variant.h>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace dbus {

// Runs the method calls that must not hold the D-Bus main loop (core calls
// that wait for the power board, a reboot that waits for the end of the
// charging session) and hands their outcome back to the loop, which sends
// the reply. Meanwhile the loop serves other callers.
//
// Two lanes: one worker thread runs the ordinary calls one after the other
// in the order they were handed in, so the limits and commands of one caller
// reach the core in the order they were sent; a call that may wait for a
// long time runs on a thread of its own, so it holds up nobody. Signals of
// peers whose values the core must act on share the ordered lane
// (deliverInOrder), so they too reach the core in the order they arrived.
// The ordered lane is the framework's CallWorker.
class CallWorkers {
public:
    using Call = std::function<Glib::VariantContainerBase()>;

    // A call's reply, or the error to answer with instead.
    struct Outcome {
        Glib::VariantContainerBase reply;
        std::optional<Gio::DBus::Error> error;
    };
    using Answer = std::function<void(const Outcome&)>;

    // `loopContext`: the main context of the loop that sends the replies.
    explicit CallWorkers(Glib::RefPtr<Glib::MainContext> loopContext);
    // stop().
    ~CallWorkers();
    CallWorkers(const CallWorkers&) = delete;
    CallWorkers& operator=(const CallWorkers&) = delete;

    // Queues `call` for the worker thread; `answer` then runs on the loop's
    // context with its outcome. Any thread. Ignored after stop().
    void runInOrder(Call call, Answer answer);

    // Runs `call` on a thread of its own; `answer` as above. Ignored after
    // stop().
    void runAlone(Call call, Answer answer);

    // Queues `work` for the worker thread, in order with the calls of
    // runInOrder; nothing goes back to the loop (what it throws is logged).
    // For what the loop receives without a caller to answer: the values
    // of peers' signals that the core must bring to the board. Any thread.
    // Ignored after stop().
    void deliverInOrder(std::function<void()> work);

    // Refuses further calls, drops the queued calls that have not started
    // (their callers get no reply) and waits for the running ones, which may
    // be waiting in the core. Idempotent. Not from a call or an answer.
    void stop();

    // Runs `call` and catches whatever it throws: a Gio::DBus::Error is kept
    // as it is, anything else becomes Failed with the exception's text.
    static Outcome run(const Call& call) noexcept;

private:
    struct Task {
        Call call;
        Answer answer;
    };
    struct AloneThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Runs the task and posts its answer to the loop's context.
    void execute(const Task& task) const;
    void joinFinishedAloneThreads();  // with mutex_ held

    const Glib::RefPtr<Glib::MainContext> loopContext_;
    framework::CallWorker ordered_;  // drops its queued calls at stop
    std::mutex mutex_;               // guards stopping_ and alone_
    bool stopping_ = false;
    std::list<AloneThread> alone_;
};

}  // namespace dbus
