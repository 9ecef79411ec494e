#pragma once

#include "framework/CallWorker.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <giomm/dbuserror.h>
#include <glibmm/main.h>
#include <glibmm/variant.h>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
// The ordered lane is the framework's CallWorker. What the loop receives in
// one go (the calls and signals that waited for a hung tessard) is handed to
// the lane once the loop has taken it: `coalescing` after the first (at a
// low priority), and then once the bus round trip (`callsReceived`) has
// come back, so that every call that waited at the bus has come in. A call
// of a wish (a state it sets as a whole, the limit of a board) that still
// waits when a later call of the same wish comes is answered "replaced"
// (replacedError()) instead of carried out, so the core gets the latest
// wish at once.
class CallWorkers {
public:
    using Call = std::function<Glib::VariantContainerBase()>;

    // A call's reply, or the error to answer with instead.
    struct Outcome {
        Glib::VariantContainerBase reply;
        std::optional<Gio::DBus::Error> error;
        // The D-Bus name of the error when it is none of
        // org.freedesktop.DBus.Error's (empty: the error's own).
        Glib::ustring errorName;
    };
    using Answer = std::function<void(const Outcome&)>;
    // Calls `then` on the loop once what waits at the bus for the loop's
    // connection has been received (framework::dbus::BusRoundTrip).
    using CallsReceived = std::function<void(std::function<void()> then)>;

    // How long after a call the calls that came with it are taken before
    // they go to the lane.
    static constexpr std::chrono::milliseconds coalescing{20};

    // `loopContext`: the main context of the loop that sends the replies;
    // `callsReceived`: the round trip on the connection that receives the
    // calls (empty: none, `coalescing` only).
    explicit CallWorkers(Glib::RefPtr<Glib::MainContext> loopContext, CallsReceived callsReceived = {});
    // stop().
    ~CallWorkers();
    CallWorkers(const CallWorkers&) = delete;
    CallWorkers& operator=(const CallWorkers&) = delete;

    // Queues `call` for the worker thread; `answer` then runs on the loop's
    // context with its outcome. With a `wish`, a later call of the same wish
    // queued before this one has started replaces it: it is answered
    // replacedError() and not run. Any thread. Ignored after stop().
    void runInOrder(Call call, Answer answer, std::string wish = {});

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

    // The answer to a call that a later one of its wish replaced:
    // "com.kovanta.tessard.Error.Replaced", "Replaced by a later call of <wish>
    // before it was carried out".
    static Outcome replacedError(const std::string& wish);

private:
    struct Task {
        Call call;
        Answer answer;
        std::string wish;
        std::uint64_t serial = 0;  // of its wish
    };
    struct AloneThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Runs the task (unless a later one of its wish replaced it) and posts
    // its answer to the loop's context.
    void execute(const Task& task) const;
    void joinFinishedAloneThreads();  // with mutex_ held
    // `coalescing` after the first of a batch (on the loop): hands the batch
    // on once the bus round trip has come back.
    void taken();
    // Hands the tasks that wait for the loop to the ordered lane (on the loop).
    void handOn();

    const Glib::RefPtr<Glib::MainContext> loopContext_;
    const CallsReceived callsReceived_;
    // For the round trip's answer, which may come after this object has gone.
    const std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    framework::CallWorker ordered_;  // drops its queued calls at stop
    mutable std::mutex mutex_;       // guards the fields below
    bool stopping_ = false;
    std::list<AloneThread> alone_;
    std::deque<Task> waiting_;                    // for the loop to hand them on, in order
    GSource* handing_ = nullptr;                  // the batch's low-priority timeout, until it is handed on
    std::map<std::string, std::uint64_t> wishes_;  // the serial of each wish's latest call
};

}  // namespace dbus
