#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <kex/Exceptions.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/Limits.hpp>
#include "framework/Logger.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace PowerBoardManager {

using Kovanta_ChargePlatform::InstallationRegionCode;
using Kovanta_ChargePlatform::KexRevision;
using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;

namespace {

struct Registry {
    std::mutex mutex;  // guards instance
    std::shared_ptr<PowerBoardSetup> instance;
};

Registry& registry()
{
    static Registry shared;
    return shared;
}

// The fixed communication time-out the board gets, in seconds.
const Units::Time communicationTimeout{300};
// The randomised delay range of the UK region while none is configured.
constexpr std::uint32_t defaultUkRandomisedDelay_s = 600;

template <typename Value>
std::string text(const Value& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string formatGridType(std::uint32_t gridType)
{
    const char* names[] = {"(IT)", "(TT/TN)", "(PhysicalDips)"};
    return std::to_string(gridType) + (gridType < 3 ? names[gridType] : "(Unknown)");
}

std::string formatPercent(const Units::Percent& percent)
{
    char number[64];
    std::snprintf(number, sizeof number, "%f", percent.value);
    return std::string(number) + " " + percent.unit;
}

std::string formatVoltageTolerances(const Kex::VoltageTolerances& tolerances)
{
    std::ostringstream out;
    out << "VT: { " << (tolerances.active ? 1 : 0) << "," << tolerances.positiveTolerance << ", "
        << tolerances.negativeTolerance << " }\n";
    return out.str();
}

// What the board reports as its current limit once it was sent `limit`:
// "curr_lim" carries tenths of an ampere, truncated, and 0 below the
// library's minimum.
Units::Current reportedAs(const Units::Current& limit)
{
    return Units::Current(limit < Kex::minCurrentLimit ? 0 : limit.value / 100 * 100);
}

// A percentage in the tenths that the "voltageTolerance" command carries.
Units::Percent inTenths(const Units::Percent& percent)
{
    return Units::Percent(std::round(percent.value * 10.0));
}

// Joins a thread on every way out of a scope.
class Joiner {
public:
    explicit Joiner(std::thread& thread) : thread_(thread) {}
    ~Joiner() { join(); }
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread& thread_;
};

}  // namespace

// ---- process-wide instance -------------------------------------------------

void PowerBoardSetup::init(std::shared_ptr<PowerBoardCheckerCommunicator> communicationHandler,
                           std::shared_ptr<DataStorageManager> dataStorage, std::function<void()> pauseUpdates,
                           std::function<void()> resumeUpdates, SetupSettings settings)
{
    auto created = std::make_shared<PowerBoardSetup>(std::move(communicationHandler), std::move(dataStorage),
                                                     std::move(pauseUpdates), std::move(resumeUpdates), settings);
    std::shared_ptr<PowerBoardSetup> previous;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        previous = std::exchange(registry().instance, std::move(created));
    }
    if (previous)
        previous->stopRuns();
}

std::shared_ptr<PowerBoardSetup> PowerBoardSetup::getInstance()
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    return registry().instance;
}

std::shared_ptr<PowerBoardSetup> PowerBoardSetup::required()
{
    auto setup = getInstance();
    if (!setup)
        throw InitializationMissing();
    return setup;
}

void PowerBoardSetup::destroy()
{
    std::shared_ptr<PowerBoardSetup> previous;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        previous = std::move(registry().instance);
    }
    if (previous)
        previous->stopRuns();
}

void PowerBoardSetup::setCommunicationStatusCallback(CommunicationStatusCallback callback)
{
    const auto setup = required();
    std::lock_guard<std::mutex> lock(setup->callbacksMutex_);
    setup->communicationStatusCallback_ = std::move(callback);
}

void PowerBoardSetup::addSettingHook(std::function<void()> hook)
{
    const auto setup = required();
    std::lock_guard<std::mutex> lock(setup->callbacksMutex_);
    setup->settingHooks_.push_back(std::move(hook));
}

void PowerBoardSetup::addReadHook(std::function<void()> hook)
{
    const auto setup = required();
    std::lock_guard<std::mutex> lock(setup->callbacksMutex_);
    setup->readHooks_.push_back(std::move(hook));
}

void PowerBoardSetup::setResetEvidenceCallback(ResetEvidenceCallback callback)
{
    const auto setup = required();
    std::lock_guard<std::mutex> lock(setup->callbacksMutex_);
    setup->resetEvidenceCallback_ = std::move(callback);
}

void PowerBoardSetup::establishCommunication()
{
    const auto setup = required();
    setup->establish();
}

void PowerBoardSetup::applySettings()
{
    const auto setup = required();
    setup->runSettings();
}

void PowerBoardSetup::setCurrentLimit(const Units::Current& current)
{
    const auto setup = required();
    std::lock_guard<std::mutex> lock(setup->limitMutex_);
    // Kept first: a send that fails is a limit the board does not have yet.
    {
        std::lock_guard<std::mutex> state(setup->limitStateMutex_);
        setup->limitSet_ = current;
        setup->limitAcknowledged_ = false;
    }
    setup->communicationHandler_->setCurrentLimit(current);
    std::lock_guard<std::mutex> state(setup->limitStateMutex_);
    if (setup->limitSet_ == current)
        setup->limitAcknowledged_ = true;
}

void PowerBoardSetup::keepCurrentLimit(const Units::Current& current)
{
    const auto setup = required();
    std::lock_guard<std::mutex> lock(setup->limitMutex_);
    std::lock_guard<std::mutex> state(setup->limitStateMutex_);
    // The board reports it.
    setup->limitSet_ = current;
    setup->limitAcknowledged_ = true;
    setup->limitSeen_ = Clock::now();
}

std::optional<std::string> PowerBoardSetup::checkReadBack()
{
    const auto setup = getInstance();
    if (!setup)
        return std::nullopt;
    const std::optional<Units::Current> limit = setup->acknowledgedLimit();
    if (!limit)
        return std::nullopt;
    Units::Current reported;
    Units::Current reset;
    try {
        reported = setup->dataStorage_->getCurrentLimit();
        reset = setup->dataStorage_->getDefaultCurrentLimitActive();
    } catch (const std::exception&) {
        return std::nullopt;  // emptied meanwhile: a set-up follows
    }
    if (reported == reportedAs(*limit)) {
        setup->noteLimitReport(reported);
        return std::nullopt;
    }
    // Not locked: the command worker queues it without waiting, ahead of
    // every limit queued since (which are as new or newer).
    WALLBOX_LOG(LOG_WARNING,
                "PowerBoard reports the current limit %s after it did not answer, not the %s set last: setting it "
                "again at once",
                text(reported).c_str(), text(*limit).c_str());
    setup->communicationHandler_->requestCurrentLimitFirst(*limit);
    // Back at its reset limit: it started anew within the silence. A set-up
    // run judges what it reads itself.
    if (reported != reset || setup->runInProgress_)
        return std::nullopt;
    return "it reports its reset current limit " + text(reported) + ", not the " + text(*limit) + " set last";
}

std::optional<Units::Current> PowerBoardSetup::acknowledgedLimit() const
{
    std::lock_guard<std::mutex> state(limitStateMutex_);
    if (!limitSet_ || !limitAcknowledged_)
        return std::nullopt;
    return limitSet_;
}

void PowerBoardSetup::noteLimitReport(const Units::Current& reported)
{
    std::lock_guard<std::mutex> state(limitStateMutex_);
    if (limitSet_ && reported == reportedAs(*limitSet_)) {
        limitAcknowledged_ = true;
        limitSeen_ = Clock::now();
    }
}

void PowerBoardSetup::afterReboot(const std::string& evidence)
{
    const auto setup = required();
    // A set-up run in progress reads the board and puts everything back.
    std::unique_lock<std::mutex> run(setup->setupMutex_, std::try_to_lock);
    if (!run.owns_lock()) {
        WALLBOX_LOG(LOG_DEBUG, "PowerBoard: %s, as after a reboot: the set-up in progress sets it up again",
                    evidence.c_str());
        return;
    }
    setup->handlingReset_ = true;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{setup->handlingReset_};
    {
        // Under the lock, so that a limit set meanwhile is not overwritten
        // with the one before it. First, ahead of the queued polls: the
        // charger that the hooks enable must not draw at the reset limit.
        std::lock_guard<std::mutex> lock(setup->limitMutex_);
        std::optional<Units::Current> limit;
        {
            std::lock_guard<std::mutex> state(setup->limitStateMutex_);
            limit = setup->limitSet_;
        }
        if (limit) {
            WALLBOX_LOG(LOG_WARNING,
                        "PowerBoard: %s, as after a reboot: setting the current limit %s set last again, then the "
                        "rest of its set-up",
                        evidence.c_str(), text(*limit).c_str());
            setup->communicationHandler_->setCurrentLimitFirst(*limit);
            std::lock_guard<std::mutex> state(setup->limitStateMutex_);
            if (setup->limitSet_ == limit)
                setup->limitAcknowledged_ = true;
        } else {
            WALLBOX_LOG(LOG_INFO, "PowerBoard: %s, as after a reboot: setting it up again", evidence.c_str());
        }
    }
    // The clock shows the next reboot only once it runs from tessard's time again.
    setup->communicationHandler_->notifySystemTimeUpdated();
    // The rest as a set-up after a lost link puts it back, at once rather
    // than at the next configuration poll: a board may lose more than it is
    // known to. Read first, so that the settings, the com-board flags and
    // the hooks (the charger) judge the board as it is now, its plug-cycle
    // count among it. Its tolerances' flag, which it does not report, is
    // sent again as after a lost link.
    setup->tolerancesActiveSent_ = -1;
    setup->readBoardState();
    setup->runHooks(setup->readHooks_);
    setup->runSettings();
    setup->runHooks(setup->settingHooks_);
}

PowerBoardSetup::PowerBoardSetup(std::shared_ptr<PowerBoardCheckerCommunicator> communicationHandler,
                                 std::shared_ptr<DataStorageManager> dataStorage, std::function<void()> pauseUpdates,
                                 std::function<void()> resumeUpdates, SetupSettings settings)
    : communicationHandler_(std::move(communicationHandler)),
      dataStorage_(std::move(dataStorage)),
      pauseUpdates_(std::move(pauseUpdates)),
      resumeUpdates_(std::move(resumeUpdates)),
      settings_(settings)
{
}

PowerBoardSetup::~PowerBoardSetup() = default;

// ---- the run ---------------------------------------------------------------

void PowerBoardSetup::stopRuns()
{
    stop();
    // A run ends at its next check of the stop; later callers see it at once.
    std::lock_guard<std::mutex> lock(setupMutex_);
}

void PowerBoardSetup::establish()
{
    std::unique_lock<std::mutex> lock(setupMutex_);
    if (stopRequested())
        throw SetupStopped();
    runInProgress_ = true;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{runInProgress_};
    // Paused on a thread of its own so that a running update does not hold
    // the run up; joined before the resume, so that this run's pause can
    // never land after it and leave the streams paused for good.
    std::thread pauser([this] {
        try {
            if (pauseUpdates_)
                pauseUpdates_();
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "Pausing the updates failed: %s", e.what());
        }
    });
    Joiner joinPauser(pauser);

    crcAckFailures_ = 0;
    setupFailures_ = 0;
    for (;;) {
        if (stopRequested())
            throw SetupStopped();
        const Attempt outcome = attempt();
        if (outcome == Attempt::Succeeded)
            break;
        if (outcome == Attempt::Rebooted) {
            report(PowerBoardCommunicationStatus::Working);
            continue;
        }
        waitForStopFor(settings_.retryDelay);
    }
    WALLBOX_LOG(LOG_INFO, "Communication with PowerBoard works");
    report(PowerBoardCommunicationStatus::Working);
    joinPauser.join();
    if (resumeUpdates_)
        resumeUpdates_();
}

PowerBoardSetup::Attempt PowerBoardSetup::attempt()
{
    try {
        saveSettings();
        prepareCommunication();
        readBoardState();
        runHooks(readHooks_);
        restoreSettings();
        runSettings();
        communicationHandler_->notifySystemTimeUpdated();
        runHooks(settingHooks_);
        return Attempt::Succeeded;
    } catch (const RebootPerformed&) {
        return Attempt::Rebooted;
    } catch (const std::exception& e) {
        if (communicationState_ == PowerBoardCommunicationStatus::Working) {
            WALLBOX_LOG(LOG_ALERT, "No working communication with PowerBoard: %s", e.what());
            report(PowerBoardCommunicationStatus::Lost);
            dataStorage_->clear();
            // The board may come back as another one: its tolerances count as unknown.
            tolerancesActiveSent_ = -1;
        }
        return Attempt::Failed;
    }
}

void PowerBoardSetup::report(PowerBoardCommunicationStatus status)
{
    CommunicationStatusCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        callback = communicationStatusCallback_;
    }
    if (callback)
        callback(status);
    communicationState_ = status;
}

void PowerBoardSetup::runHooks(const std::vector<std::function<void()>>& hooks)
{
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        copy = hooks;
    }
    for (const auto& hook : copy)
        if (hook)
            hook();
}

void PowerBoardSetup::runSettings()
{
    if (setupFailures_ >= maxFailures) {
        WALLBOX_LOG(LOG_WARNING, "To many setup tries failed - will continue with wrong settings");
        return;
    }
    using Step = void (PowerBoardSetup::*)();
    static const std::pair<const char*, Step> steps[] = {
        {"streamed status interval", &PowerBoardSetup::applyStreamedStatusInterval},
        {"communication timeout", &PowerBoardSetup::applyCommunicationTimeout},
        {"lost communication behaviour", &PowerBoardSetup::applyLostCommunicationBehaviour},
        {"vehicle disconnect behaviour", &PowerBoardSetup::applyVehicleDisconnectBehaviour},
        {"fallback current limit", &PowerBoardSetup::applyFallbackCurrentLimit},
        {"soft DIP switches", &PowerBoardSetup::applySoftDipSwitches},
        {"dimming factor", &PowerBoardSetup::applyDimmingFactor},
        {"voltage tolerances", &PowerBoardSetup::applyVoltageTolerances},
        {"randomised delay", &PowerBoardSetup::applyRandomisedDelay},
        {"current limit", &PowerBoardSetup::applyCurrentLimit},
        {"com-board flags", &PowerBoardSetup::applyComBoardStatus},
    };
    try {
        if (crcAckFailures_ >= maxFailures)
            WALLBOX_LOG(LOG_WARNING, "To many CRC/ACK setting failed - will continue with wrong settings");
        else
            applyCrcAndAckUsage();
        // A value the library refuses is a configuration fault of that one
        // setting: it is logged and the others still go out. Only a failure
        // of the link or the store ends the run.
        for (const auto& [name, step] : steps) {
            try {
                (this->*step)();
                forgetRefusal(name);
            } catch (const Kex::OutOfRange& refused) {
                logRefusal(name, refused.what());
            }
        }
    } catch (const RebootPerformed&) {
        ++crcAckFailures_;
        throw RebootPerformed();
    } catch (const std::exception& e) {
        ++setupFailures_;
        WALLBOX_LOG(LOG_ERR, "Settings failed: %s", e.what());
        throw std::exception();
    }
}

void PowerBoardSetup::logRefusal(const std::string& setting, const std::string& text)
{
    bool repeated = false;
    {
        std::lock_guard<std::mutex> lock(refusalsMutex_);
        auto& last = refusals_[setting];
        repeated = last == text;
        last = text;
    }
    // Every configuration poll runs the settings again: the same refusal
    // is an error once, then a debug line.
    WALLBOX_LOG(repeated ? LOG_DEBUG : LOG_ERR, "Setting %s refused, configuration not applied: %s",
                 setting.c_str(), text.c_str());
}

void PowerBoardSetup::forgetRefusal(const std::string& setting)
{
    std::lock_guard<std::mutex> lock(refusalsMutex_);
    refusals_.erase(setting);
}

// ---- steps -----------------------------------------------------------------

void PowerBoardSetup::saveSettings()
{
    WALLBOX_LOG(LOG_INFO, "saving relevant settings before powerboard (re-)connect ...");
    try {
        lastCurrentLimit_ = dataStorage_->getCurrentLimit();
        if (lastCurrentLimit_.value != 0)
            WALLBOX_LOG(LOG_DEBUG, "last set current limit: %s", text(lastCurrentLimit_).c_str());
    } catch (const InvalidData&) {
        // Nothing read yet (a start), or nothing since the loss emptied the
        // store: nothing to save, the limit saved before the loss stays.
        WALLBOX_LOG(LOG_DEBUG, "No current limit of the PowerBoard read: nothing to save");
    } catch (const std::exception& e) {
        // After a loss the store is empty: the limit saved before it stays.
        WALLBOX_LOG(LOG_WARNING, "Saving last set current limit failed! Exception: %s", e.what());
    }
}

void PowerBoardSetup::prepareCommunication()
{
    try {
        communicationHandler_->setLocalCrcUsage(true);
        communicationHandler_->setStreamedStatusInterval(Units::Time(0));
    } catch (const Kex::NoAckReceived&) {
        // A board in CRC-off mode drops frames that carry a CRC.
        communicationHandler_->setLocalCrcUsage(false);
        try {
            communicationHandler_->setStreamedStatusInterval(Units::Time(0));
        } catch (const Kex::NoAckReceived&) {
            // Acknowledgements are off as well; the discovery query sets the
            // local CRC use from the board's answer.
            communicationHandler_->triggerUpdateBasicInfo();
        }
    }
}

void PowerBoardSetup::readBoardState()
{
    communicationHandler_->triggerUpdateConfigStatus();
    communicationHandler_->triggerUpdateVersionInfo();
    communicationHandler_->triggerUpdateEvseStatus();
    communicationHandler_->triggerUpdateChargeInfo();
}

void PowerBoardSetup::restoreSettings()
{
    WALLBOX_LOG(LOG_INFO, "restoring relevant settings after powerboard (re-)connect ...");
    if (lastCurrentLimit_.value == 0)
        return;
    try {
        communicationHandler_->setCurrentLimit(lastCurrentLimit_);
        WALLBOX_LOG(LOG_DEBUG, "set current limit: %s", text(lastCurrentLimit_).c_str());
        communicationHandler_->triggerUpdateConfigStatus();
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_WARNING, "Restoring last set current limit failed! Exception: %s", e.what());
    }
}

void PowerBoardSetup::applyCrcAndAckUsage()
{
    // Both flags from the last configuration status; a reset makes it stale.
    const bool crc = dataStorage_->getCrcIsEnabled();
    const bool ack = dataStorage_->getAckIsActive();
    if (!crc) {
        WALLBOX_LOG(LOG_INFO, "Set KEX CRC usage flag: true");
        communicationHandler_->enablePowerBoardCrcUsage();
    }
    if (!ack) {
        WALLBOX_LOG(LOG_INFO, "Set KEX ACK usage flag: true");
        communicationHandler_->enableAcknowledgment();
    }
    if (crc && ack)
        return;
    // The board takes both settings over only at its next boot.
    WALLBOX_LOG(LOG_INFO, "Rebooting PowerBoard is required to adopt all settings");
    communicationHandler_->triggerPowerBoardReset();
    throw RebootPerformed();
}

void PowerBoardSetup::applyStreamedStatusInterval()
{
    if (dataStorage_->getStatusInterval().value == 0)
        return;
    WALLBOX_LOG(LOG_INFO, "Set flag streamed status interval: disabled");
    communicationHandler_->setStreamedStatusInterval(Units::Time(0));
}

void PowerBoardSetup::applyCommunicationTimeout()
{
    const bool active = dataStorage_->getComTimeoutActive();
    const Units::Time timeout = dataStorage_->getComTimeout();
    if (!active || timeout.value == 0) {
        WALLBOX_LOG(LOG_INFO, "Set KEX communication timeout active state: true");
        communicationHandler_->enableCommunicationTimeout();
    }
    if (timeout != communicationTimeout) {
        WALLBOX_LOG(LOG_INFO, "Set KEX communication timeout: 300 s");
        communicationHandler_->setCommunicationTimeout(communicationTimeout);
    }
}

void PowerBoardSetup::applyLostCommunicationBehaviour()
{
    const bool enable = dataStorage_->getUponLostComState() == 1;
    if (enable == dataStorage_->getChargerIsEnabledAfterLostCom()) {
        WALLBOX_LOG(LOG_DEBUG, "oasaas already correct ...");
    } else if (enable) {
        WALLBOX_LOG(LOG_INFO, "Set flag 'charger is enabled after lost communication': true");
        communicationHandler_->setChargerEnabledAfterLostCommunication();
    } else {
        WALLBOX_LOG(LOG_INFO, "Set flag 'charger is disabled after lost communication': false");
        communicationHandler_->setChargerDisabledAfterLostCommunication();
    }
}

void PowerBoardSetup::applyVehicleDisconnectBehaviour()
{
    if (dataStorage_->getChargerIsEnabledAfterVehDisconnect())
        return;
    WALLBOX_LOG(LOG_INFO, "Set flag 'charger is enabled after vehicle disconnect': true");
    communicationHandler_->setChargerEnabledAfterVehicleDisconnect();
}

void PowerBoardSetup::applyFallbackCurrentLimit()
{
    const Units::Current fallback = dataStorage_->getDefaultCurrentLimitSet();
    const Units::Current supported = dataStorage_->getEvseMaxAmpereSupported();
    // A DIP switch below the supported maximum lowers the largest limit the
    // board (and the library) accepts: the fallback is the smaller of the two.
    const Units::Current limit = Kex::maxCurrentLimit();
    const Units::Current maximum = limit < supported ? limit : supported;
    // A default limit of 0 at the board is kept.
    if (fallback.value == 0 || fallback == maximum)
        return;
    WALLBOX_LOG(LOG_INFO, "Set fallback current limit to %s", text(maximum).c_str());
    communicationHandler_->setDefaultCurrentLimit(maximum);
}

void PowerBoardSetup::applySoftDipSwitches()
{
    WALLBOX_LOG(LOG_DEBUG, "setting softDipSwitches");
    if (dataStorage_->getKexRevision() < KexRevision::Rev0AB)
        return;
    const Kex::SoftDipSwitches current = dataStorage_->getSoftDipSwitches();
    const Units::Current operatorLimit = dataStorage_->getOperatorCurrentLimit();
    const Units::Current asymmetricLimit = dataStorage_->getAsymmetricCurrentLimit();
    const std::uint32_t gridType = dataStorage_->getGridType();
    WALLBOX_LOG(LOG_DEBUG, "Current softDipSwitches: %s", Kex::toString(current).c_str());
    WALLBOX_LOG(LOG_DEBUG, "Configured operatorCurrentLimit: %s", text(operatorLimit).c_str());
    WALLBOX_LOG(LOG_DEBUG, "Configured asymmetricCurrentLimit: %s", text(asymmetricLimit).c_str());
    WALLBOX_LOG(LOG_DEBUG, "Configured GridType: %s", formatGridType(gridType).c_str());

    Kex::SoftDipSwitches wanted = current;
    bool changed = false;
    if (wanted.maxAllowedCurrentLimit != operatorLimit) {
        wanted.maxAllowedCurrentLimit = operatorLimit;
        changed = true;
    }
    if (wanted.maxAllowedAsymCurrentLimit != asymmetricLimit) {
        wanted.maxAllowedAsymCurrentLimit = asymmetricLimit;
        changed = true;
    }
    if (wanted.gridType != gridType) {
        wanted.gridType = gridType;
        changed = true;
    }
    if (!changed)
        return;
    WALLBOX_LOG(LOG_INFO, "Set softDipSwitches: %s", Kex::toString(wanted).c_str());
    communicationHandler_->setSoftDipSwitches(wanted);
}

void PowerBoardSetup::applyDimmingFactor()
{
    WALLBOX_LOG(LOG_DEBUG, "setting dimmingFactor");
    const Units::Percent configured = dataStorage_->getDimmingFactor();
    if (configured == dataStorage_->getDimFactor())
        return;
    WALLBOX_LOG(LOG_INFO, "set dimfactor: %s", formatPercent(configured).c_str());
    communicationHandler_->setDimmingFactor(configured);
}

void PowerBoardSetup::applyVoltageTolerances()
{
    WALLBOX_LOG(LOG_DEBUG, "setting VoltageTolerances");
    if (dataStorage_->getKexRevision() < KexRevision::Rev0AD)
        return;
    const Kex::VoltageTolerances reported = dataStorage_->getVoltageTolerances();
    const bool active = dataStorage_->getVoltageTolerancesActive();
    const Units::Percent positive = dataStorage_->getPositiveTolerance();
    const Units::Percent negative = dataStorage_->getNegativeTolerance();
    WALLBOX_LOG(LOG_DEBUG, "Current voltage tolerances: %s", formatVoltageTolerances(reported).c_str());
    WALLBOX_LOG(LOG_DEBUG, "Configured voltage tolerances active status: %d", active ? 1 : 0);
    WALLBOX_LOG(LOG_DEBUG, "Configured positive Tolerance: %s", formatPercent(positive).c_str());
    WALLBOX_LOG(LOG_DEBUG, "Configured negative Tolerance: %s", formatPercent(negative).c_str());

    // "VT" reports the two values but no active flag: once the tolerances
    // have been sent, only a change of the configured flag counts.
    const int sent = tolerancesActiveSent_;
    const bool flagChanged = sent < 0 ? active != reported.active : active != (sent == 1);
    const bool valuesChanged = positive != reported.positiveTolerance || negative != reported.negativeTolerance;
    Kex::VoltageTolerances wanted = reported;
    if (flagChanged)
        wanted.active = active;
    // The command carries tenths of a percent; the configured values are
    // sent whenever anything is sent.
    wanted.positiveTolerance = inTenths(positive);
    wanted.negativeTolerance = inTenths(negative);
    WALLBOX_LOG(LOG_DEBUG, "Current voltage tolerances after configured: %s",
                 formatVoltageTolerances(wanted).c_str());
    if (!flagChanged && !valuesChanged) {
        WALLBOX_LOG(LOG_INFO, "No need to set setVoltageTolerances, nothing changed! ");
        return;
    }
    WALLBOX_LOG(LOG_INFO, wanted.active ? "Set setVoltageTolerances, active " : "Set setVoltageTolerances default");
    // The record sent always has its active flag set.
    wanted.active = true;
    WALLBOX_LOG(LOG_DEBUG, "Current voltage tolerances before calling setVoltageTolerances: %s",
                 formatVoltageTolerances(wanted).c_str());
    communicationHandler_->setVoltageTolerances(wanted);
    tolerancesActiveSent_ = active ? 1 : 0;
}

void PowerBoardSetup::applyRandomisedDelay()
{
    WALLBOX_LOG(LOG_INFO, "Setting randomised delay range..");
    if (dataStorage_->getInstallationRegion() != InstallationRegionCode::UK) {
        WALLBOX_LOG(LOG_INFO, "Do Not Activates randomised delay feature Default:0.0_s");
        communicationHandler_->setRandomisedDelayRange(Units::Time(0));
        return;
    }
    const Units::Time range = dataStorage_->getRandomisedDelayRange();
    if (range.value == 0) {
        WALLBOX_LOG(LOG_INFO, "Activates randomised delay feature - Default:600.0_s");
        communicationHandler_->setRandomisedDelayRange(Units::Time(defaultUkRandomisedDelay_s));
        return;
    }
    // A configured 0 stands for the default: comparing with it as 0 would
    // flip the range between 600 s and 0 s at every configuration poll.
    std::uint32_t wanted = dataStorage_->getRandomisedDelay();
    if (wanted == 0)
        wanted = defaultUkRandomisedDelay_s;
    if (range.value == wanted)
        return;
    WALLBOX_LOG(LOG_INFO, "Set updated randomised delay range");
    communicationHandler_->setRandomisedDelayRange(Units::Time(wanted));
}

void PowerBoardSetup::applyComBoardStatus() { (void)communicationHandler_->restoreComBoardStatus(); }

void PowerBoardSetup::applyCurrentLimit()
{
    std::lock_guard<std::mutex> lock(limitMutex_);
    std::optional<Units::Current> limit;
    bool acknowledged = false;
    Clock::time_point seen;
    {
        std::lock_guard<std::mutex> state(limitStateMutex_);
        limit = limitSet_;
        acknowledged = limitAcknowledged_;
        seen = limitSeen_;
    }
    if (!limit)
        return;  // the board's own limit stands
    const Units::Current expected = reportedAs(*limit);
    if (dataStorage_->getCurrentLimit() == expected) {
        noteLimitReport(expected);
        return;
    }
    // The status read before this pass may be older than the limit set last.
    communicationHandler_->triggerUpdateConfigStatus();
    const Units::Current reported = dataStorage_->getCurrentLimit();
    if (reported == expected) {
        noteLimitReport(expected);
        return;
    }
    WALLBOX_LOG(LOG_WARNING, "PowerBoard reports the current limit %s, not the %s set last: setting it again",
                text(reported).c_str(), text(*limit).c_str());
    // Back at its reset limit after it had the one set: it started anew
    // since it last reported that one. A set-up in progress puts that right
    // itself.
    if (acknowledged && !runInProgress_ && !handlingReset_ &&
        reported == dataStorage_->getDefaultCurrentLimitActive()) {
        ResetEvidenceCallback callback;
        {
            std::lock_guard<std::mutex> callbacks(callbacksMutex_);
            callback = resetEvidenceCallback_;
        }
        if (callback)
            callback("it reports its reset current limit " + text(reported) + ", not the " + text(*limit) +
                         " set last",
                     seen);
    }
    communicationHandler_->setCurrentLimit(*limit);
}

}  // namespace PowerBoardManager
