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
    lumendStarts_ = state_.profilesAtLumend().onNewOwner([this] { onLumendNewOwner(); });
}

LifeMonitor::~LifeMonitor()
{
    stopWorker();
}

void LifeMonitor::stopWorker()
{
    lumendStarts_.reset();  // waits for a report of lumend's new owner that runs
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
    std::lock_guard<std::mutex> lock(mutex_);
    startMonitoringLocked(timeout_s);
}

void LifeMonitor::startMonitoringLocked(unsigned timeout_s)
{
    const auto now = Clock::now();
    const auto timeout = timing_.second * timeout_s;
    armed_ = true;
    fireAt_ = now + timeout;
    wakeUp_.notify_all();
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
        // The time-out counts from this life sign on, in the same step as
        // the check above: a removal that takes its time (a slow lumend) is
        // no silence of the peer, and the timer of the last life sign must
        // not fire meanwhile and add the safe current after it.
        startMonitoringLocked(timeout_s);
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

// A lumend that restarted may have lost the safe current (its file
// unreadable): it is added again while the peer is dead, and an add or a
// removal that waits for its next try goes out now.
void LifeMonitor::onLumendNewOwner()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_)
        return;
    if (fired_ && pending_ == Action::None) {
        WALLBOX_LOG(LOG_INFO, "lumend has a new owner: adding the safe current again");
        pending_ = Action::Apply;
    }
    if (pending_ == Action::None)
        return;
    nextAttempt_ = Clock::now();
    wakeUp_.notify_all();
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
        state_.profilesAtLumend().aboutToAdd(nmstate::ProfilesAtLumend::Addition::SafeCurrent);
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
    WALLBOX_LOG(LOG_INFO, "Remove charging profile for id %d", static_cast<int>(safeCurrentProfileId));
    const std::string failure = failureOf([&] {
        dbus::removeChargingProfiles(state_.getProxyContainer(), dbus::safeCurrentRemovalQuery(), timing_.callTimeout);
    });
    if (failure.empty())
        return true;
    WALLBOX_LOG(LOG_ERR, "Failed to remove profile: %s", failure.c_str());
    return false;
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
