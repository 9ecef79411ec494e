#include "framework/dbus/CallInFlight.hpp"

#include "framework/dbus/SystemBus.hpp"

#include <giomm/cancellable.h>
#include <giomm/error.h>
#include <giomm/init.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace framework::dbus {

namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one call at the bus; written by its completion, which runs
// on the thread that iterates the object's main context.
struct Sent {
    Glib::VariantContainerBase parameters;
    bool done = false;
    Glib::VariantContainerBase reply;
    std::exception_ptr error;
    bool overdue = false;  // a caller's time-out passed while it waited
};

bool sameParameters(const Glib::VariantContainerBase& a, const Glib::VariantContainerBase& b)
{
    if (!a.gobj() || !b.gobj())
        return !a.gobj() && !b.gobj();
    return a.equal(b);
}

[[noreturn]] void throwTimedOut()
{
    // The text GDBus gives a call whose own time-out passed.
    throw Gio::Error(Gio::Error::TIMED_OUT, "Timeout was reached");
}

gboolean setFlag(gpointer flag)
{
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

struct CallInFlight::State {
    Target target;
    Glib::RefPtr<Gio::DBus::Connection> connection;  // empty: the shared one
    GMainContext* context = g_main_context_new();  // where the answers are taken
    Glib::RefPtr<Gio::Cancellable> cancellable;
    // Held by the thread in call(): it alone sends, iterates `context` and
    // touches `sent`.
    std::timed_mutex calling;
    std::shared_ptr<Sent> sent;  // the call at the bus, or the last one
    std::atomic<bool> inFlight{false};
    std::atomic<unsigned> sentCount{0};
    std::atomic<unsigned> joined{0};
    std::atomic<unsigned> overdue{0};
    std::atomic<unsigned> late{0};

    State()
    {
        // Before the first giomm object: its wrapper needs giomm's types.
        Gio::init();
        cancellable = Gio::Cancellable::create();
    }
    ~State() { g_main_context_unref(context); }

    // Takes the answers that came since the last look, without waiting.
    void takeArrived()
    {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }

    // Waits until `call` is done or `until` has come; whether it is done.
    bool waitFor(const std::shared_ptr<Sent>& call, Clock::time_point until)
    {
        takeArrived();
        if (call->done)
            return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return false;
        bool expired = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), G_MAXUINT)));
        g_source_set_callback(timer, &setFlag, &expired, nullptr);
        g_source_attach(timer, context);
        while (!call->done && !expired)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        return call->done;
    }

    void send(const Glib::VariantContainerBase& parameters)
    {
        const Glib::RefPtr<Gio::DBus::Connection> bus = connection ? connection : getSystemBusConnection();
        auto call = std::make_shared<Sent>();
        call->parameters = parameters;
        // The completion is taken from `context`, which only call() iterates.
        g_main_context_push_thread_default(context);
        try {
            bus->call(
                target.objectPath, target.interfaceName, target.method, parameters,
                [this, call, bus](const Glib::RefPtr<Gio::AsyncResult>& result) {
                    try {
                        call->reply = bus->call_finish(result);
                    } catch (...) {
                        call->error = std::current_exception();
                    }
                    call->done = true;
                    inFlight = false;
                    if (call->overdue)
                        ++late;
                },
                cancellable, target.busName, G_MAXINT);
        } catch (...) {
            g_main_context_pop_thread_default(context);
            throw;
        }
        g_main_context_pop_thread_default(context);
        sent = std::move(call);
        inFlight = true;
        ++sentCount;
    }

    Glib::VariantContainerBase call(const Glib::VariantContainerBase& parameters, std::chrono::milliseconds timeout)
    {
        const Clock::time_point until = Clock::now() + timeout;
        std::unique_lock<std::timed_mutex> lock(calling, std::defer_lock);
        if (!lock.try_lock_until(until)) {
            ++overdue;
            throwTimedOut();
        }
        takeArrived();
        if (sent && sent->done)
            sent.reset();  // answered while nobody waited: no later call's answer
        if (sent && !sameParameters(sent->parameters, parameters)) {
            // Another call waits at the bus: this one goes out once it has ended.
            if (!waitFor(sent, until))
                overdueNow();
            sent.reset();
        }
        if (sent)
            ++joined;
        else
            send(parameters);
        if (!waitFor(sent, until))
            overdueNow();
        const std::shared_ptr<Sent> answered = std::exchange(sent, nullptr);
        if (answered->error)
            std::rethrow_exception(answered->error);
        return answered->reply;
    }

    // The caller's time-out has passed: the call stays in flight.
    [[noreturn]] void overdueNow()
    {
        sent->overdue = true;
        ++overdue;
        throwTimedOut();
    }

    // Drops the call in flight: its completion (cancelled) is taken here,
    // so that nothing of it stays queued on `context`.
    void stop()
    {
        std::lock_guard<std::timed_mutex> lock(calling);
        cancellable->cancel();
        if (sent)
            waitFor(sent, Clock::now() + std::chrono::seconds(5));
        sent.reset();
        takeArrived();
    }
};

CallInFlight::CallInFlight(Target target, Glib::RefPtr<Gio::DBus::Connection> connection)
    : state_(std::make_shared<State>())
{
    state_->target = std::move(target);
    state_->connection = std::move(connection);
}

CallInFlight::~CallInFlight()
{
    state_->stop();
}

const CallInFlight::Target& CallInFlight::target() const
{
    return state_->target;
}

Glib::VariantContainerBase CallInFlight::call(const Glib::VariantContainerBase& parameters,
                                              std::chrono::milliseconds timeout)
{
    return state_->call(parameters, timeout);
}

CallInFlight::Counts CallInFlight::counts() const
{
    return {state_->sentCount.load(), state_->joined.load(), state_->overdue.load(), state_->late.load()};
}

bool CallInFlight::inFlight() const
{
    return state_->inFlight.load();
}

}  // namespace framework::dbus
