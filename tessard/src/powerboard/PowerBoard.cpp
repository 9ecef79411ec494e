// Construction, initialisation, reboot and destruction of the PowerBoard;
// the operations of its views are in PowerBoardServices.cpp.

#include "tessard/src/powerboard/PowerBoard.hpp"

#include "tessard/src/communication/KexCommunicationHandler.hpp"
#include "tessard/src/configuring/StateDirectory.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <kex/CommandSet.hpp>
#include "framework/Logger.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace PowerBoardManager {

using Kovanta_ChargePlatform::ChargerState;
using Kovanta_ChargePlatform::EvseSystemType;
using Kovanta_ChargePlatform::KexRevision;
using Kovanta_ChargePlatform::PilotState;

namespace {

// The KEX revisions this daemon was built for.
constexpr KexRevision requiredKexRevision = KexRevision::Rev02G;
constexpr KexRevision newestKnownKexRevision = KexRevision::Rev0AD;

constexpr const char* operatorCurrentLimitKey = "OperatorCurrentLimit";

PowerBoardOptions withStateDirectory(PowerBoardOptions options)
{
    options.stateDirectory = configuring::stateDirectory(options.stateDirectory);
    if (options.runtimeDirectory.empty()) {
        // The record of the charge belongs to this boot: systemd's runtime
        // directory, which outlives a restart of tessard but not the boot.
        const char* runtime = std::getenv("RUNTIME_DIRECTORY");
        options.runtimeDirectory = runtime != nullptr && *runtime != '\0' ? runtime : options.stateDirectory;
    }
    return options;
}

constexpr const char* vehicleRecordName = "/vehicleSession.json";

// Where an earlier version kept the record: read when there is none in the
// runtime directory (an update within the boot).
std::string earlierRecordPath(const PowerBoardOptions& options)
{
    return options.runtimeDirectory == options.stateDirectory ? std::string()
                                                              : options.stateDirectory + vehicleRecordName;
}

std::string revisionName(KexRevision revision)
{
    try {
        return Kex::kexRevisionName(revision);
    } catch (const std::exception&) {
        return std::to_string(static_cast<int>(revision));
    }
}

}  // namespace

PowerBoard::PowerBoard(const std::string& uart, const CommunicationConfig& communication,
                       const UpdateStreamingConfig& updates, std::uint32_t boardNumber, PowerBoardOptions options)
    : options_(withStateDirectory(std::move(options))),
      deviceLock_(uart),
      store_(std::make_shared<DataStorageManager>()),
      handler_(std::make_shared<KexCommunicationHandler>(store_, uart, communication)),
      rebootWatch_(clock_),
      // After each status poll a board that has started anew gets its limit
      // again, and the availability logic sees the vehicle and sends a
      // switch of the charger that the board did not acknowledge again;
      // after each status and charge poll it follows the identity of the
      // vehicle that the readings gave (the streams start in initialize(),
      // when availability_ exists, and stop before it goes).
      streams_(
          handler_, updates, [this] { afterStatusPoll(); }, [this] { followVehicleSession(); },
          [this] { vehicleSession_.noteBoardClock(clock_.keptFloor()); }),
      configuration_(options_.stateDirectory + "/tessard.conf", store_,
                     configuring::FileStoreSettings{options_.configurationStoreInterval, options_.defaultsDirectory}),
      vehicleSession_(options_.runtimeDirectory + vehicleRecordName, options_.bootId, earlierRecordPath(options_)),
      availability_(options_.stateDirectory + "/availabilityState", chargerPath()),
      boardNumber_(boardNumber),
      issues_(boardNumber_, store_),
      sessionEndReboot_([this] { return store_->getChargerState() == ChargerState::Charging; },
                        [this] { triggerPowerBoardReset(); }, options_.sessionEndRecheck),
      events_(boardNumber_, store_, issues_, observers_, changedKeysCallbacks_,
              [this] { sessionEndReboot_.onChargerStateChanged(); })
{
    // A board that started anew while tessard was away shows it against the
    // clock the record of this boot holds.
    if (const auto floor = vehicleSession_.boardClockOfThisBoot())
        clock_.seed(*floor);
    vehicleSession_.setResetBridge(options_.resetBridge, options_.resetSilenceBound);
    handler_->setSystemTimeCallback([this](std::uint64_t set_s) { clock_.onSet(set_s); });
    handler_->setSilenceCallback(
        [this](std::chrono::steady_clock::time_point answeredBefore) { onSilenceEnded(answeredBefore); });
    handler_->setFallbackCallback(options_.boardCommunicationTimeout,
                                  [this](std::chrono::steady_clock::duration silence) { onFellBack(silence); });
    // An exchange that went unanswered is no sign that the board kept its
    // limit: a retried "enable" is decided without it (a "disable" goes out
    // in its place), and the next "enable" has the limit before it.
    handler_->setUnansweredCallback([this] {
        PowerBoardSetup::onUnanswered();
        // A board deaf after an "enable" has started anew: its charger found
        // idle again is taken as a reset at once.
        availability_.onUnanswered();
    });
    availability_.setConsentCallback(
        [this](const std::string& session) { vehicleSession_.noteChargerOnFor(session); });
    availability_.setEnablePace({options_.enableSettle, options_.lostEnableThird, options_.lostEnableLater});
    PowerBoardSetup::init(
        handler_, store_, [this] { streams_.pauseUpdating(); }, [this] { streams_.resumeUpdating(); },
        SetupSettings{options_.setupRetryDelay});
    try {
        // The charger's follower keeps the limit too: it sends it before any
        // "enable", and the set-up only wakes it.
        PowerBoardSetup::setLimitFollower([this] { availability_.follow(); });
        // A board that started anew while tessard was away reports its reset
        // limit at the start: the limit wanted before is in the record.
        const std::optional<std::int32_t> limitBefore = vehicleSession_.currentLimitOfThisBoot();
        PowerBoardSetup::setLimitRecord(
            limitBefore ? std::optional<Units::Current>(Units::Current(*limitBefore)) : std::nullopt,
            [this](const Units::Current& limit) { vehicleSession_.noteCurrentLimit(limit.value); });
        PowerBoardSetup::setCommunicationStatusCallback(
            [this](Kovanta_ChargePlatform::PowerBoardCommunicationStatus status) {
                if (status == Kovanta_ChargePlatform::PowerBoardCommunicationStatus::Lost) {
                    vehicleSession_.onBoardOutOfSight();
                    PowerBoardSetup::onStartedAnew();
                    availability_.onBoardOutOfSight();
                }
                events_.onCommunicationStatusChanged(status);
            });
        // Right after the board has been read, a charge that is not this
        // vehicle session's goes off; after every completed set-up the board
        // follows the stored availability again, unless the charge there is
        // not one to go on.
        PowerBoardSetup::addReadHook([this] { afterBoardRead(); });
        PowerBoardSetup::addSettingHook([this] { afterSetUp(); });
        PowerBoardSetup::setResetEvidenceCallback(
            [this](const std::string& evidence, std::chrono::steady_clock::time_point since) {
                onResetEvidence(evidence, since);
            });
        // A vehicle that draws above the limit wanted beyond its follow time
        // has the board's limit read at once.
        PowerBoardSetup::setDrawRule(options_.drawFollowTime, Units::Current(options_.drawMargin_mA));
        PowerBoardSetup::setLimitResendPace(options_.limitResendPace);
    } catch (...) {
        PowerBoardSetup::destroy();
        throw;
    }
    store_->setChangedKeysCallback([this](std::vector<std::string> keys) { events_.onChangedKeys(std::move(keys)); });
    store_->setReadingCallback([this](DataStorageManager::Reading reading) { return noteReading(reading); });
    availability_.setChangedKeysCallback(
        [this](std::vector<std::string> keys) { events_.onChangedKeys(std::move(keys)); });
    WALLBOX_LOG(LOG_DEBUG, "Creating PowerBoardManager done");
}

PowerBoard::~PowerBoard()
{
    // Nothing may reset the board or reach the members once they start to go.
    sessionEndReboot_.stop();
    // No pass switches the charger while the set-up that its limit comes
    // from goes: it stays as the board has it, but for a switch-off that
    // the last readings ask for (below).
    availability_.stopFollowing();
    // Ends set-up runs (also those of the update streams): no hook or link
    // report after this.
    PowerBoardSetup::destroy();
    // The streams are members declared before the ones their updates reach
    // (events, issues, availability): they stop first, so that no poll in
    // flight reports into a member that has gone.
    streams_.stopUpdating();
    // What the last readings decided goes out before the port closes: a
    // switch-off (another car counted as tessard stops, say) that no pass
    // sent. Not to a board out of sight: the next start's set-up judges it.
    if (vehicleSession_.inSight())
        availability_.switchOffAtStop();
    // The store outlives this object when the set-up still holds it; clearing
    // the callback waits for a report that still runs (a command of another
    // caller), which reaches the members below.
    store_->setChangedKeysCallback({});
    store_->setReadingCallback({});
    store_->setEvseNotifyCallback({});
    handler_->setSystemTimeCallback({});
    handler_->setSilenceCallback({});
    handler_->setFallbackCallback(options_.boardCommunicationTimeout, {});
    handler_->setUnansweredCallback({});
    availability_.shutdown();
}

void PowerBoard::afterStatusPoll()
{
    // First: a board that has started anew runs at its reset limit.
    rebootWatch_.afterStatusPoll();
    followVehicleSession();
    availability_.resendPendingSwitch();
    // While the charger is off for a limit the board does not hold, its
    // limit is read at every poll: it is on again within one poll of the
    // reading that shows the limit.
    if (PowerBoardSetup::chargerOffForLimit())
        PowerBoardSetup::readCurrentLimitNow(BoardLimit::Reading::WhileOff);
    // A vehicle read now whose plug-in no count holds yet: the count read at
    // once tells whether it is the one before, and so a restart meanwhile
    // finds the plug-in on disk.
    if (vehicleSession_.wantsCount()) {
        handler_->triggerUpdateChargeInfo();
        followVehicleSession();
    }
    vehicleSession_.retryStore();
}

ChargerSwitch::Path PowerBoard::chargerPath()
{
    ChargerSwitch::Path path;
    path.limit = {&PowerBoardSetup::bringCurrentLimit, &PowerBoardSetup::sendCurrentLimitBeforeEnable,
                  &PowerBoardSetup::currentLimitHeld, &PowerBoardSetup::currentLimitBehind,
                  &PowerBoardSetup::chargerOffForLimit};
    path.hold = [this] { handler_->holdOrdinaryCommands(); };
    path.release = [this] { handler_->releaseOrdinaryCommands(); };
    path.send = [this](bool enable, const std::function<bool()>& stillWanted, bool& sent) {
        handler_->switchCharger(enable, stillWanted, sent);
        // Queued, not waited for: the switch's next decision must not wait
        // behind the polls queued before that read.
        handler_->requestEvseStatusUpdate();
    };
    return path;
}

void PowerBoard::followVehicleSession()
{
    // Another vehicle than the one gatewarden's authorisation is bound to:
    // the charger goes off now, whatever gatewarden does. Read and handed on
    // in one step: a stream that read the identity before another did must
    // not hand it on after it.
    std::lock_guard<std::mutex> lock(followMutex_);
    const VehicleSession::Now now = vehicleSession_.now();
    availability_.onVehicleSession(now.identity, now.confirmed);
}

namespace {

std::string clockEvidence(const std::optional<BoardClock::Evidence>& evidence)
{
    return evidence ? "its clock went back from " + std::to_string(evidence->before_s) + " s to " +
                          std::to_string(evidence->now_s) + " s"
                    : std::string("its clock went back");
}

}  // namespace

VehicleSession::BoardNow PowerBoard::boardNow(bool take)
{
    // A getter that throws ends the set-up run, which is tried again.
    VehicleSession::BoardNow now;
    now.plugCycles = store_->getPlugCycles();
    const auto pilot = store_->getPilotState();
    now.vehicle = pilot == PilotState::VehicleConnected || pilot == PilotState::VehicleReady;
    // Not from the charger state: a board reports 0 (idle) for an enabled
    // charger at an empty connector (1, ready, only under a vehicle).
    now.chargerOn = availability_.chargerMayBeOn();
    const std::uint64_t reboots = clock_.reboots();
    const std::uint64_t taken = take ? identityReboots_.exchange(reboots) : identityReboots_.load();
    if (reboots > taken) {
        now.startedAnew = clockEvidence(clock_.lastEvidence());
    } else if (!vehicleSession_.inSight() && !clockTold_) {
        // tessard was away, or the link was lost: a board that keeps no
        // clock shows no reboot meanwhile. Its com-board flags do, when it
        // has any: a board that starts anew clears them, and only tessard
        // sets them, so flags there now were set before the board was out
        // of sight and it has not started anew since. Without them the
        // vehicle there may be another one, counted at the number of the one
        // before: it counts as another one.
        if (store_->getComBoardStatus().empty())
            now.mayHaveStartedAnew = "it keeps no clock, and its com-board flags are clear";
    }
    return now;
}

void PowerBoard::onResetEvidence(const std::string& evidence, std::chrono::steady_clock::time_point since,
                                 bool quiet)
{
    onStartedAnew(evidence);
    vehicleSession_.onReset(evidence, since);
    rebootWatch_.onEvidence(evidence, quiet);
    streams_.pollStatusNow();
}

void PowerBoard::onStartedAnew(const std::string& evidence)
{
    // Its limit and its charger unknown: the follower puts the limit back
    // first, as the next exchange, and the charger follows once the set-up
    // that comes has published the identity there.
    PowerBoardSetup::onStartedAnew(evidence);
    availability_.onBoardStartedAnew();
}

void PowerBoard::onSilenceEnded(std::chrono::steady_clock::time_point answeredBefore)
{
    // The vehicle read right before the silence and right after it is the
    // same one when the silence was no longer than a board deaf as it starts
    // anew (VehicleSession's silence bound): a board that started anew in it
    // keeps its car. The reading right after it decides, ahead of the
    // limit's read-backs and the polls; only a switch-off or a limit already
    // queued goes before it.
    // Not while the link is out of sight (the set-up reads the board and
    // judges it), and one at a time: a silence ended while one waits needs
    // no second.
    // A status reading that ended it has counted it already, and is the
    // reading right after it.
    const bool answered = answeredBefore != std::chrono::steady_clock::time_point();
    const bool statusEndedIt = answered && answeredBefore == silenceRead_;
    if (answered && !statusEndedIt)
        vehicleSession_.onBoardSilence(std::chrono::steady_clock::now() - answeredBefore);
    if (vehicleSession_.inSight() && !statusEndedIt && !statusAfterSilence_.exchange(true))
        handler_->requestEvseStatusFirst();
    // Ahead of the polls queued during the silence: what the board lost is
    // put back first, and what a caller compares with the board's limit
    // (a set-up's clock set that the board's reboot swallowed, say) is what
    // the board has now.
    PowerBoardSetup::readCurrentLimitAfterSilence(answeredBefore);
}

void PowerBoard::onFellBack(std::chrono::steady_clock::duration silence)
{
    WALLBOX_LOG(LOG_WARNING,
                "No exchange with the PowerBoard for %lld ms, its communication time-out of %lld ms by the time the "
                "next one reaches it: it may have fallen back to its lost-link settings; setting its charger and its "
                "current limit again",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()),
                static_cast<long long>(options_.boardCommunicationTimeout.count()));
    PowerBoardSetup::onFellBack();
    availability_.onBoardFellBack();
}

void PowerBoard::judgeCharger(std::int32_t pilot, std::chrono::steady_clock::time_point at)
{
    // A board limited to 0 A pauses the charge: its charger state tells
    // nothing of its "enable" then, nor for a car's follow time after the
    // limit came back (the car resumes when it does, and some boards report
    // their charger idle until it draws). Nor does one whose limit is not
    // known (a sign of a reset, or the link lost: the set-up judges the
    // board).
    const std::optional<Units::Current> limit = PowerBoardSetup::knownCurrentLimit();
    if (!limit || limit->value == 0 || PowerBoardSetup::currentLimitResuming(at))
        return;
    ChargerSwitch::Reading reading;
    reading.idle = static_cast<std::int32_t>(store_->getChargerState()) == 0;
    reading.vehicle = pilot == static_cast<std::int32_t>(PilotState::VehicleConnected) ||
                      pilot == static_cast<std::int32_t>(PilotState::VehicleReady);
    reading.at = at;
    const ChargerSwitch::Verdict verdict = availability_.onChargerReading(reading);
    const EnableWatch::Pace pace = availability_.enablePace();
    switch (verdict.kind) {
    case ChargerSwitch::Verdict::Kept:
        if (verdict.waitsUntil)
            WALLBOX_LOG(LOG_DEBUG,
                        "PowerBoard reports its charger idle under the vehicle again after it was told to enable it "
                        "again: it is set up again in %lld ms",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(*verdict.waitsUntil - at).count()));
        break;
    case ChargerSwitch::Verdict::Lost:
        // It started anew unseen (a board without a clock, or one that reset
        // between two readings): decided by this very reading, which goes
        // through the rules for another car (the vehicle's readings, then the
        // count of the set-up that follows) before the charger goes on again.
        if (verdict.loss == 1) {
            onResetEvidence("its charger is idle under the vehicle though it was told to enable it", verdict.since);
            break;
        }
        // Again after the "enable" went again: it started anew again, or it
        // does not switch its charger on at all. Once at once, then at the
        // pace; warned once for each such episode.
        if (verdict.loss == 2)
            WALLBOX_LOG(LOG_WARNING,
                        "PowerBoard reports its charger idle under the vehicle again after it was told to enable it "
                        "again: it has started anew again, or it does not switch it on. It is set up again now, "
                        "and while it stays so after %lld ms and then every %lld ms",
                        static_cast<long long>(pace.third.count()), static_cast<long long>(pace.later.count()));
        onResetEvidence("its charger is idle under the vehicle again after it was told to enable it again",
                        verdict.since, verdict.loss > 2);
        break;
    case ChargerSwitch::Verdict::Ended:
        if (verdict.seenOn)
            WALLBOX_LOG(LOG_INFO, "PowerBoard reports its charger on under the vehicle again: it holds its enable");
        else
            WALLBOX_LOG(LOG_INFO, "No vehicle at the connector: the PowerBoard's idle charger is no longer set up "
                                  "again for it");
        break;
    }
}

void PowerBoard::judgeDraw(std::chrono::steady_clock::time_point at)
{
    // The highest phase current of the reading; a single-phase board reports
    // no L2 and L3.
    std::int64_t drawn = 0;
    for (const auto& current : {&DataStorageManager::getCurrentL1, &DataStorageManager::getCurrentL2,
                                &DataStorageManager::getCurrentL3}) {
        try {
            drawn = std::max<std::int64_t>(drawn, ((*store_).*current)().value);
        } catch (const std::exception&) {
        }
    }
    PowerBoardSetup::onCurrentDrawn(Units::Current(drawn), at);
}

void PowerBoard::afterBoardRead()
{
    // What the clock showed up to here, this set-up puts right (its
    // settings follow): the status stream sets nothing up again for it. A
    // reboot shown later (by the reading at its end) is the stream's.
    rebootWatch_.handled(clock_.reboots());
    // The update side's switch-off lasts until a set-up that read the board
    // after it has run.
    availability_.onSetUpRead();
    // Whether this set-up's first reading of the clock could show a reboot.
    clockTold_ = clock_.tells();
    const VehicleSession::BoardNow now = boardNow(false);
    if (!now.chargerOn)
        return;
    const VehicleSession::Verdict verdict = vehicleSession_.preview(now);
    if (!verdict.endsCharge)
        return;
    // Before the settings: they take several exchanges, during which a car
    // that is not this session's would draw. The follower's "disable" goes
    // ahead of them.
    WALLBOX_LOG(LOG_INFO, "The charge at the connector is no longer this vehicle session's (%s): the charger is "
                          "to be switched off before the PowerBoard's settings",
                verdict.reason.c_str());
    availability_.endChargeAtSetUp();
}

void PowerBoard::afterSetUp()
{
    // Read anew: the settings took several exchanges since the board was
    // read, and a car may have left and another come meanwhile. The charger
    // may be enabled only on the vehicle and the count the board shows now.
    handler_->triggerUpdateEvseStatus();
    handler_->triggerUpdateChargeInfo();
    const VehicleSession::BoardNow now = boardNow(true);
    const std::string before = vehicleSession_.current();
    const VehicleSession::Verdict verdict = vehicleSession_.atSetUp(now);
    if (verdict.endsCharge)
        availability_.endEarlierCharge();
    vehicleSession_.noteBoardClock(clock_.keptFloor());
    VehicleSession::Now identity;
    {
        std::lock_guard<std::mutex> lock(followMutex_);
        identity = vehicleSession_.now();
        availability_.setVehicleSession(identity.identity, identity.confirmed);
    }
    // Its own report: after a lost link the store reports no change of the
    // set-up's first readings.
    if (identity.identity != before)
        events_.onChangedKeys({"VehicleSession"});
    availability_.reapplyAvailability();
}

std::vector<std::string> PowerBoard::noteReading(DataStorageManager::Reading reading)
{
    bool changed = false;
    std::optional<std::int32_t> pilot;
    const auto at = std::chrono::steady_clock::now();
    try {
        if (reading == DataStorageManager::Reading::EvseStatus) {
            statusAfterSilence_ = false;
            // This reading ends a silence of the board: it does not count
            // toward the gap between the readings around it.
            if (const auto since = handler_->silentSince()) {
                vehicleSession_.onBoardSilence(at - *since);
                silenceRead_ = *since;
            }
            // In the order of the exchanges: a clock that tessard set since
            // the reading before is judged against what it set. A reboot it
            // shows in service is decided by this very reading (the vehicle
            // goes on in a new count series, or counts as another one); one
            // shown to a set-up after tessard was away is judged there.
            if (clock_.onReading(store_->getSystemTime().value, at)) {
                const auto evidence = clock_.lastEvidence();
                onStartedAnew(clockEvidence(evidence));
                if (evidence && vehicleSession_.onReset(clockEvidence(evidence), evidence->since))
                    identityReboots_ = clock_.reboots();
            }
            pilot = static_cast<std::int32_t>(store_->getPilotState());
            judgeCharger(*pilot, at);
            judgeDraw(at);
            changed = vehicleSession_.onPilotState(*pilot, at);
        } else {
            const std::optional<std::uint64_t> count = store_->getPlugCycles();
            const std::optional<std::uint64_t> before = vehicleSession_.plugCycles();
            bool reset = false;
            changed = vehicleSession_.onPlugCycles(count, at, &reset);
            // Only a board that started anew counts down: set it up again.
            if (reset) {
                const std::string evidence = "its plug-cycle count went down from " +
                                             std::to_string(before.value_or(0)) + " to " +
                                             std::to_string(count.value_or(0));
                onStartedAnew(evidence);
                rebootWatch_.onEvidence(evidence);
            }
        }
    } catch (const std::exception&) {
        // The version information is gone (a lost link): the set-up reads it.
    }
    // Here, on the command worker before its next exchange: the charger's
    // follower holds the queued polls and settings back until it has judged
    // the reading, so that its "disable" for another car is the next
    // exchange. (A vehicle counted, which may enable the charger, reaches
    // it after the poll, as does everything while the link is out of sight,
    // when the identity waits for the set-up.)
    if (pilot)
        availability_.onPilotState(*pilot);
    if (changed)
        followVehicleSession();
    if (!changed)
        return {};
    return {"VehicleSession"};
}

void PowerBoard::initialize()
{
    WALLBOX_LOG(LOG_DEBUG, "Start to initialize component PowerBoard");
    PowerBoardSetup::establishCommunication();
    checkKexRevision();
    detectLegacyEvse();
    enableEvseStateNotifications();
    WALLBOX_LOG(LOG_INFO, "Starting to fetch status updates periodically.");
    streams_.startUpdating();
    seedOperatorCurrentLimit();
    WALLBOX_LOG(LOG_DEBUG, "Initializing component PowerBoard done");
}

void PowerBoard::checkKexRevision()
{
    WALLBOX_LOG(LOG_DEBUG, "Checking KEX revision");
    const KexRevision revision = store_->getKexRevision();
    if (requiredKexRevision > revision)
        WALLBOX_LOG(LOG_WARNING, "at least KEX revision \"%s\" required - detected revision \"%s\" may not be compatible.",
                     revisionName(requiredKexRevision).c_str(), revisionName(revision).c_str());
    else if (revision > newestKnownKexRevision)
        WALLBOX_LOG(LOG_WARNING, "KEX revision \"%s\" only known - detected revision \"%s\" may not be compatible.",
                     revisionName(newestKnownKexRevision).c_str(), revisionName(revision).c_str());
    else
        WALLBOX_LOG(LOG_DEBUG, "KEX revision matches requirements.");
}

void PowerBoard::detectLegacyEvse()
{
    WALLBOX_LOG(LOG_DEBUG, "Determining, if EVSE is legacy EVSE");
    const EvseSystemType type = store_->getEvseSystemType();
    const bool legacy = type == EvseSystemType::Business || type == EvseSystemType::BusinessPlus;
    legacyEvse_ = legacy;
    WALLBOX_LOG(LOG_INFO, "EVSE is legacy EVSE: %s", legacy ? "true" : "false");
}

void PowerBoard::enableEvseStateNotifications()
{
    WALLBOX_LOG(LOG_DEBUG, "Start enabling EVSE state notifications");
    errorParser_ = std::make_shared<const ErrorParser>(store_->getEvseSystemType(), options_.warningsDirectory);
    store_->setEvseNotifyCallback(observers_.getEvseNotifyCallback(errorParser_));
    WALLBOX_LOG(LOG_DEBUG, "Enabling EVSE state notifications (register callbacks) done");
}

void PowerBoard::seedOperatorCurrentLimit()
{
    // A null value is left out of the answer, so it counts as missing.
    if (configuration_.getConfiguration({operatorCurrentLimitKey}).count(operatorCurrentLimitKey) != 0)
        return;
    const Units::Current dipSwitch = store_->getDipSwitch();
    WALLBOX_LOG(LOG_INFO, "Setting %s to the DIP-switch current %d mA", operatorCurrentLimitKey,
                 static_cast<int>(dipSwitch.value));
    configuration_.setConfiguration({{operatorCurrentLimitKey, Glib::Variant<gint32>::create(dipSwitch.value)}});
}

void PowerBoard::reboot(std::uint32_t kind)
{
    switch (kind) {
    case 0:
        WALLBOX_LOG(LOG_DEBUG, "Disabling charger before reboot");
        // Off until an authorisation allows it again: the board's set-up
        // after the reset puts back what tessard wants, and the
        // authorisation in force now is not that.
        availability_.switchOffForReset();
        break;
    case 1:
        break;
    case 2:
        WALLBOX_LOG(LOG_DEBUG, "Stopping charging session before reboot");
        availability_.switchOffForReset([this] { deauthorise(); });
        handler_->triggerUpdateEvseStatus();
        break;
    case 3:
        WALLBOX_LOG(LOG_DEBUG, "Waiting until charging session is finished");
        if (store_->getChargerState() != ChargerState::Charging)
            break;
        if (sessionEndReboot_.schedule())
            WALLBOX_LOG(LOG_INFO, "PowerBoard reset armed for the end of the charging session");
        else
            WALLBOX_LOG(LOG_INFO, "PowerBoard reset already waits for the end of the charging session");
        return;
    default:
        WALLBOX_LOG(LOG_DEBUG, "Reboot kind %u unknown: nothing done", kind);
        return;
    }
    triggerPowerBoardReset();
    // A reset armed for the end of the session would only reset the fresh board again.
    sessionEndReboot_.cancel();
}

void PowerBoard::setAuthorisationWithdrawal(std::function<void()> withdraw)
{
    std::lock_guard<std::mutex> lock(withdrawalMutex_);
    withdraw_ = std::move(withdraw);
}

void PowerBoard::deauthorise()
{
    std::lock_guard<std::mutex> lock(withdrawalMutex_);
    if (!withdraw_) {
        WALLBOX_LOG(LOG_WARNING, "No authorisation manager client: stopping the session without remote deauthorisation");
        return;
    }
    // Not followed until gatewarden has withdrawn it: the board's set-up
    // after the reset would enable the charger on it again.
    availability_.beginWithdrawal();
    try {
        withdraw_();
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_ERR, "Remote deauthorisation failed: %s", error.what());
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Remote deauthorisation failed");
    }
}

}  // namespace PowerBoardManager
