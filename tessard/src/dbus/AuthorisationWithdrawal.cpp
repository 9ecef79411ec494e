#include "dbus/AuthorisationWithdrawal.hpp"

#include "framework/Backoff.hpp"
#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"
#include "framework/dbus/PeerLane.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace dbus {

namespace {

using framework::dbus::PeerLane;

const char* const gatewardenName = "com.kovanta.gatewarden";
const char* const managementPath = "/com/kovanta/Gatewarden1";
const char* const managementInterface = "com.kovanta.Authorization1.Management";

constexpr std::uint32_t notAuthorised = 0;

// The text of a failure without the name of a D-Bus error before it
// ("GDBus.Error:<name>: <text>"), as g_dbus_error_strip_remote_error leaves
// it.
std::string withoutErrorName(const std::string& why)
{
    const std::string remote = "GDBus.Error:";
    if (why.rfind(remote, 0) != 0)
        return why;
    const std::size_t text = why.find(": ", remote.size());
    return text == std::string::npos ? why : why.substr(text + 2);
}

PeerLane::Call withdrawalCall(unsigned board, std::chrono::milliseconds timeout)
{
    PeerLane::Call call;
    call.objectPath = managementPath;
    call.interfaceName = managementInterface;
    call.method = "RemoteDeauthorization";
    call.kind = PeerLane::Kind::Wish;
    call.key = "gatewarden's authorisation of power board " + std::to_string(board);
    call.timeout = timeout;
    return call;
}

}  // namespace

struct AuthorisationWithdrawal::State : std::enable_shared_from_this<State> {
    State(Status theStatus, std::function<void()> theWithdrawn, Settings theSettings)
        : status(std::move(theStatus)),
          withdrawn(std::move(theWithdrawn)),
          settings(std::move(theSettings)),
          context(g_main_context_ref_thread_default()),
          waits(framework::Backoff::Settings{settings.firstRetry, settings.longestRetry})
    {
    }
    ~State() { g_main_context_unref(context); }

    // The main context's thread only (the fields below too).
    void start();
    void call();
    // What became of the call in the lane: answered (`failure` empty) or
    // failed; after its time-out too.
    void onCalled(const std::string& failure);
    // The call has no answer within the time-out: a failure, but it stays in
    // the lane.
    void onOverdue();
    // Ends the withdrawal when gatewarden has answered a call and reports 0.
    bool endIfWithdrawn();
    void retryLater();
    void stopTimer();

    const Status status;
    const std::function<void()> withdrawn;
    const Settings settings;
    GMainContext* const context;
    std::shared_ptr<PeerLane> lane;
    framework::Backoff waits;  // between the tries; afresh with each ask()
    GSource* timer = nullptr;
    bool lasts = false;     // a withdrawal is asked for
    bool answered = false;  // gatewarden has answered a call of it
    // A call waits for gatewarden's answer; none goes out beside it. Past
    // its time-out it stays in the lane: the bus keeps a slot of tessard's
    // connection for every call until gatewarden answers or leaves, so a
    // call sent anew after each time-out would cost one more slot each time
    // while gatewarden hangs.
    bool inFlight = false;
    bool overdue = false;  // ... past the time-out, counted as failed
    std::chrono::steady_clock::time_point sentAt;  // of the call in flight
    bool again = false;     // asked anew while a call was in flight
    bool stopped = false;
    unsigned failuresInARow = 0;
    std::atomic<unsigned> calls{0};
    std::atomic<unsigned> failures{0};
};

AuthorisationWithdrawal::AuthorisationWithdrawal(Status status, std::function<void()> withdrawn, Settings settings)
    : state_(std::make_shared<State>(std::move(status), std::move(withdrawn), std::move(settings)))
{
    PeerLane::Settings lane;
    lane.connection = state_->settings.connection;
    state_->lane = PeerLane::of(gatewardenName, lane);
}

AuthorisationWithdrawal::~AuthorisationWithdrawal()
{
    state_->stopped = true;
    state_->stopTimer();
}

void AuthorisationWithdrawal::ask()
{
    framework::invokeOnContext(state_->context, [weak = std::weak_ptr<State>(state_)] {
        if (const auto state = weak.lock())
            state->start();
    });
}

void AuthorisationWithdrawal::statusReported()
{
    if (state_->endIfWithdrawn())
        state_->stopTimer();
}

bool AuthorisationWithdrawal::lasts() const { return state_->lasts; }

AuthorisationWithdrawal::Counts AuthorisationWithdrawal::counts() const
{
    return {state_->calls.load(), state_->failures.load()};
}

void AuthorisationWithdrawal::State::start()
{
    if (stopped)
        return;
    WALLBOX_LOG(LOG_INFO, "Asking gatewarden to withdraw its authorisation of the power board");
    lasts = true;
    answered = false;
    waits.reset();
    failuresInARow = 0;
    stopTimer();
    if (inFlight) {
        again = true;  // what gatewarden answers now may be older than this ask
        return;
    }
    call();
}

void AuthorisationWithdrawal::State::call()
{
    inFlight = true;
    overdue = false;
    sentAt = std::chrono::steady_clock::now();
    ++calls;
    WALLBOX_LOG(LOG_DEBUG, "Calling Method: %s.RemoteDeauthorization (%s): parameters: N/A", managementInterface,
                managementPath);
    // Whether the call's outcome was taken: one that ends after its
    // time-out without an answer (an error then) is taken at its end.
    auto taken = std::make_shared<bool>(false);
    const std::weak_ptr<State> weak = weak_from_this();
    PeerLane::Outcome outcome;
    outcome.take = [weak, taken](const Glib::VariantContainerBase&) {
        *taken = true;
        if (const auto state = weak.lock(); state && !state->stopped)
            state->onCalled({});
    };
    outcome.failed = [weak, taken](const std::string& why, bool late) {
        const auto state = weak.lock();
        if (!state || state->stopped)
            return;
        if (late) {
            state->onOverdue();
            return;
        }
        *taken = true;
        state->onCalled(withoutErrorName(why));
    };
    outcome.ended = [weak, taken] {
        if (const auto state = weak.lock(); state && !state->stopped && !*taken)
            state->onCalled("no answer after the time-out");
    };
    lane->ask(withdrawalCall(settings.board, settings.timeout), weak_from_this(), std::move(outcome));
}

void AuthorisationWithdrawal::State::onOverdue()
{
    if (!inFlight || overdue)
        return;
    overdue = true;
    ++failures;
    WALLBOX_LOG(failuresInARow++ == 0 ? LOG_WARNING : LOG_DEBUG,
                "Withdrawing gatewarden's authorisation failed: Timeout was reached");
    // Its answer, whenever it comes, counts; the retry waits for it.
    if (!endIfWithdrawn())
        retryLater();
}

void AuthorisationWithdrawal::State::onCalled(const std::string& failure)
{
    inFlight = false;
    const bool late = std::exchange(overdue, false);
    if (!failure.empty()) {
        if (!late)
            ++failures;  // a call past its time-out counted already
        WALLBOX_LOG(failuresInARow++ == 0 ? LOG_WARNING : LOG_DEBUG, "Withdrawing gatewarden's authorisation failed: %s",
                    failure.c_str());
    } else {
        if (late)
            WALLBOX_LOG(LOG_INFO, "gatewarden answered the withdrawal after %lld ms",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - sentAt)
                                                   .count()));
        else
            WALLBOX_LOG(LOG_DEBUG, "Method returned: N/A");
        failuresInARow = 0;
        // Asked anew meanwhile: only an answer to a later call counts.
        answered = !again;
    }
    if (std::exchange(again, false)) {
        call();
        return;
    }
    if (!endIfWithdrawn())
        retryLater();
}

bool AuthorisationWithdrawal::State::endIfWithdrawn()
{
    if (!lasts || !answered || status() != notAuthorised)
        return false;
    lasts = false;
    WALLBOX_LOG(LOG_INFO, "gatewarden has withdrawn its authorisation of the power board");
    if (withdrawn)
        withdrawn();
    return true;
}

void AuthorisationWithdrawal::State::retryLater()
{
    if (stopped || !lasts)
        return;
    stopTimer();
    const std::chrono::milliseconds wait = waits.next();
    WALLBOX_LOG(LOG_DEBUG, "Asking gatewarden to withdraw its authorisation again in %lld ms",
                static_cast<long long>(wait.count()));
    timer = g_timeout_source_new(static_cast<guint>(wait.count()));
    framework::attachOnce(timer, context, [weak = weak_from_this()] {
        const auto state = weak.lock();
        if (!state)
            return;
        g_source_unref(std::exchange(state->timer, nullptr));
        if (state->stopped || state->endIfWithdrawn() || !state->lasts || state->inFlight)
            return;
        state->call();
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
