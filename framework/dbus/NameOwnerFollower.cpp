/*
 * Follows the owner of one bus name, or of the names in a namespace, and reports changes to a
 * handler. The constructor subscribes to NameOwnerChanged and then asks for the present state:
 * GetNameOwner for a single name, ListNames and a GetNameOwner per matching name for a namespace.
 * Signals and answers meet in State::report, which drops repeats. The slots share State, whose
 * open flag silences them once the follower is gone. Failed questions are asked again after a
 * wait, while ownerNow asks once and blocks.
 */
#include "framework/dbus/NameOwnerFollower.hpp"

#include "framework/Backoff.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/init.h>
#include <glibmm/main.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace framework::dbus {

namespace {

constexpr const char* busDaemon = "org.freedesktop.DBus";
constexpr const char* busDaemonPath = "/org/freedesktop/DBus";
constexpr const char* noOwnerError = "org.freedesktop.DBus.Error.NameHasNoOwner";

// The bus's answer for a name without an owner.
bool isNoOwner(const Glib::Error& error)
{
    // Returns an allocated string, or null when the error did not come from a peer, such as a
    // local timeout. It is freed after the comparison has copied it.
    gchar* remote = g_dbus_error_get_remote_error(error.gobj());
    const bool noOwner = remote != nullptr && std::string(remote) == noOwnerError;
    g_free(remote);
    return noOwner;
}

// The owner in a reply of GetNameOwner.
std::string ownerIn(const Glib::VariantContainerBase& reply)
{
    // A reply of another shape counts as no owner, which the empty string stands for throughout.
    if (reply.get_type_string() != "(s)")
        return {};
    Glib::Variant<Glib::ustring> value;
    reply.get_child(value, 0);
    return value.get().raw();
}

Glib::VariantContainerBase getNameOwnerParameters(const std::string& name)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(name));
}

bool inNamespace(const std::string& name, const std::string& prefix)
{
    // The dot after the prefix keeps siblings out: for the prefix "a.b", "a.b" and "a.b.c" match,
    // but "a.bc" does not, as its character at index 3 is 'c'. The size test comes first so that
    // this index lies inside the name.
    return name == prefix || (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                              name[prefix.size()] == '.');
}

}  // namespace

// Shared with the subscription's and the asynchronous calls' slots, which GIO
// may hold a little beyond the follower's end.
struct NameOwnerFollower::State {
    std::string name;  // the name, or the namespace
    bool isNamespace = false;
    Handler handler;
    Settings settings;
    Glib::RefPtr<Glib::MainContext> context;  // where the questions are asked again
    bool open = true;                      // false once the follower is gone
    bool learnt = false;                   // single name: something has been reported
    std::map<std::string, std::string> owners;  // the last reported owner of each name
    std::map<unsigned, sigc::connection> waits;  // questions waiting to be asked again, by number
    unsigned nextWait = 0;

    // Reports `owner` of `who` unless it is the owner reported last.
    void report(const std::string& who, const std::string& owner, bool initial)
    {
        if (!open)
            return;
        const auto known = owners.find(who);
        // A single name's first report goes through even without an owner, so the handler learns
        // that nobody is there. For a free name, the answer "" is reported, a second "" is
        // dropped, ":1.5" is reported and a repeated ":1.5" is dropped. In a namespace, an empty
        // owner of an unknown name is dropped at once.
        const bool first = !isNamespace && !learnt;
        if (!first && (known == owners.end() ? owner.empty() : known->second == owner))
            return;
        // The records are updated before the handler runs, so owner() called from inside it gives
        // the new owner, and a handler that throws does not get the same change again.
        learnt = true;
        if (owner.empty())
            owners.erase(who);
        else
            owners[who] = owner;
        try {
            // A signal may overtake the first answer; for a single name it is then marked as
            // initial too, and the answer that follows with the same owner is dropped as a repeat.
            handler(NameOwner{who, owner, initial || first});
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Handling the new owner of %s failed: %s", who.c_str(),
                        currentExceptionText().c_str());
        }
    }
};

NameOwnerFollower::NameOwnerFollower(const std::string& name, Handler handler, Connection connection,
                                     Settings settings)
    : NameOwnerFollower(name, false, std::move(handler), std::move(connection), std::move(settings))
{
}

std::unique_ptr<NameOwnerFollower> NameOwnerFollower::forNamespace(const std::string& prefix, Handler handler,
                                                                   Connection connection, Settings settings)
{
    return std::unique_ptr<NameOwnerFollower>(
        new NameOwnerFollower(prefix, true, std::move(handler), std::move(connection), std::move(settings)));
}

NameOwnerFollower::NameOwnerFollower(const std::string& name, bool isNamespace, Handler handler,
                                     Connection connection, Settings settings)
    : state_(std::make_shared<State>()), connection_(std::move(connection))
{
    Gio::init();
    if (!connection_)
        connection_ = getSystemBusConnection();
    state_->name = name;
    state_->isNamespace = isNamespace;
    state_->handler = std::move(handler);
    state_->settings = std::move(settings);
    // Taken from the constructing thread, whose context GDBus also uses to deliver the signals and
    // answers. Repeated questions thus run in the same place, and State gets by without a lock.
    state_->context = Glib::MainContext::get_thread_default();

    // The slot captures this shared pointer instead of the follower, so a late delivery still
    // finds a valid State.
    auto state = state_;
    subscription_ = connection_->signal_subscribe(
        [state](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
            // The signal carries the name, the old owner and the new owner. Index 2 is thus the
            // new one, empty when the name was given up.
            if (parameters.get_type_string() != "(sss)")
                return;
            Glib::Variant<Glib::ustring> who;
            Glib::Variant<Glib::ustring> owner;
            parameters.get_child(who, 0);
            parameters.get_child(owner, 2);
            const std::string whoText = who.get().raw();
            if (state->isNamespace ? inNamespace(whoText, state->name) : whoText == state->name)
                state->report(whoText, owner.get().raw(), false);
        },
        busDaemon, busDaemon, "NameOwnerChanged", busDaemonPath, name,
        isNamespace ? Gio::DBus::SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE : Gio::DBus::SIGNAL_FLAGS_NONE);

    // Asked after the match rule went out: the answer holds at least every
    // change that the subscription has not delivered yet.
    if (isNamespace)
        listNames(state_, connection_);
    else
        askOwner(state_, connection_, name);
}

void NameOwnerFollower::listNames(const std::shared_ptr<State>& state, const Connection& connection,
                                  unsigned failures)
{
    // failures counts the questions that failed before this one: 0 on the first, and the repeat is
    // started with one more.
    connection->call(
        busDaemonPath, busDaemon, "ListNames", Glib::VariantContainerBase(),
        [state, connection, failures](const Glib::RefPtr<Gio::AsyncResult>& result) {
            Glib::VariantContainerBase reply;
            try {
                reply = connection->call_finish(result);
            } catch (const Glib::Error& error) {
                askAgain(state, connection, "the names of " + state->name, error, failures + 1,
                         [state, connection, failures] { listNames(state, connection, failures + 1); });
                return;
            }
            if (failures > 0)
                WALLBOX_LOG(LOG_INFO, "The bus listed the names of %s after %u failed questions",
                            state->name.c_str(), failures);
            // The handler and the questions that follow run inside a GLib callback, which no
            // exception may leave.
            try {
                if (reply.get_type_string() != "(as)")
                    return;
                Glib::Variant<std::vector<Glib::ustring>> names;
                reply.get_child(names, 0);
                for (const Glib::ustring& who : names.get()) {
                    // ListNames returns the whole bus, unique names included, so the list is
                    // filtered here. A name already in owners was reported by a signal in the
                    // meantime and needs no question.
                    if (inNamespace(who.raw(), state->name) && state->owners.count(who.raw()) == 0)
                        askOwner(state, connection, who.raw());
                }
            } catch (...) {
                WALLBOX_LOG(LOG_ERR, "Listing the names of %s failed: %s", state->name.c_str(),
                            currentExceptionText().c_str());
            }
        },
        busDaemon);
    // Runs after each question is sent, repeats included, and before its answer is handled.
    if (state->settings.asked)
        state->settings.asked();
}

void NameOwnerFollower::askOwner(const std::shared_ptr<State>& state, const Connection& connection,
                                 const std::string& name, unsigned failures)
{
    connection->call(
        busDaemonPath, busDaemon, "GetNameOwner", getNameOwnerParameters(name),
        [state, connection, name, failures](const Glib::RefPtr<Gio::AsyncResult>& result) {
            std::string owner;
            try {
                owner = ownerIn(connection->call_finish(result));
            } catch (const Glib::Error& error) {
                // NameHasNoOwner is a valid answer and not a failure: owner stays empty and goes
                // to report(). A namespace member that vanished between ListNames and this
                // question ends here and is dropped there as unknown.
                if (!isNoOwner(error)) {
                    askAgain(state, connection, "the owner of " + name, error, failures + 1,
                             [state, connection, name, failures] { askOwner(state, connection, name, failures + 1); });
                    return;
                }
            }
            if (failures > 0)
                WALLBOX_LOG(LOG_INFO, "The bus named the owner of %s after %u failed questions", name.c_str(),
                            failures);
            state->report(name, owner, true);
        },
        busDaemon);
    if (state->settings.asked)
        state->settings.asked();
}

void NameOwnerFollower::askAgain(const std::shared_ptr<State>& state, const Connection& connection,
                                 const std::string& what, const Glib::Error& error, unsigned failures,
                                 std::function<void()> again)
{
    // An answer may come in after the destructor has run; no new timer may be started then, since
    // nobody would disconnect it.
    if (!state->open)
        return;
    if (connection->is_closed()) {
        // No answer will come on this connection any more.
        WALLBOX_LOG(LOG_ERR, "Asking for %s failed: %s", what.c_str(), error.what().c_str());
        return;
    }
    // failures is at least 1 here, because both callers pass their own count plus one.
    const std::chrono::milliseconds wait =
        Backoff::waitAfter({state->settings.firstRetry, state->settings.longestRetry}, failures);
    // Once at warning: a bus that stays busy would fill the journal.
    WALLBOX_LOG(failures == 1 ? LOG_WARNING : LOG_DEBUG, "Asking for %s failed: %s; asking again in %lld ms",
                what.c_str(), error.what().c_str(), static_cast<long long>(wait.count()));
    // The number lets the timer's slot find its own entry in waits, where the destructor looks for
    // the timers still to be disconnected.
    const unsigned number = state->nextWait++;
    state->waits[number] = state->context->signal_timeout().connect(
        [state, number, again = std::move(again)] {
            // The entry goes first because this timer is spent: returning false ends it after one
            // run, and a further failure adds a new entry under a new number.
            state->waits.erase(number);
            if (state->open)
                again();
            return false;
        },
        static_cast<unsigned>(wait.count()));
}

std::string ownerNow(const std::string& name, int timeout_ms, Glib::RefPtr<Gio::DBus::Connection> connection)
{
    Gio::init();
    if (!connection)
        connection = getSystemBusConnection();
    // Blocks the calling thread until the answer or the timeout. An empty result means that the
    // bus knows no owner; other errors are thrown on, so the caller can tell "nobody" from "could
    // not find out".
    try {
        return ownerIn(connection->call_sync(busDaemonPath, busDaemon, "GetNameOwner", getNameOwnerParameters(name),
                                             busDaemon, timeout_ms));
    } catch (const Glib::Error& error) {
        if (isNoOwner(error))
            return {};
        throw;
    }
}

NameOwnerFollower::~NameOwnerFollower()
{
    // Cleared first, so that answers still under way find it false in report() and askAgain(). The
    // timers are disconnected as well, and State itself is freed when the last slot that shares it
    // goes.
    state_->open = false;
    for (auto& [number, wait] : state_->waits)
        wait.disconnect();
    state_->waits.clear();
    connection_->signal_unsubscribe(subscription_);
}

std::string NameOwnerFollower::owner(const std::string& name) const
{
    // Reads just what was reported last and sends nothing to the bus. An empty name means the
    // followed one; an empty result means no owner or none learnt yet.
    const auto known = state_->owners.find(name.empty() ? state_->name : name);
    return known == state_->owners.end() ? std::string() : known->second;
}

}  // namespace framework::dbus
