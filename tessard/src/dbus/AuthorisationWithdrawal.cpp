#include "dbus/AuthorisationWithdrawal.hpp"

#include "dbus/PeerProxy.hpp"

#include "framework/Backoff.hpp"
#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"

#include <gio/gio.h>

#include <atomic>
#include <string>
#include <utility>

namespace dbus {

namespace {

const char* const gatewardenName = "com.kovanta.gatewarden";
const char* const managementPath = "/com/kovanta/Gatewarden1";
const char* const managementInterface = "com.kovanta.Authorization1.Management";
const char* const boardsPath2 = "/com/kovanta/Gatewarden2/PowerBoards/";
const char* const stateInterface2 = "com.kovanta.Authorization2.State";

// The board's authorisation in an answer of GetAll (a{sv}); none when a
// value lacks or has another type.
std::optional<Charging::GatewardenAuthorisation> authorisationIn(GVariant* reply)
{
    GVariant* all = g_variant_get_child_value(reply, 0);
    GVariant* status = g_variant_lookup_value(all, "ChargingAuthStatus", G_VARIANT_TYPE_UINT32);
    GVariant* tag = g_variant_lookup_value(all, "AuthorizedTag", nullptr);
    g_variant_unref(all);
    const Glib::VariantBase tagValue = Glib::wrap(tag, false);  // takes the reference; null: empty
    const std::optional<Charging::AuthorizedTag> authorizedTagNow = authorizedTag(tagValue);
    if (status == nullptr)
        return std::nullopt;
    const std::uint32_t statusNow = g_variant_get_uint32(status);
    g_variant_unref(status);
    if (!authorizedTagNow)
        return std::nullopt;
    return Charging::GatewardenAuthorisation{statusNow, *authorizedTagNow};
}

}  // namespace

struct AuthorisationWithdrawal::State : std::enable_shared_from_this<State> {
    State(Hold theHold, Settings theSettings)
        : hold(std::move(theHold)),
          settings(std::move(theSettings)),
          context(g_main_context_ref_thread_default()),
          cancellable(g_cancellable_new()),
          waits(framework::Backoff::Settings{settings.firstRetry, settings.longestRetry})
    {
    }
    ~State()
    {
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }

    // The main context's thread only (the fields below too).
    void askNow();
    void read();
    void onRead(GObject* source, GAsyncResult* result);
    void onCalled(GObject* source, GAsyncResult* result);
    // The reply of the call in flight, which has ended; none when it failed
    // (logged with `what`, as failed()).
    GVariant* finish(GObject* source, GAsyncResult* result, const char* what);
    // Logged at warning the first time in a row, at debug again.
    void failed(const char* what, const char* why);
    void retryLater();
    void stopTimer();
    // `done` on this thread once the call ends, unless stopped by then.
    gpointer completion(void (State::*done)(GObject*, GAsyncResult*));

    const Hold hold;
    const Settings settings;
    GMainContext* const context;
    GCancellable* const cancellable;
    Glib::RefPtr<Gio::DBus::Connection> connection;
    framework::Backoff waits;  // between the tries; afresh with the next hold
    GSource* timer = nullptr;
    bool inFlight = false;
    bool stopped = false;
    unsigned failuresInARow = 0;
    std::atomic<unsigned> reads{0};
    std::atomic<unsigned> calls{0};
    std::atomic<unsigned> failures{0};
};

AuthorisationWithdrawal::AuthorisationWithdrawal(Hold hold, Settings settings)
    : state_(std::make_shared<State>(std::move(hold), std::move(settings)))
{
    state_->connection = state_->settings.connection ? state_->settings.connection
                                                     : Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
}

AuthorisationWithdrawal::~AuthorisationWithdrawal()
{
    state_->stopped = true;
    state_->stopTimer();
    g_cancellable_cancel(state_->cancellable);
}

void AuthorisationWithdrawal::ask()
{
    framework::invokeOnContext(state_->context, [weak = std::weak_ptr<State>(state_)] {
        if (const auto state = weak.lock())
            state->askNow();
    });
}

AuthorisationWithdrawal::Counts AuthorisationWithdrawal::counts() const
{
    return {state_->reads.load(), state_->calls.load(), state_->failures.load()};
}

void AuthorisationWithdrawal::State::askNow()
{
    // A try in flight schedules the next one when it ends.
    if (stopped || inFlight)
        return;
    stopTimer();
    read();
}

gpointer AuthorisationWithdrawal::State::completion(void (State::*done)(GObject*, GAsyncResult*))
{
    return framework::AsyncReady::handOver(
        [weak = weak_from_this(), done](GObject* source, GAsyncResult* result) {
            const auto state = weak.lock();
            if (!state || state->stopped) {
                // Cancelled: the result is dropped.
                GError* error = nullptr;
                if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
                    g_variant_unref(reply);
                g_clear_error(&error);
                return;
            }
            ((*state).*done)(source, result);
        });
}

void AuthorisationWithdrawal::State::read()
{
    if (!hold.lasts()) {
        waits.reset();
        failuresInARow = 0;
        return;
    }
    inFlight = true;
    ++reads;
    const std::string path = boardsPath2 + std::to_string(settings.board);
    g_dbus_connection_call(connection->gobj(), gatewardenName, path.c_str(), "org.freedesktop.DBus.Properties",
                           "GetAll", g_variant_new("(s)", stateInterface2), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NONE, static_cast<int>(settings.timeout.count()), cancellable,
                           &framework::AsyncReady::callback, completion(&State::onRead));
}

GVariant* AuthorisationWithdrawal::State::finish(GObject* source, GAsyncResult* result, const char* what)
{
    inFlight = false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        g_dbus_error_strip_remote_error(error);
        failed(what, error->message);
        g_error_free(error);
    }
    return reply;
}

void AuthorisationWithdrawal::State::onRead(GObject* source, GAsyncResult* result)
{
    const char* const readFailed = "Reading gatewarden's authorisation for its withdrawal failed";
    GVariant* reply = finish(source, result, readFailed);
    if (reply == nullptr) {
        retryLater();
        return;
    }
    const std::optional<Charging::GatewardenAuthorisation> now = authorisationIn(reply);
    g_variant_unref(reply);
    if (!now) {
        failed(readFailed, "its answer holds no ChargingAuthStatus and AuthorizedTag");
        retryLater();
        return;
    }
    if (!hold.lasts()) {
        retryLater();
        return;
    }
    if (!hold.wanted(*now)) {
        WALLBOX_LOG(LOG_DEBUG, "gatewarden's authorisation is %u with a tag of type %u now: nothing to withdraw",
                    now->status, now->tag.type);
        retryLater();  // looked at again while the hold lasts
        return;
    }
    inFlight = true;
    ++calls;
    WALLBOX_LOG(LOG_DEBUG, "Calling Method: %s.RemoteDeauthorization (%s): parameters: N/A", managementInterface,
                managementPath);
    g_dbus_connection_call(connection->gobj(), gatewardenName, managementPath, managementInterface,
                           "RemoteDeauthorization", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(settings.timeout.count()), cancellable, &framework::AsyncReady::callback,
                           completion(&State::onCalled));
}

void AuthorisationWithdrawal::State::onCalled(GObject* source, GAsyncResult* result)
{
    if (GVariant* reply = finish(source, result, "Withdrawing gatewarden's authorisation failed")) {
        g_variant_unref(reply);
        failuresInARow = 0;
        WALLBOX_LOG(LOG_DEBUG, "Method returned: N/A");
    }
    // Its effect is gatewarden's 0, which ends the hold; until that is seen
    // it is asked again.
    retryLater();
}

void AuthorisationWithdrawal::State::failed(const char* what, const char* why)
{
    ++failures;
    WALLBOX_LOG(failuresInARow++ == 0 ? LOG_WARNING : LOG_DEBUG, "%s: %s", what, why);
}

void AuthorisationWithdrawal::State::retryLater()
{
    if (stopped)
        return;
    if (!hold.lasts()) {
        waits.reset();
        failuresInARow = 0;
        return;
    }
    stopTimer();
    const std::chrono::milliseconds wait = waits.next();
    timer = g_timeout_source_new(static_cast<guint>(wait.count()));
    framework::attachOnce(timer, context, [weak = weak_from_this()] {
        if (const auto state = weak.lock()) {
            g_source_unref(std::exchange(state->timer, nullptr));
            state->askNow();
        }
    });
}

void AuthorisationWithdrawal::State::stopTimer()
{
    if (timer == nullptr)
        return;
    g_source_destroy(timer);
    g_source_unref(std::exchange(timer, nullptr));
}

}  // namespace dbus
