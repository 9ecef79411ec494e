#include "dlm/DlmEngine.hpp"

#include "dbus/ChargingClient.hpp"
#include "dbus/ChargingProfile.hpp"
#include "dbus/Peers.hpp"
#include "dbus/ProxyContainer.hpp"
#include "nmstate/QuellanState.hpp"
#include "framework/Logger.hpp"

#include <algorithm>
#include <glibmm/error.h>
#include <limits>
#include <stdexcept>
#include <vector>

namespace dlm {

namespace {

// A delay provider whose first delay is 0 (an immediate first iteration),
// then `interval`.
util::DelayLoop::FineDelayProvider immediateFirst(std::function<std::chrono::milliseconds()> interval)
{
    return [interval = std::move(interval), first = true]() mutable {
        if (first) {
            first = false;
            return std::chrono::milliseconds(0);
        }
        return interval();
    };
}

const char* activityName(bool active)
{
    return active ? "active" : "inactive";
}

}  // namespace

DlmEngine::DlmEngine(nmstate::QuellanState& state, dbus::ProxyContainer& proxies, uint32_t window, Timing timing,
                     smartmeter::TcpSmartMeter::MonitorFactory makeMonitor)
    : state_(state),
      proxies_(proxies),
      timing_(timing),
      external_(window),
      charger_(window),
      meter_(state, std::move(makeMonitor))
{
    state_.setRefreshTcpCallback([this] { stop(); });
    state_.setRefreshDlmCallback([this] { updateActivity(); });
    state_.setRecalculateDlmCallback([this] { requestRecalculation(); });
    lumendStarts_ = state_.profilesAtLumend().onNewOwner([this] {
        std::lock_guard<std::mutex> lock(controlMutex_);
        lumendRestarted_ = true;
        wakeUp_.notify_all();
    });
}

DlmEngine::~DlmEngine()
{
    lumendStarts_.reset();
    // Each setter returns once a running call of the old callback is done.
    state_.setRefreshTcpCallback({});
    state_.setRefreshDlmCallback({});
    state_.setRecalculateDlmCallback({});
    stopLoops();
    removeLimitUnlessStaying();
}

// ---- Activity

void DlmEngine::run()
{
    std::unique_lock<std::mutex> lock(controlMutex_);
    while (!stopRequested_) {
        activityCheckRequested_ = false;
        const bool recalculation = std::exchange(recalculationRequested_, false);
        const bool lumendRestarted = std::exchange(lumendRestarted_, false);
        lock.unlock();
        try {
            const bool wasActive = isActive();
            applyActivity();
            if (lumendRestarted)
                sendLimitAgain();
            else if (recalculation && wasActive && isActive())
                restartRecalculation();
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "DLM activity: %s", e.what());
        }
        lock.lock();
        wakeUp_.wait(lock, [this] {
            return stopRequested_ || activityCheckRequested_ || recalculationRequested_ || lumendRestarted_;
        });
    }
    lock.unlock();
    stopLoops();
}

// lumend's name has a new owner, which may hold nothing of load management
// (a restarted lumend whose file could not be read): the limit goes out
// again even where it equals the one sent last. A recalculation that is
// still running may have had its limit taken by the old owner and record it
// as sent at any moment: the loop stops (joining it) before the limit sent
// last is forgotten, and starts again after, so the new owner gets the limit
// whatever the order.
void DlmEngine::sendLimitAgain()
{
    if (isActive()) {
        WALLBOX_LOG(LOG_INFO, "lumend has a new owner: sending the limit of load management again");
        recalculationLoop_.stop();
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            lastLimit_.reset();
        }
        restartRecalculation();
        return;
    }
    // The loops stand still: nothing else sends or records a limit.
    std::optional<std::size_t> wanted;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        lastLimit_.reset();
        wanted = wantedLimit_;
    }
    if (!wanted)
        return;
    WALLBOX_LOG(LOG_INFO, "lumend has a new owner: sending the limit of load management (%zu A) again", *wanted);
    try {
        setDynamicLimit(*wanted);
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "%s", e.what());
    }
}

// The limit sent last stays at lumend while the mode stays 2 (a restart for
// a new meter setting, quellan stopping): the next run replaces it. In
// another mode nothing of quellan's replaces it, and it would cap the
// station until a HEMS of mode 1 happened to write a limit of its own.
void DlmEngine::removeLimitUnlessStaying()
{
    try {
        if (state_.getMode() == nmstate::ModbusMode::Dlm)
            return;
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Mode cannot be read: %s", e.what());
    }
    WALLBOX_LOG(LOG_INFO, "Load management ended: remove its profile");
    state_.profilesAtLumend().remove(nmstate::ProfilesAtLumend::Removal::LoadManagementLimit);
    std::lock_guard<std::mutex> lock(dataMutex_);
    lastLimit_.reset();
    wantedLimit_.reset();
}

void DlmEngine::stop()
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    stopRequested_ = true;
    wakeUp_.notify_all();
}

void DlmEngine::updateActivity()
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    activityCheckRequested_ = true;
    wakeUp_.notify_all();
}

void DlmEngine::requestRecalculation()
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    recalculationRequested_ = true;
    wakeUp_.notify_all();
}

bool DlmEngine::isActive() const
{
    return refreshLoop_.isRunning();
}

void DlmEngine::applyActivity()
{
    const bool active = isActive();
    const bool wanted = shouldBeActive();
    if (active == wanted) {
        WALLBOX_LOG(LOG_DEBUG, "Current activity (%s) is correct", activityName(active));
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "Current activity (%s) is incorrect, it must be changed!", activityName(active));
    if (wanted) {
        startLoops();
    } else {
        WALLBOX_LOG(LOG_DEBUG, "DLM loops are inactivated since no charging is running or prepared");
        stopLoops();
    }
}

void DlmEngine::startLoops()
{
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        external_.clear();
        charger_.clear();
    }
    // The first sample now, so that the first recalculation has one.
    refresh();
    refreshLoop_.runFine([this] { refresh(); }, [this] { return timing_.second * getRegisterRefreshInterval(); });
    restartRecalculation();
}

void DlmEngine::restartRecalculation()
{
    recalculationLoop_.stop();
    recalculationLoop_.runFine([this] { recalculate(); },
                               immediateFirst([this] { return timing_.second * getDlmRecalculationInterval(); }));
}

void DlmEngine::stopLoops()
{
    refreshLoop_.stop();
    recalculationLoop_.stop();
}

bool DlmEngine::shouldBeActive()
{
    try {
        const auto transaction = getChargingProperty("TransactionStatus");
        if (transaction == 1u)
            return chargingStateKnown(true);
        // A transaction not known (morvend away or not read yet, or holding
        // a stored one back until tessard shows the car) may run: load
        // management limits it meanwhile.
        if (!transaction)
            return chargingStateNotKnown("TransactionStatus");
        const auto status = getChargingProperty("Status");
        if (!status)
            return chargingStateNotKnown("Status");
        return chargingStateKnown(*status == 2 || *status == 5);
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Error occured in DBus: %s\nDLM is anyway enabled", e.what());
        return true;
    }
}

bool DlmEngine::chargingStateNotKnown(const char* property)
{
    if (!chargingStateUnknown_.exchange(true))
        WALLBOX_LOG(LOG_NOTICE, "morvend's %s is not known yet: load management runs until it is", property);
    return true;
}

bool DlmEngine::chargingStateKnown(bool active)
{
    if (chargingStateUnknown_.exchange(false))
        WALLBOX_LOG(LOG_INFO, "morvend's charging state is known again: load management %s",
                    active ? "runs" : "is not needed");
    return active;
}

// ---- Samples

void DlmEngine::refresh()
{
    try {
        const std::size_t current_A = getExternalCurrentA();
        WALLBOX_LOG(LOG_INFO, "External Meter: %zuA", current_A);
        state_.clearIssues();
        std::lock_guard<std::mutex> lock(dataMutex_);
        external_.pushValue(current_A);
    } catch (const std::exception& e) {
        // A meter that cannot be read (a socket that cannot be set up
        // included) is a failed sample; its life monitor keeps counting.
        WALLBOX_LOG(LOG_ERR, "Failed to sample external meter value: %s", e.what());
        state_.addIssues({nmstate::Issue::CB26});
    }
    try {
        const std::size_t current_A = getPbCurrentA();
        WALLBOX_LOG(LOG_INFO, "Wallbox Meter: %zuA", current_A);
        std::lock_guard<std::mutex> lock(dataMutex_);
        charger_.pushValue(current_A);
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to sample powerboard meter value: %s", e.what());
    }
}

std::size_t DlmEngine::getExternalCurrentA()
{
    const auto currents = meter_.getCurrentmA();
    WALLBOX_LOG(LOG_DEBUG, "External meter: (%zu, %zu, %zu) mA", static_cast<std::size_t>(currents[0]),
         static_cast<std::size_t>(currents[1]), static_cast<std::size_t>(currents[2]));
    return *std::max_element(currents.begin(), currents.end()) / 1000;
}

std::size_t DlmEngine::getPbCurrentA()
{
    // What was read of tessard; none while not read (no sample then: the
    // charger counts 0 A, which can only lower the limit).
    const auto value = proxies_.value(dbus::peers::tessard, dbus::peers::tessardConnector,
                                      dbus::peers::tessardConnectorInterface, "ActualCurrent");
    if (!value)
        throw std::runtime_error("DBus issue: ActualCurrent property is not found in Proxy");
    if (!value->is_of_type(Glib::VariantType("ai")))
        throw std::runtime_error("DBus issue: ActualCurrent is of type " + value->get_type_string() + ", not ai");
    const auto currents = Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<gint32>>>(*value).get();
    if (currents.empty())
        throw std::runtime_error("DBus issue: ActualCurrent holds no value");
    std::size_t phases_mA[3] = {0, 0, 0};
    for (std::size_t i = 0; i < std::min<std::size_t>(currents.size(), 3); ++i)
        phases_mA[i] = currents[i] > 0 ? static_cast<std::size_t>(currents[i]) : 0;
    WALLBOX_LOG(LOG_DEBUG, "Powerboard meter: (%zu, %zu, %zu) mA", phases_mA[0], phases_mA[1], phases_mA[2]);
    return *std::max_element(std::begin(phases_mA), std::end(phases_mA)) / 1000;
}

long DlmEngine::getCombinedStaticCurrentLimitA()
{
    return static_cast<long>(state_.getCombinedStaticCurrentLimitA());
}

std::optional<uint32_t> DlmEngine::getChargingProperty(const std::string& name)
{
    const auto value =
        proxies_.value(dbus::peers::morvend, dbus::peers::morvendConnector, dbus::peers::morvendChargingInterface, name);
    if (!value)
        return std::nullopt;
    if (!value->is_of_type(Glib::VariantType("u")))
        throw std::runtime_error("Property " + name + " is of type " + value->get_type_string() + ", not u");
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(*value).get();
}

unsigned DlmEngine::getDlmRecalculationInterval()
{
    return state_.getDlmRecalculationInterval();
}

unsigned DlmEngine::getRegisterRefreshInterval()
{
    return state_.getRegisterRefreshInterval();
}

// ---- Limit

void DlmEngine::recalculate()
{
    try {
        if (!meter_.isConnected()) {
            WALLBOX_LOG(LOG_ERR, "Smart meter is not connected! Skip recalculation.");
            return;
        }
        const auto limits = state_.getCurrentLimitExternalMeterA();
        const std::size_t total = calculateTotalLimit(limits[0], limits[1], limits[2], state_.getDlmFreeBuffer());
        if (total == 0) {
            WALLBOX_LOG(LOG_INFO, "ExternalLimit is N/A.");
            state_.removeModbusProfile();
            std::lock_guard<std::mutex> lock(dataMutex_);
            lastLimit_.reset();  // a later limit is sent again
            wantedLimit_.reset();
            return;
        }
        const unsigned position = state_.getExternalMeterPosition();
        std::size_t external = 0;
        std::size_t charger = 0;
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            if (external_.size() == 0) {
                WALLBOX_LOG(LOG_INFO, "No sample of the external meter yet. Skip recalculation.");
                return;
            }
            external = external_.average();
            // A charger whose current could not be read (no sample) counts
            // 0 A: the limit then comes out at or below the one its real
            // current would give, never above it.
            charger = charger_.average();
        }
        WALLBOX_LOG(LOG_INFO, "Total current %zuA, EVSE current %zuA, total limit %zuA", external, charger, total);
        const std::size_t measured = position == 1 ? external + charger : external;
        const std::size_t limit = calculateEvseLimit(total, measured, charger);
        WALLBOX_LOG(LOG_INFO, "Calculated dynamic EVSE limit: %zuA", limit);
        setDynamicLimit(limit);
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Recalculation failed: %s", e.what());
    }
}

void DlmEngine::setDynamicLimit(std::size_t limit_A)
{
    WALLBOX_LOG(LOG_INFO, "Called setDynamicLimit with %zuA", limit_A);
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        wantedLimit_ = limit_A;
        if (lastLimit_ == limit_A) {
            WALLBOX_LOG(LOG_INFO, "The limit is already set: %zuA", limit_A);
            return;
        }
    }
    const auto limit_mA = static_cast<int32_t>(
        std::min<std::size_t>(limit_A * 1000, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
    WALLBOX_LOG(LOG_INFO, "Setting Current Limit to %zu mA", static_cast<std::size_t>(limit_mA));
    state_.profilesAtLumend().aboutToAdd(nmstate::ProfilesAtLumend::Addition::LoadManagementLimit);
    try {
        dbus::addChargingProfiles(proxies_, {dbus::dlmProfile(limit_mA)}, timing_.callTimeout);
    } catch (const Glib::Error& e) {
        throw std::runtime_error("Failed to set CurrentLimit: " + e.what().raw());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to set CurrentLimit: ") + e.what());
    }
    limitTaken(limit_A);
    std::lock_guard<std::mutex> lock(dataMutex_);
    lastLimit_ = limit_A;
}

void DlmEngine::limitTaken(std::size_t) {}

std::size_t DlmEngine::calculateTotalLimit(std::size_t l1_A, std::size_t l2_A, std::size_t l3_A,
                                           std::size_t buffer_percent)
{
    std::size_t limit = l3_A;
    if (l2_A != 0 && l2_A <= limit)
        limit = l2_A;
    if (l1_A != 0 && l1_A <= limit)
        limit = l1_A;
    if (limit == 0) {
        WALLBOX_LOG(LOG_INFO, "External limit is N/A");
        return 0;
    }
    const std::size_t buffer = std::min<std::size_t>(buffer_percent, 100);
    WALLBOX_LOG(LOG_INFO, "%zu percent of absolute external limit %zuA must be free", buffer, limit);
    const std::size_t result = limit * (100 - buffer) / 100;
    WALLBOX_LOG(LOG_INFO, "External limit without free buffer: %zuA", result);
    return result;
}

std::size_t DlmEngine::calculateEvseLimit(std::size_t limit_A, std::size_t measured_A, std::size_t charger_A)
{
    if (measured_A > limit_A) {
        WALLBOX_LOG(LOG_INFO, "External total current %zuA > external limit %zuA", measured_A, limit_A);
        if (measured_A - limit_A < charger_A)
            return limit_A + charger_A - measured_A;
        WALLBOX_LOG(LOG_INFO, "External total current is too big! Minimize EVSE limit to 1A");
        return 1;
    }
    WALLBOX_LOG(LOG_INFO, "External total current %zuA is under the static limit %zuA", measured_A, limit_A);
    return limit_A + charger_A - measured_A;
}

}  // namespace dlm
