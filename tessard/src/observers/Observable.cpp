/*
 * Turns state reports into calls that a notifier thread makes on the registered observers. A
 * notify method wraps its arguments in closures, Core::post queues them as one job, and
 * Core::deliver runs each closure on the observers. All state sits in a shared Core instead of the
 * Observable: queued jobs own it, while the callbacks handed out hold it weakly.
 */
#include "tessard/src/observers/Observable.hpp"

#include "tessard/src/extensions/Notifier.hpp"
#include "tessard/src/issues/ErrorParser.hpp"

#include "framework/Logger.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace PowerBoardManager {

using Kovanta_ChargePlatform::ChargerState;
using Kovanta_ChargePlatform::PilotState;
using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;

// Lock order: deliver takes mutex while it holds deliveryMutex, so deliveryMutex must never be
// requested with mutex held. Observers are called with mutex free, which lets them register,
// unregister or post from inside a call.
struct Observable::Core {
    using Call = std::function<void(Observer&)>;

    std::mutex mutex;  // guards observers, notifier and closed
    std::vector<Observer*> observers;
    std::unique_ptr<extensions::Notifier> notifier = std::make_unique<extensions::Notifier>("EVSE state observers");
    bool closed = false;  // the Observable is being destroyed: nothing is delivered any more

    std::mutex deliveryMutex;  // held while observers are called; unregistering waits for it
    // Holds the default id, which matches no running thread, outside a delivery. It lets
    // unregistering recognise a call made from inside an observer, where locking deliveryMutex a
    // second time would deadlock.
    std::atomic<std::thread::id> deliveringThread{};
    std::atomic<PowerBoardCommunicationStatus> lastCommunicationStatus{PowerBoardCommunicationStatus::Working};

    // Queues `calls`, to be delivered one after the other to all observers.
    static void post(const std::shared_ptr<Core>& core, std::vector<Call> calls)
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        // Checked under the same mutex under which the destructor sets closed and moves the
        // notifier out, so past this line the notifier is still there.
        if (core->closed)
            return;
        // The queued call keeps the core alive, so that a delivery that
        // destroys the Observable from inside an observer finishes safely.
        core->notifier->post([core, calls = std::move(calls)] {
            // One closure reaches all observers before the next starts: with observers A and B, an
            // EVSE status gives charger state to A and B, then errors to A and B, then warnings to
            // A and B.
            for (const auto& call : calls)
                core->deliver(call);
        });
    }

    bool stillRegistered(Observer* observer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Testing closed here also ends a delivery early: once destruction has begun, the
        // observers not yet called are skipped.
        return !closed && std::find(observers.begin(), observers.end(), observer) != observers.end();
    }

    void deliver(const Call& call)
    {
        std::lock_guard<std::mutex> delivering(deliveryMutex);
        std::vector<Observer*> snapshot;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Iterating over a copy keeps the loop valid when an observer changes the list. One
            // that is added during this pass is first called for the next closure, as each closure
            // takes its own snapshot.
            snapshot = observers;
        }
        deliveringThread = std::this_thread::get_id();
        for (Observer* observer : snapshot) {
            if (!stillRegistered(observer))  // removed by an earlier observer of this delivery
                continue;
            try {
                call(*observer);
            } catch (const std::exception& error) {
                WALLBOX_LOG(LOG_ERR, "EVSE state observer failed: %s", error.what());
            } catch (...) {
                WALLBOX_LOG(LOG_ERR, "EVSE state observer failed with an unknown exception");
            }
        }
        deliveringThread = std::thread::id();
    }

    // Static with the shared pointer passed in, because the queued job must own the core and the
    // callbacks handed out have no Observable to go through.
    static void notifyChargerState(const std::shared_ptr<Core>& core, ChargerState chargerState,
                                   PilotState pilotState)
    {
        WALLBOX_LOG(LOG_DEBUG, "Notifying all EVSE state observer about charger and pilot state");
        post(core, {chargerStateCall(chargerState, pilotState)});
    }

    static void notifyCommunicationStatus(const std::shared_ptr<Core>& core, PowerBoardCommunicationStatus status)
    {
        post(core, {[status](Observer& o) { o.updatePowerBoardCommunicationStatus(status); }});
        WALLBOX_LOG(LOG_DEBUG, "Notified all EVSE state observer about new KEX communication statues");
    }

    static void notifyEvseState(const std::shared_ptr<Core>& core, ChargerState chargerState, PilotState pilotState,
                                const ErrorList& errors, const ErrorList& warnings)
    {
        WALLBOX_LOG(LOG_DEBUG, "Notifying all EVSE state observer about charger and pilot state");
        WALLBOX_LOG(LOG_DEBUG, "Notifying all EVSE state observer about PowerBoard errors");
        WALLBOX_LOG(LOG_DEBUG, "Notifying all EVSE state observer about PowerBoard warnings");
        // Empty lists are queued too, so observers also hear that no errors or warnings are left.
        post(core, {chargerStateCall(chargerState, pilotState), errorCall(errors), warningCall(warnings)});
    }

    static Call chargerStateCall(ChargerState chargerState, PilotState pilotState)
    {
        return [chargerState, pilotState](Observer& o) { o.updateChargerState(chargerState, pilotState); };
    }
    static Call errorCall(const ErrorList& errors)
    {
        // Captured by value: the caller's list may be gone by the time the notifier thread runs
        // this.
        return [errors](Observer& o) { o.updateChargerLockedByError(errors); };
    }
    static Call warningCall(const ErrorList& warnings)
    {
        return [warnings](Observer& o) { o.updateChargerWarning(warnings); };
    }
};

Observable::Observable() : core_(std::make_shared<Core>()) {}

Observable::~Observable()
{
    std::unique_ptr<extensions::Notifier> notifier;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->closed = true;
        // Moved out so that it is destroyed after the lock is released: a running delivery needs
        // the mutex in stillRegistered, and waiting for it with the mutex held would deadlock.
        notifier = std::move(core_->notifier);
    }
    // Waits for a running delivery and discards the queued ones; from inside
    // an observer call it returns at once and the delivery ends on its own.
    notifier.reset();
}

void Observable::registerEvseStateObserver(Observer* observer)
{
    if (observer == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->observers.push_back(observer);
    }
    WALLBOX_LOG(LOG_DEBUG, "Registered new EVSE state observer");
}

void Observable::unregisterEvseStateObserver(Observer* observer)
{
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        auto& list = core_->observers;
        // Erased before the wait below: a delivery that starts later no longer has the observer in
        // its snapshot, so only one already running matters.
        list.erase(std::remove(list.begin(), list.end(), observer), list.end());
    }
    // A delivery running on the notifier thread may still hold the removed
    // observer in its snapshot: wait for it, unless this is that delivery.
    if (core_->deliveringThread.load() != std::this_thread::get_id()) {
        // Getting the lock once is enough, as deliver holds it for its whole pass over the
        // observers.
        std::lock_guard<std::mutex> waitForDelivery(core_->deliveryMutex);
    }
    WALLBOX_LOG(LOG_DEBUG, "Unregistered EVSE state observer");
}

void Observable::notifyChargerState(ChargerState chargerState, PilotState pilotState)
{
    Core::notifyChargerState(core_, chargerState, pilotState);
}

void Observable::notifyPowerBoardErrorState(const ErrorList& errors)
{
    WALLBOX_LOG(LOG_DEBUG, "Notifying all EVSE state observer about PowerBoard errors");
    Core::post(core_, {Core::errorCall(errors)});
}

void Observable::notifyPowerBoardWarningState(const ErrorList& warnings)
{
    WALLBOX_LOG(LOG_DEBUG, "Notifying all EVSE state observer about PowerBoard warnings");
    Core::post(core_, {Core::warningCall(warnings)});
}

void Observable::notifyPowerBoardCommunicationStatus(PowerBoardCommunicationStatus status)
{
    Core::notifyCommunicationStatus(core_, status);
}

void Observable::notifyEvseState(ChargerState chargerState, PilotState pilotState, const ErrorList& errors,
                                 const ErrorList& warnings)
{
    Core::notifyEvseState(core_, chargerState, pilotState, errors, warnings);
}

std::function<void(const Kex::EvseStatusExtended&)> Observable::getEvseNotifyCallback(
    std::shared_ptr<const ErrorParser> errorParser)
{
    return [parser = std::move(errorParser), weakCore = std::weak_ptr<Core>(core_)](
               const Kex::EvseStatusExtended& status) {
        const auto core = weakCore.lock();
        // If a queued job still owns the core after the Observable has gone, the lock succeeds,
        // but post then drops the calls because closed is set.
        if (!core)
            return;
        ErrorList errors;
        ErrorList warnings;
        // Without a parser the warnings stay empty and are still delivered as an empty list.
        if (parser)
            parser->splitFaultCodes(status.faultCodes, errors, warnings);
        else
            errors = status.faultCodes;
        Core::notifyEvseState(core, static_cast<ChargerState>(status.chargerState),
                              static_cast<PilotState>(status.pilotState), errors, warnings);
    };
}

std::function<void(PowerBoardCommunicationStatus)> Observable::getPowerBoardCommunicationStatusCallback()
{
    return [weakCore = std::weak_ptr<Core>(core_)](PowerBoardCommunicationStatus status) {
        const auto core = weakCore.lock();
        // The exchange stores and compares in one step, so two threads that report the same new
        // status queue it once. Working, Lost, Lost, Working gives two notifications: the first
        // Lost and the last Working. The remembered status is shared by all callbacks returned
        // here, and notifyPowerBoardCommunicationStatus neither consults nor updates it.
        if (core && core->lastCommunicationStatus.exchange(status) != status)
            Core::notifyCommunicationStatus(core, status);
    };
}

bool Observable::waitUntilDelivered(std::chrono::milliseconds timeout) const
{
    // Waits without the mutex, which deliveries need to make progress. The notifier is moved out
    // only by the destructor, so this call must not overlap with destruction.
    return core_->notifier->waitUntilIdle(timeout);
}

}  // namespace PowerBoardManager
