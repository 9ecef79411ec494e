#include "util/LifeMonitor.hpp"

#include "dbus/ChargingClient.hpp"
#include "dbus/ChargingProfile.hpp"
#include "nmstate/QuellanState.hpp"
#include "framework/Logger.hpp"

#include <algorithm>
#include <gio/gio.h>
#include <glibmm/error.h>
#include <limits>
#include <stdexcept>

namespace util {

namespace {

constexpr uint32_t safeCurrentProfileId = 2;

std::mutex defaultTimingMutex;  // guards defaultTimingValue
LifeMonitor::Timing defaultTimingValue;

// The safe-current profile at lumend is one for the whole process, whoever
// sends it. A removal of the mode loop that lumend could not take because it
// was not on the bus is deferred until lumend is there, unless a monitor adds
// the safe current first: from then on the profile is that monitor's. The
// mutex is held across each removal of the mode loop, and every add takes it
// before it goes out, so a deferred removal never overtakes an add.
std::mutex modeLoopRemovalMutex;  // guards removalDeferred; held across the mode loop's removals
bool removalDeferred = false;

enum class Outcome { Taken, LumendAbsent, Failed };

// Runs one call to lumend; the text of a failure, empty on success.
template <typename Call>
std::string failureOf(Call&& call)
{
    try {
        call();
        return {};
    } catch (const Glib::Error& e) {
        return e.what().raw();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The bus's answer to a call of a name that has no owner.
bool isLumendAbsent(const Glib::Error& e)
{
    return e.domain() == G_DBUS_ERROR &&
           (e.code() == G_DBUS_ERROR_SERVICE_UNKNOWN || e.code() == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

Outcome sendRemoval(nmstate::QuellanState& state, std::chrono::milliseconds timeout)
{
    WALLBOX_LOG(LOG_INFO, "Remove charging profile for id %d", static_cast<int>(safeCurrentProfileId));
    std::string failure;
    Outcome outcome = Outcome::Failed;
    try {
        dbus::removeChargingProfiles(state.getProxyContainer(), dbus::safeCurrentRemovalQuery(), timeout);
        return Outcome::Taken;
    } catch (const Glib::Error& e) {
        failure = e.what().raw();
        if (isLumendAbsent(e))
            outcome = Outcome::LumendAbsent;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    WALLBOX_LOG(LOG_ERR, "Failed to remove profile: %s", failure.c_str());
    return outcome;
}

// An add of the safe current is about to go out: a deferred removal must
// not follow it (waits for one that is being sent).
void dropDeferredRemoval()
{
    std::lock_guard<std::mutex> lock(modeLoopRemovalMutex);
    if (!removalDeferred)
        return;
    removalDeferred = false;
    WALLBOX_LOG(LOG_INFO, "The deferred removal of profile %d is dropped: the safe current applies again",
                static_cast<int>(safeCurrentProfileId));
}

}  // namespace

LifeMonitor::Timing LifeMonitor::defaultTiming()
{
    std::lock_guard<std::mutex> lock(defaultTimingMutex);
    return defaultTimingValue;
}

void LifeMonitor::setDefaultTiming(const Timing& timing)
{
    std::lock_guard<std::mutex> lock(defaultTimingMutex);
    defaultTimingValue = timing;
}

LifeMonitor::LifeMonitor(nmstate::QuellanState& state) : LifeMonitor(state, defaultTiming()) {}

LifeMonitor::LifeMonitor(nmstate::QuellanState& state, Timing timing)
    : state_(state), timing_(timing), deadline_(Clock::now().time_since_epoch().count())
{
    const unsigned timeout_s = getCommunicationTimeout();  // before the worker: it may throw
    worker_ = std::thread(&LifeMonitor::work, this);
    startMonitoring(timeout_s);
    // A new monitor has not seen its peer yet.
    deadline_ = Clock::now().time_since_epoch().count();
}

LifeMonitor::~LifeMonitor()
{
    stopWorker();
}

void LifeMonitor::stopWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        wakeUp_.notify_all();
    }
    if (worker_.joinable())
        worker_.join();
}

void LifeMonitor::startMonitoring(unsigned timeout_s)
{
    const auto now = Clock::now();
    const auto timeout = timing_.second * timeout_s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        fireAt_ = now + timeout;
        wakeUp_.notify_all();
    }
    deadline_ = (now + timeout / 2).time_since_epoch().count();
}

void LifeMonitor::setLifeBit()
{
    const unsigned timeout_s = getCommunicationTimeout();
    std::lock_guard<std::mutex> action(actionMutex_);
    bool removeProfile = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fired_ || leftOver_) {
            removeProfile = true;
            fired_ = false;
            leftOver_ = false;
            pending_ = Action::None;  // an add not taken yet is no longer wanted
        }
    }
    if (removeProfile) {
        WALLBOX_LOG(LOG_INFO, "Recognized peer alive");
        if (!unapplySafeCurrent()) {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = Action::Remove;
            nextAttempt_ = Clock::now() + timing_.retryInterval;
            wakeUp_.notify_all();
        }
    }
    WALLBOX_LOG(LOG_DEBUG, "Set life bit");
    startMonitoring(timeout_s);
}

bool LifeMonitor::isPeerAlive() const
{
    return Clock::now().time_since_epoch().count() < deadline_.load();
}

void LifeMonitor::adoptLeftOverSafeCurrent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    leftOver_ = true;
}

bool LifeMonitor::hasFired() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
}

bool LifeMonitor::isRetrying() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_ != Action::None;
}

void LifeMonitor::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        const auto now = Clock::now();
        if (armed_ && now >= fireAt_) {
            armed_ = false;
            fired_ = true;
            pending_ = Action::Apply;
            nextAttempt_ = now;
            WALLBOX_LOG(LOG_WARNING, "Peer seems dead. Apply Safe current");
        }
        if (pending_ != Action::None && now >= nextAttempt_) {
            lock.unlock();
            attemptPending();
            lock.lock();
            continue;
        }
        auto wakeAt = Clock::time_point::max();
        if (armed_)
            wakeAt = fireAt_;
        if (pending_ != Action::None)
            wakeAt = std::min(wakeAt, nextAttempt_);
        if (wakeAt == Clock::time_point::max())
            wakeUp_.wait(lock);
        else
            wakeUp_.wait_until(lock, wakeAt);
    }
}

void LifeMonitor::attemptPending()
{
    std::lock_guard<std::mutex> action(actionMutex_);
    Action todo = Action::None;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A life sign may have changed the plan while this thread waited.
        if (quit_ || pending_ == Action::None || Clock::now() < nextAttempt_)
            return;
        todo = pending_;
    }
    bool acknowledged = false;
    try {
        acknowledged = todo == Action::Apply ? applySafeCurrent() : unapplySafeCurrent();
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Safe current: %s", e.what());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ != todo)
        return;
    if (acknowledged) {
        pending_ = Action::None;
        return;
    }
    nextAttempt_ = Clock::now() + timing_.retryInterval;
    WALLBOX_LOG(LOG_WARNING, "Safe current: lumend did not take the %s, next try in %lld ms",
         todo == Action::Apply ? "profile" : "removal", static_cast<long long>(timing_.retryInterval.count()));
}

bool LifeMonitor::applySafeCurrent()
{
    WALLBOX_LOG(LOG_INFO, "apply SafeCurrent");
    std::string failure;
    try {
        const unsigned current_A = state_.getMinSafeCurrentA();
        const auto limit_mA = static_cast<int32_t>(std::min<unsigned long long>(
            static_cast<unsigned long long>(current_A) * 1000, std::numeric_limits<int32_t>::max()));
        WALLBOX_LOG(LOG_INFO, "Setting Current Limit to %d mA", static_cast<int>(limit_mA));
        dropDeferredRemoval();
        failure = failureOf([&] {
            dbus::addChargingProfiles(state_.getProxyContainer(), {dbus::safeCurrentProfile(limit_mA)},
                                      timing_.callTimeout);
        });
    } catch (const std::exception& e) {
        failure = e.what();  // the safe current could not be read
    }
    if (failure.empty())
        return true;
    WALLBOX_LOG(LOG_ERR, "Failed to add profile: %s", failure.c_str());
    return false;
}

bool LifeMonitor::unapplySafeCurrent()
{
    WALLBOX_LOG(LOG_INFO, "reset SafeCurrent");
    return sendRemoval(state_, timing_.callTimeout) == Outcome::Taken;
}

bool LifeMonitor::removeSafeCurrentProfile(nmstate::QuellanState& state, std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(modeLoopRemovalMutex);
    WALLBOX_LOG(LOG_INFO, "reset SafeCurrent");
    const Outcome outcome = sendRemoval(state, timeout);
    if (outcome == Outcome::Taken)
        removalDeferred = false;
    if (outcome == Outcome::LumendAbsent) {
        removalDeferred = true;
        WALLBOX_LOG(LOG_INFO, "Removal of profile %d deferred until lumend is on the bus",
                    static_cast<int>(safeCurrentProfileId));
    }
    return outcome == Outcome::Taken;
}

bool LifeMonitor::removeDeferredSafeCurrentProfile(nmstate::QuellanState& state, std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(modeLoopRemovalMutex);
    if (!removalDeferred)
        return false;
    if (sendRemoval(state, timeout) != Outcome::Taken)
        return false;  // still deferred: the next start of lumend or pass tries again
    removalDeferred = false;
    WALLBOX_LOG(LOG_INFO, "lumend is on the bus: removed profile %d left from before",
                static_cast<int>(safeCurrentProfileId));
    return true;
}

void LifeMonitor::setCommunicationTimeout(uint16_t timeout_s)
{
    state_.setCommuicationTimeout(timeout_s);
}

uint16_t LifeMonitor::getCommunicationTimeout()
{
    return static_cast<uint16_t>(std::min<unsigned>(state_.getCommunicationTimeout(), 0xFFFF));
}

void LifeMonitor::setSafeCurrentA(uint16_t current_A)
{
    state_.setSafeCurrentA(current_A, current_A, current_A);
}

uint16_t LifeMonitor::getSafeCurrentA()
{
    return static_cast<uint16_t>(std::min<unsigned>(state_.getMinSafeCurrentA(), 0xFFFF));
}

}  // namespace util
