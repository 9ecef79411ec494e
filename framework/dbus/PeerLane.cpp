#include "framework/dbus/PeerLane.hpp"

#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/dbuserror.h>
#include <giomm/error.h>
#include <giomm/init.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace framework::dbus {

namespace {

using Clock = std::chrono::steady_clock;

// The framework's thread of every lane of the process: it sends the calls,
// takes their answers and keeps the lanes' timers, on a main context of its
// own. Made at the first lane; stopped at the end of the process.
class LaneThread {
public:
    static LaneThread& get()
    {
        // Never destroyed: sources on the context may still hold lanes when
        // the process ends, and nothing of them must run then.
        static LaneThread* const thread = new LaneThread();
        return *thread;
    }

    GMainContext* context() const { return context_; }

    // Runs `work` on the lane thread (at once when called there).
    void post(std::function<void()> work) { invokeOnContext(context_, std::move(work)); }

    bool onThisThread() const { return std::this_thread::get_id() == id_; }

private:
    LaneThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE))
    {
        std::thread thread([context = context_, loop = loop_] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        id_ = thread.get_id();
        thread_ = std::move(thread);
        std::atexit(&LaneThread::stopAtExit);
    }

    // The process ends: the thread stops between two callbacks and is
    // joined, so that nothing of it runs while the statics go.
    static void stopAtExit()
    {
        LaneThread& self = get();
        if (!self.thread_.joinable() || self.onThisThread())
            return;
        self.post([loop = self.loop_] { g_main_loop_quit(loop); });
        self.thread_.join();
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::thread::id id_;
};

// The error a lane gives, as GDBus would give it.
std::shared_ptr<GError> makeError(GQuark domain, int code, const std::string& text)
{
    return {g_error_new_literal(domain, code, text.c_str()), &g_error_free};
}

std::shared_ptr<GError> timedOut()
{
    return makeError(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
}

[[noreturn]] void throwError(const GError* error)
{
    // Takes the copy; a D-Bus or GIO error comes as its giomm class.
    Glib::Error::throw_exception(g_error_copy(error));
    throw Glib::Error(g_error_copy(error));  // not reached: throw_exception throws
}

bool sameParameters(const Glib::VariantContainerBase& a, const Glib::VariantContainerBase& b)
{
    if (!a.gobj() || !b.gobj())
        return !a.gobj() && !b.gobj();
    return a.equal(b);
}

bool sameCall(const PeerLane::Call& a, const PeerLane::Call& b)
{
    return a.objectPath == b.objectPath && a.interfaceName == b.interfaceName && a.method == b.method &&
           a.kind == b.kind && a.key == b.key && a.replyType == b.replyType &&
           sameParameters(a.parameters, b.parameters);
}

// Why a call cannot be sent at all (GDBus would refuse it without an
// answer); nothing when it can.
std::optional<std::string> malformed(const std::string& busName, const PeerLane::Call& call)
{
    if (!g_dbus_is_name(busName.c_str()))
        return "\"" + busName + "\" is no bus name";
    if (!g_variant_is_object_path(call.objectPath.c_str()))
        return "\"" + call.objectPath + "\" is no object path";
    if (!g_dbus_is_interface_name(call.interfaceName.c_str()))
        return "\"" + call.interfaceName + "\" is no interface name";
    if (!g_dbus_is_member_name(call.method.c_str()))
        return "\"" + call.method + "\" is no method name";
    if (call.parameters.gobj() &&
        !g_variant_is_of_type(const_cast<GVariant*>(call.parameters.gobj()), G_VARIANT_TYPE_TUPLE))
        return "the parameters of " + call.method + " are no tuple";
    if (!call.replyType.empty() && !g_variant_type_string_is_valid(call.replyType.c_str()))
        return "\"" + call.replyType + "\" is no type";
    if (call.kind == PeerLane::Kind::Wish && call.key.empty())
        return "a wish of " + call.method + " has no key";
    return std::nullopt;
}

// How a call ended: its reply or its error.
struct Result {
    Glib::VariantContainerBase reply;
    std::shared_ptr<GError> error;
};

// A caller of the waiting form, shared between its thread and the lane's.
struct Waiter {
    std::mutex mutex;  // guards the members below
    std::condition_variable answered;
    bool done = false;
    bool gaveUp = false;  // its time-out passed; the result is nobody's
    Result result;
};

// One ask(), or one call() through its Waiter. Lane thread only, except
// the constant members.
struct Asker {
    ~Asker()
    {
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        if (context)
            g_main_context_unref(context);
    }

    Clock::time_point deadline;
    std::shared_ptr<Waiter> waiter;  // the waiting form
    // The asynchronous form.
    GMainContext* context = nullptr;  // where the outcome goes (a reference)
    std::weak_ptr<const void> alive;
    std::shared_ptr<const PeerLane::Outcome> outcome;
    GSource* timer = nullptr;  // its time-out, on the lane thread

    bool overdue = false;  // its time-out passed
    bool failedTold = false;

    // Whether the caller still wants the answer.
    bool waiting() const { return !overdue && (waiter || !alive.expired()); }
};

// One call in the lane, from its ask to its end.
struct Entry {
    enum class Stage {
        Waiting,   // not sent yet
        AtBus,     // sent, not answered
        Answered,  // a wish answered with success, handed on once the wishes before it are answered
    };

    PeerLane::Call call;
    Stage stage = Stage::Waiting;
    std::vector<std::shared_ptr<Asker>> askers;
    Clock::time_point firstDeadline;   // the first caller's time-out
    Clock::time_point overdueAt;       // sent: when it no longer holds a wish back
    Glib::VariantContainerBase reply;  // Answered: the reply handed on later
    std::uint64_t sequence = 0;        // sent: its place among the calls sent on the lane, from 1
    bool probe = false;                // the lane's own request, asked by no caller
    bool lost = false;                 // a wish at the bus whose reply no longer holds anything back
};

const char* const propertiesInterface = "org.freedesktop.DBus.Properties";

// Whether a success of `call` shows that the peer has carried out what it
// got before it: every call but those that GDBus answers on its worker
// thread, beside the calls its main loop carries out.
bool answeredInOrder(const PeerLane::Call& call)
{
    return call.interfaceName != "org.freedesktop.DBus.Introspectable" &&
           call.interfaceName != "org.freedesktop.DBus.Peer";
}

// Whether `error` says that the peer has left (or never was there).
bool peerGone(const GError* error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

struct PeerLane::State : std::enable_shared_from_this<State> {
    State(std::string name, Settings laneSettings) : busName(std::move(name)), settings(std::move(laneSettings))
    {
        settings.atBus = std::max(settings.atBus, 1U);
    }
    ~State()
    {
        if (nextLook) {
            g_source_destroy(nextLook);
            g_source_unref(nextLook);
        }
    }

    const std::string busName;
    Settings settings;

    // The lanes of the process, by connection (none: the shared one) and
    // name.
    using Lanes = std::map<std::pair<GDBusConnection*, std::string>, std::weak_ptr<State>>;
    static std::mutex lanesMutex;  // guards lanes
    static Lanes lanes;

    // Lane thread only.
    std::list<std::shared_ptr<Entry>> lane;  // in the order asked
    std::list<std::shared_ptr<Entry>> probes;  // the lane's probes at the bus
    unsigned unanswered = 0;  // calls and probes at the bus
    GSource* nextLook = nullptr;  // when a wish held back by calls at the bus may go
    std::uint64_t sentLast = 0;  // the sequence of the call sent last
    // The sequence of the newest call sent that the peer has answered in
    // order with its method calls: what was sent before it has reached the
    // peer's loop.
    std::uint64_t answeredUpTo = 0;

    mutable std::mutex countsMutex;  // guards counts
    Counts counts;

    template <typename Change>
    void count(Change change)
    {
        std::lock_guard<std::mutex> lock(countsMutex);
        change(counts);
    }

    void publish()
    {
        const auto waiting = static_cast<unsigned>(std::count_if(
            lane.begin(), lane.end(), [](const auto& entry) { return entry->stage == Entry::Stage::Waiting; }));
        count([&](Counts& c) {
            c.unanswered = unanswered;
            c.mostUnanswered = std::max(c.mostUnanswered, unanswered);
            c.waiting = waiting;
        });
    }

    // --- handing outcomes to the callers -----------------------------------

    // Runs `work` with the asker's outcome on its context, unless `alive`
    // has expired by then.
    static void post(const Asker& asker, std::function<void(const Outcome&)> work)
    {
        GSource* idle = g_idle_source_new();
        g_source_set_priority(idle, G_PRIORITY_DEFAULT);
        attachOnce(idle, asker.context, [alive = asker.alive, outcome = asker.outcome, work = std::move(work)] {
            const std::shared_ptr<const void> holding = alive.lock();
            if (holding)
                work(*outcome);
        });
        g_source_unref(idle);
    }

    static void failAsync(const Outcome& outcome, const std::string& why, bool overdue)
    {
        if (!outcome.failed)
            return;
        try {
            outcome.failed(why, overdue);
        } catch (...) {
        }
    }

    static void tell(Asker& asker, const Result& result)
    {
        if (asker.waiter) {
            std::lock_guard<std::mutex> lock(asker.waiter->mutex);
            if (!asker.waiter->gaveUp && !asker.waiter->done) {
                asker.waiter->result = result;
                asker.waiter->done = true;
                asker.waiter->answered.notify_all();
            }
            return;
        }
        const bool mayFail = !asker.failedTold;
        asker.failedTold = true;
        if (result.error) {
            if (mayFail)
                post(asker, [why = std::string(result.error->message)](const Outcome& outcome) {
                    failAsync(outcome, why, false);
                });
            return;
        }
        post(asker, [reply = result.reply, mayFail](const Outcome& outcome) {
            try {
                if (outcome.take)
                    outcome.take(reply);
            } catch (const Glib::Error& e) {
                if (mayFail)
                    failAsync(outcome, e.what(), false);
            } catch (const std::exception& e) {
                if (mayFail)
                    failAsync(outcome, e.what(), false);
            } catch (...) {
                if (mayFail)
                    failAsync(outcome, "unknown exception", false);
            }
        });
    }

    static void end(const Asker& asker)
    {
        if (asker.waiter)
            return;
        post(asker, [](const Outcome& outcome) {
            try {
                if (outcome.ended)
                    outcome.ended();
            } catch (...) {
            }
        });
    }

    // Ends `entry` with `result` for all of its callers and takes it out of
    // the lane.
    void finish(const std::shared_ptr<Entry>& entry, const std::optional<Result>& result)
    {
        lane.remove(entry);
        probes.remove(entry);
        for (const auto& asker : entry->askers) {
            if (result)
                tell(*asker, *result);
            end(*asker);
        }
        entry->askers.clear();
    }

    void finish(const std::shared_ptr<Entry>& entry, const std::shared_ptr<GError>& error)
    {
        finish(entry, Result{{}, error});
    }

    // Hands on the success of every answered wish that no earlier wish holds
    // back any more.
    void handOnAnswered()
    {
        bool earlierOpen = false;
        for (auto it = lane.begin(); it != lane.end();) {
            const std::shared_ptr<Entry> entry = *it++;
            if (entry->stage == Entry::Stage::Answered && !earlierOpen)
                finish(entry, Result{entry->reply, nullptr});
            else if (entry->call.kind == Kind::Wish && entry->stage != Entry::Stage::Answered && !lost(*entry))
                earlierOpen = true;
        }
    }

    // --- the lane ----------------------------------------------------------

    void accept(const Call& call, const std::shared_ptr<Asker>& asker)
    {
        if (const auto why = malformed(busName, call)) {
            finishAlone(asker, makeError(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, *why));
            return;
        }
        if (!asker->waiter)
            armTimer(asker);
        if (const std::shared_ptr<Entry> same = joinable(call)) {
            same->askers.push_back(asker);
            count([](Counts& c) { ++c.joined; });
            return;
        }
        auto entry = std::make_shared<Entry>();
        entry->call = call;
        entry->firstDeadline = asker->deadline;
        entry->askers.push_back(asker);
        if (call.kind == Kind::Wish) {
            replaceWaitingWish(*entry);
        } else if (settings.failWhenFull && unanswered >= settings.atBus) {
            count([](Counts& c) { ++c.refused; });
            finishAlone(asker, makeError(G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                         std::to_string(unanswered) + " calls to " + busName + " are unanswered"));
            return;
        }
        lane.push_back(entry);
        pump();
    }

    // The call that `call` joins: the newest of the lane when it is the
    // same, or for a request any same request not answered yet.
    std::shared_ptr<Entry> joinable(const Call& call) const
    {
        if (!lane.empty() && sameCall(lane.back()->call, call))
            return lane.back();
        if (call.kind != Kind::Request)
            return nullptr;
        for (const auto& entry : lane)
            if (sameCall(entry->call, call))
                return entry;
        return nullptr;
    }

    // A wish of the new entry's key that has not gone out yet is dropped;
    // its callers hear the new one's answer when it is the same call,
    // `overtaken` otherwise.
    void replaceWaitingWish(Entry& newer)
    {
        const auto older = std::find_if(lane.begin(), lane.end(), [&](const auto& entry) {
            return entry->stage == Entry::Stage::Waiting && entry->call.kind == Kind::Wish &&
                   entry->call.key == newer.call.key;
        });
        if (older == lane.end())
            return;
        const std::shared_ptr<Entry> replaced = *older;
        count([](Counts& c) { ++c.overtaken; });
        if (sameCall(replaced->call, newer.call)) {
            newer.firstDeadline = std::min(newer.firstDeadline, replaced->firstDeadline);
            newer.askers.insert(newer.askers.begin(), replaced->askers.begin(), replaced->askers.end());
            replaced->askers.clear();
            finish(replaced, std::nullopt);
            return;
        }
        finish(replaced, makeError(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Overtaken by a later call of " + newer.call.key));
    }

    // An asker whose call never joins the lane.
    void finishAlone(const std::shared_ptr<Asker>& asker, const std::shared_ptr<GError>& error)
    {
        tell(*asker, Result{{}, error});
        end(*asker);
    }

    void armTimer(const std::shared_ptr<Asker>& asker)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(asker->deadline - Clock::now());
        asker->timer = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(left.count(), 0, G_MAXUINT)));
        attachOnce(asker->timer, LaneThread::get().context(),
                   [weak = weak_from_this(), asker = std::weak_ptr<Asker>(asker)] {
                       const auto state = weak.lock();
                       const auto timedOut = asker.lock();
                       if (state && timedOut)
                           state->passedTimeout(*timedOut);
                   });
    }

    // An asynchronous caller's time-out has passed while its call is in the
    // lane.
    void passedTimeout(Asker& asker)
    {
        count([](Counts& c) { ++c.overdue; });
        if (!asker.failedTold) {
            asker.failedTold = true;
            post(asker, [](const Outcome& outcome) { failAsync(outcome, "Timeout was reached", true); });
        }
        stoppedWaiting(asker);
    }

    // A caller no longer waits: a request nobody waits for is dropped
    // before it goes out.
    void stoppedWaiting(Asker& asker)
    {
        asker.overdue = true;
        for (auto it = lane.begin(); it != lane.end(); ++it) {
            const std::shared_ptr<Entry> entry = *it;
            const bool mine = std::any_of(entry->askers.begin(), entry->askers.end(),
                                          [&](const auto& each) { return each.get() == &asker; });
            if (!mine)
                continue;
            if (entry->stage == Entry::Stage::Waiting && entry->call.kind == Kind::Request &&
                std::none_of(entry->askers.begin(), entry->askers.end(),
                             [](const auto& each) { return each->waiting(); })) {
                count([](Counts& c) { ++c.dropped; });
                finish(entry, std::nullopt);
                pump();
            }
            return;
        }
    }

    // Sends what may go out now, in the order asked.
    void pump()
    {
        while (true) {
            const auto head = std::find_if(lane.begin(), lane.end(),
                                           [](const auto& entry) { return entry->stage == Entry::Stage::Waiting; });
            if (head == lane.end() || unanswered >= settings.atBus)
                break;
            const std::shared_ptr<Entry> entry = *head;
            if (entry->call.kind == Kind::Wish) {
                if (heldBack())
                    break;
                if (const std::shared_ptr<Entry> before = unansweredWish(entry->call.key)) {
                    probeAfter(*before);
                    break;
                }
            }
            send(entry);
        }
        publish();
    }

    // Whether `entry`, a wish at the bus past its time-out, no longer holds
    // anything back: the peer has answered a call sent after it, so it got
    // this one before; its reply is lost, or comes later, after the peer
    // carried it out.
    bool lost(Entry& entry)
    {
        if (entry.lost)
            return true;
        if (entry.stage != Entry::Stage::AtBus || entry.call.kind != Kind::Wish || answeredUpTo <= entry.sequence ||
            Clock::now() < entry.overdueAt)
            return false;
        entry.lost = true;
        count([](Counts& c) { ++c.lost; });
        return true;
    }

    // The newest wish of `key` at the bus that the peer has not answered
    // and that is not lost; none when there is none.
    std::shared_ptr<Entry> unansweredWish(const std::string& key)
    {
        std::shared_ptr<Entry> newest;
        for (const auto& entry : lane)
            if (entry->call.kind == Kind::Wish && entry->call.key == key && entry->stage == Entry::Stage::AtBus &&
                !lost(*entry) && (!newest || entry->sequence > newest->sequence))
                newest = entry;
        return newest;
    }

    // Sends a probe after `held`, a wish past its time-out, unless a probe
    // sent after it is at the bus already: a read of its interface's
    // properties on its object, which the peer answers on the loop that
    // carries out its method calls, in the order they came (GDBus
    // dispatches a Get or GetAll of a registered object on the object's
    // main context as it does a method call; Ping and Introspect it answers
    // on its worker thread).
    void probeAfter(const Entry& held)
    {
        for (const auto& probe : probes)
            if (probe->sequence > held.sequence)
                return;
        auto probe = std::make_shared<Entry>();
        probe->probe = true;
        probe->call.objectPath = held.call.objectPath;
        probe->call.interfaceName = propertiesInterface;
        probe->call.method = "GetAll";
        probe->call.parameters = Glib::VariantContainerBase::create_tuple(
            Glib::Variant<Glib::ustring>::create(held.call.interfaceName));
        probes.push_back(probe);
        send(probe);
    }

    // Whether a call at the bus has not passed its time-out yet; if so,
    // looks again when the first of them has.
    bool heldBack()
    {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> first;
        for (const auto& entry : lane)
            if (entry->stage == Entry::Stage::AtBus && entry->overdueAt > now)
                first = std::min(first.value_or(entry->overdueAt), entry->overdueAt);
        if (!first)
            return false;
        lookAgainAt(*first);
        return true;
    }

    void lookAgainAt(Clock::time_point when)
    {
        if (nextLook) {
            g_source_destroy(nextLook);
            g_source_unref(nextLook);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
        nextLook = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(left.count(), 0, G_MAXUINT)));
        attachOnce(nextLook, LaneThread::get().context(), [weak = weak_from_this()] {
            if (const auto state = weak.lock())
                state->pump();
        });
    }

    struct Completion {
        std::shared_ptr<State> state;  // the lane lives while a call is at the bus
        std::shared_ptr<Entry> entry;
        Glib::RefPtr<Gio::DBus::Connection> bus;
    };

    void send(const std::shared_ptr<Entry>& entry)
    {
        Glib::RefPtr<Gio::DBus::Connection> bus = settings.connection;
        try {
            if (!bus)
                bus = getSystemBusConnection();
        } catch (const Glib::Error& e) {
            finish(entry, std::shared_ptr<GError>(g_error_copy(e.gobj()), &g_error_free));
            return;
        }
        if (bus->is_closed()) {
            finish(entry, makeError(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed"));
            return;
        }
        entry->stage = Entry::Stage::AtBus;
        entry->overdueAt = Clock::now() + (entry->probe ? std::chrono::milliseconds(0) : entry->call.timeout);
        entry->sequence = ++sentLast;
        ++unanswered;
        if (entry->probe)
            count([](Counts& c) { ++c.probes; });
        else
            count([](Counts& c) { ++c.sent; });
        const Call& call = entry->call;
        // No time-out of its own at the bus: the caller's is only how long it
        // waits (see the header).
        g_dbus_connection_call(bus->gobj(), busName.c_str(), call.objectPath.c_str(), call.interfaceName.c_str(),
                               call.method.c_str(), const_cast<GVariant*>(call.parameters.gobj()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &State::onReply,
                               new Completion{shared_from_this(), entry, bus});
    }

    static void onReply(GObject*, GAsyncResult* result, gpointer data)
    {
        const std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(completion->bus->gobj(), result, &error);
        Result outcome;
        if (error)
            outcome.error.reset(handoff::takeError(error), &g_error_free);  // GDBus's worker may have made it
        else
            outcome.reply = Glib::VariantContainerBase(reply, false);
        completion->state->answered(completion->entry, std::move(outcome));
    }

    void answered(const std::shared_ptr<Entry>& entry, Result result)
    {
        --unanswered;
        publish();  // before a caller hears of it
        if (entry->probe) {
            probeAnswered(entry, result);
            return;
        }
        if (!result.error && answeredInOrder(entry->call))
            answeredUpTo = std::max(answeredUpTo, entry->sequence);
        if (Clock::now() >= entry->firstDeadline)
            count([](Counts& c) { ++c.late; });
        const Call& call = entry->call;
        if (!result.error && !call.replyType.empty() && result.reply.get_type_string() != call.replyType)
            result.error = makeError(G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                     "The reply of " + call.method + " has type " + result.reply.get_type_string() +
                                         ", not " + call.replyType);
        if (result.error && g_error_matches(result.error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED)) {
            // The connection has gone: nothing waiting goes out on it, nor on
            // the next one without its caller asking again.
            finish(entry, result);
            for (const auto& waiting : std::list<std::shared_ptr<Entry>>(lane))
                if (waiting->stage == Entry::Stage::Waiting)
                    finish(waiting, result);
        } else if (result.error || call.kind == Kind::Request) {
            finish(entry, result);
        } else {
            entry->stage = Entry::Stage::Answered;
            entry->reply = result.reply;
        }
        handOnAnswered();
        pump();
    }

    // Any answer to a probe ends the wait for it: its error too, which shows
    // no order (a refusal of the bus, a peer that serves no such object),
    // but a wait for a proof that never comes would hold the lane for good.
    void probeAnswered(const std::shared_ptr<Entry>& probe, const Result& result)
    {
        probes.remove(probe);
        if (result.error && g_error_matches(result.error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED)) {
            publish();
            return;
        }
        if (result.error && !peerGone(result.error.get()))
            WALLBOX_LOG(LOG_WARNING,
                        "%s answered the probe of a call past its time-out with an error: %s; the call counts as "
                        "lost",
                        busName.c_str(), result.error->message);
        answeredUpTo = std::max(answeredUpTo, probe->sequence);
        handOnAnswered();
        pump();
    }
};

std::mutex PeerLane::State::lanesMutex;
PeerLane::State::Lanes PeerLane::State::lanes;

std::shared_ptr<PeerLane> PeerLane::of(const std::string& busName, Settings settings)
{
    // Before the first giomm object: its wrappers need giomm's types.
    Gio::init();
    std::lock_guard<std::mutex> lock(State::lanesMutex);
    auto& lanes = State::lanes;
    std::weak_ptr<State>& known = lanes[{settings.connection ? settings.connection->gobj() : nullptr, busName}];
    std::shared_ptr<State> state = known.lock();
    if (!state) {
        state = std::make_shared<State>(busName, std::move(settings));
        known = state;
    }
    for (auto it = lanes.begin(); it != lanes.end();)
        it = it->second.expired() ? lanes.erase(it) : std::next(it);
    return std::shared_ptr<PeerLane>(new PeerLane(std::move(state)));
}

std::shared_ptr<PeerLane> PeerLane::of(const std::string& busName)
{
    return of(busName, Settings());
}

PeerLane::PeerLane(std::shared_ptr<State> state) : state_(std::move(state)) {}

PeerLane::~PeerLane() = default;

const std::string& PeerLane::busName() const
{
    return state_->busName;
}

Glib::VariantContainerBase PeerLane::call(const Call& call)
{
    auto asker = std::make_shared<Asker>();
    asker->deadline = Clock::now() + call.timeout;
    asker->waiter = std::make_shared<Waiter>();
    const std::shared_ptr<Waiter> waiter = asker->waiter;
    LaneThread::get().post([state = state_, call, asker] { state->accept(call, asker); });

    std::unique_lock<std::mutex> lock(waiter->mutex);
    if (!waiter->answered.wait_until(lock, asker->deadline, [&] { return waiter->done; })) {
        waiter->gaveUp = true;
        lock.unlock();
        state_->count([](Counts& c) { ++c.overdue; });
        LaneThread::get().post([state = state_, asker] { state->stoppedWaiting(*asker); });
        throwError(timedOut().get());
    }
    const Result result = waiter->result;
    lock.unlock();
    if (result.error)
        throwError(result.error.get());
    return result.reply;
}

void PeerLane::ask(const Call& call, std::weak_ptr<const void> alive, Outcome outcome)
{
    auto asker = std::make_shared<Asker>();
    asker->deadline = Clock::now() + call.timeout;
    asker->context = g_main_context_ref_thread_default();
    asker->alive = std::move(alive);
    asker->outcome = std::make_shared<const Outcome>(std::move(outcome));
    LaneThread::get().post([state = state_, call, asker] { state->accept(call, asker); });
}

PeerLane::Counts PeerLane::counts() const
{
    std::lock_guard<std::mutex> lock(state_->countsMutex);
    return state_->counts;
}

std::chrono::milliseconds peerCallTimeoutFromEnvironment(std::chrono::milliseconds defaults)
{
#ifndef WALLBOX_TEST_BUILD
    // The shipped build keeps its time-outs whatever the environment says.
    return defaults;
#else
    const char* text = std::getenv("WALLBOX_PEER_CALL_TIMEOUT_MS");
    if (!text || *text == '\0')
        return defaults;
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || ms < 1 || ms > 24LL * 3600 * 1000) {
        WALLBOX_LOG(LOG_WARNING, "WALLBOX_PEER_CALL_TIMEOUT_MS \"%s\" is not a number of milliseconds: using %lld ms",
                    text, static_cast<long long>(defaults.count()));
        return defaults;
    }
    WALLBOX_LOG(LOG_INFO, "WALLBOX_PEER_CALL_TIMEOUT_MS: calls to peers wait %lld ms", ms);
    return std::chrono::milliseconds(ms);
#endif
}

}  // namespace framework::dbus
