/*
 * Sends an asynchronous D-Bus call and times the caller's patience separately. The reply callback
 * and the timer share one InFlight record: the reply stops the timer, is checked for its type and
 * goes to `take`, while the timer only marks the call overdue and reports that. The timer does not
 * cancel the call, so a late reply still reaches `take`, and `ended` comes last while the caller
 * lives.
 */
#include "dbus/CallWithoutWaiting.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <glibmm/main.h>

#include <algorithm>
#include <stdexcept>

namespace morvend::dbus {

namespace {

// A GLib callback runs these: nothing may leave them (glibmm would abort).
void fail(const CallOutcome& outcome, const std::string& why, bool overdue)
{
    try {
        if (outcome.failed)
            outcome.failed(why, overdue);
    } catch (...) {
    }
}

void end(const CallOutcome& outcome)
{
    try {
        if (outcome.ended)
            outcome.ended();
    } catch (...) {
    }
}

// One call between its sending and its end.
struct InFlight {
    std::weak_ptr<const void> alive;
    CallOutcome outcome;
    std::string method;
    std::string serviceName;
    std::string replyType;
    sigc::connection deadline;
    bool overdue = false;  // its time-out passed, reported to `failed`
};

}  // namespace

Glib::RefPtr<Glib::MainContext> callingContext()
{
    const Glib::RefPtr<Glib::MainContext> context = Glib::MainContext::get_thread_default();
    return context ? context : Glib::MainContext::get_default();
}

void callWithoutWaiting(const PeerCall& call, std::weak_ptr<const void> alive, CallOutcome outcome)
{
    Glib::RefPtr<Gio::DBus::Connection> connection;
    try {
        connection = framework::dbus::getSystemBusConnection();
    } catch (const Glib::Error& e) {
        fail(outcome, e.what(), false);
        end(outcome);
        return;
    }
    // Both callbacks hold this record, so it lives until the later of them has let go of it.
    auto inFlight = std::make_shared<InFlight>();
    inFlight->alive = std::move(alive);
    inFlight->outcome = std::move(outcome);
    inFlight->method = call.method;
    inFlight->serviceName = call.serviceName;
    inFlight->replyType = call.replyType;
    connection->call(
        call.objectPath, call.interfaceName, call.method, call.parameters,
        [inFlight, connection](Glib::RefPtr<Gio::AsyncResult>& result) {
            // Stopped first, so that an answered call is not reported overdue afterwards;
            // disconnecting a timer that has already fired does nothing.
            inFlight->deadline.disconnect();
            Glib::VariantContainerBase reply;
            std::string failure;
            try {
                reply = connection->call_finish(result);
                if (reply.get_type_string() != inFlight->replyType)
                    failure = inFlight->method + " answered " + reply.get_type_string();
            } catch (...) {
                failure = framework::currentExceptionText();
            }
            // The callbacks may point into the caller's object, so none of them runs once it is
            // gone, not even `ended`.
            if (inFlight->alive.expired())
                return;
            if (failure.empty()) {
                try {
                    inFlight->outcome.take(reply);
                } catch (...) {
                    failure = framework::currentExceptionText();
                }
            }
            // The timer has already reported this call to `failed`, which hears of a call at most
            // once. With a time-out of 5000 ms, an error reply after 7 s was reported at 5 s and
            // is only logged here.
            if (!failure.empty() && inFlight->overdue)
                WALLBOX_LOG(7, "%s of %s failed after its time-out: %s", inFlight->method.c_str(),
                            inFlight->serviceName.c_str(), failure.c_str());
            else if (!failure.empty())
                fail(inFlight->outcome, failure, false);
            end(inFlight->outcome);
        },
        call.serviceName, G_MAXINT);
    // The timer runs on the context that also delivers the reply, so the two callbacks take turns
    // and the record needs no lock. A time-out of 0 or less becomes 1 ms.
    inFlight->deadline = callingContext()->signal_timeout().connect(
        [inFlight] {
            if (!inFlight->alive.expired()) {
                inFlight->overdue = true;
                // The text GDBus gives a call whose own time-out passed.
                fail(inFlight->outcome, "Timeout was reached", true);
            }
            // Ends the timer after its first run.
            return false;
        },
        static_cast<unsigned int>(std::max<long long>(call.timeout.count(), 1)));
}

}  // namespace morvend::dbus
