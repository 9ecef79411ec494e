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

void PowerBoardSetup::setLimitRecord(std::optional<Units::Current> before, LimitRecorder record)
{
    const auto setup = required();
    setup->limit_.setBefore(before);
    std::lock_guard<std::mutex> lock(setup->callbacksMutex_);
    setup->limitRecorder_ = std::move(record);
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

void PowerBoardSetup::setLimitFollower(std::function<void()> follow)
{
    const auto setup = required();
    std::lock_guard<std::mutex> lock(setup->callbacksMutex_);
    setup->limitFollower_ = std::move(follow);
}

void PowerBoardSetup::setCurrentLimit(const Units::Current& current)
{
    const auto setup = required();
    const std::uint64_t given = setup->limit_.give(current, true);
    setup->recordLimit();
    setup->followLimit();
    if (!setup->limit_.awaitBrought(given, [&setup] { return setup->stopRequested(); }))
        throw SetupStopped();
}

void PowerBoardSetup::keepCurrentLimit(const Units::Current& current)
{
    const auto setup = required();
    (void)setup->limit_.give(current, false);
    setup->recordLimit();
    setup->followLimit();
}

std::optional<bool> PowerBoardSetup::bringCurrentLimit()
{
    const auto setup = getInstance();
    return setup ? setup->bringLimit(false) : std::nullopt;
}

std::optional<bool> PowerBoardSetup::sendCurrentLimitBeforeEnable(const std::function<bool()>& stillWanted)
{
    // Without a set-up (the PowerBoard going) no limit can go before an
    // "enable": it goes as "disable".
    const auto setup = getInstance();
    return setup ? setup->bringLimit(true, stillWanted) : std::optional<bool>(false);
}

std::optional<bool> PowerBoardSetup::bringLimit(bool always, const std::function<bool()>& stillWanted)
{
    std::lock_guard<std::mutex> lock(limitMutex_);
    const std::optional<BoardLimit::Send> send = limit_.nextSend(always);
    if (!send)
        return std::nullopt;
    using LimitSent = PowerBoardCheckerCommunicator::LimitSent;
    LimitSent outcome = LimitSent::NotSent;
    // What is known of the board's limit as the frame goes out: an
    // acknowledgement counts unless that changed meanwhile (a fallback
    // reported before the frame does not void it; a failed attempt is
    // followed by another frame).
    std::uint64_t token = send->epoch;
    Clock::time_point acknowledgedAt{};
    try {
        const auto sending = [this, &token, &send] { token = limit_.sending(*send); };
        // Taken on the command worker before the next exchange: a reading
        // that follows compares with this limit.
        const auto acknowledged = [this, &token, &send, &acknowledgedAt] {
            acknowledgedAt = Clock::now();
            limit_.acknowledged(*send, token);
        };
        outcome = communicationHandler_->setCurrentLimitFirst(send->limit, stillWanted, sending, acknowledged);
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_WARNING, "Setting the current limit %s failed: %s", text(send->limit).c_str(), error.what());
        limit_.failed(*send, token, std::current_exception());
        return false;
    }
    // Not sent, or not tried again after an attempt that went unanswered (a
    // switch-off goes first): what is to be sent stays so, for the next
    // pass. The board may hold the limit or not: the unanswered attempt
    // left it unheld.
    const bool acknowledged = outcome == LimitSent::Acknowledged;
    // Every limit acknowledged is read back: what the board holds reaches
    // the store (and the connector's CurrentLimit) with the next exchange.
    // Queued here, once the exchange is over, rather than on the worker as
    // the acknowledgement comes in: the reading that the board's answer
    // after a silence asks for goes first. The follower holds the queued
    // polls meanwhile, and what it sends next (an "enable") comes after;
    // a limit given meanwhile goes ahead of it (readDue()). Compared with
    // what the board acknowledged: one that kept a higher limit has its
    // charger off next, and its reset limit shows that it started anew
    // since.
    if (acknowledged)
        readLimit(BoardLimit::Reading::AfterLimit, acknowledgedAt, send->given);
    limit_.ended(*send, acknowledged);
    return acknowledged;
}

void PowerBoardSetup::readLimit(BoardLimit::Reading reading, std::optional<Clock::time_point> since,
                                std::optional<std::uint64_t> readBackOf, bool draw)
{
    // Nobody waits for it. The instance of when it is read judges it: the
    // queue outlives this one. A read-back of a limit that a later one
    // replaced, and the draw's read, do not go ahead of a limit to be sent.
    const auto due = [readBackOf, draw] {
        const auto setup = getInstance();
        return setup && (!(draw || readBackOf) || setup->limit_.readDue(readBackOf));
    };
    communicationHandler_->requestConfigStatusFirst(due, [reading, since] {
        const auto setup = getInstance();
        if (const auto evidence = setup ? checkReadBack(reading) : std::nullopt)
            (void)setup->reportResetEvidence(*evidence, since);
    });
}

bool PowerBoardSetup::holdsCurrentLimit(const Units::Current& current)
{
    const auto setup = getInstance();
    return setup && setup->limit_.holds(current);
}

bool PowerBoardSetup::currentLimitHeld()
{
    const auto setup = getInstance();
    return setup && setup->limit_.held();
}

bool PowerBoardSetup::currentLimitBehind()
{
    const auto setup = getInstance();
    return setup && setup->limit_.behind();
}

bool PowerBoardSetup::chargerOffForLimit()
{
    const auto setup = getInstance();
    return setup && setup->limit_.offForLimit();
}

std::optional<Units::Current> PowerBoardSetup::knownCurrentLimit()
{
    const auto setup = getInstance();
    return setup ? setup->limit_.known() : std::nullopt;
}

void PowerBoardSetup::readCurrentLimitNow(BoardLimit::Reading reading)
{
    // A reset shown is dated since the board last reported the limit wanted.
    if (const auto setup = getInstance())
        setup->readLimit(reading, std::nullopt);
}

void PowerBoardSetup::readCurrentLimitAfterSilence(Clock::time_point answeredBefore)
{
    // Dated since the board's last answer before the silence.
    if (const auto setup = getInstance())
        setup->readLimit(BoardLimit::Reading::AfterSilence, answeredBefore);
}

void PowerBoardSetup::onCurrentDrawn(const Units::Current& drawn, Clock::time_point at)
{
    const auto setup = getInstance();
    if (setup && setup->limit_.drawn(drawn, at))
        setup->readLimit(BoardLimit::Reading::AtPoll, std::nullopt, std::nullopt, true);
}

bool PowerBoardSetup::currentLimitResuming(Clock::time_point at)
{
    const auto setup = getInstance();
    return setup && setup->limit_.resuming(at);
}

void PowerBoardSetup::setDrawRule(std::chrono::milliseconds follow, const Units::Current& margin)
{
    required()->limit_.setDrawRule(follow, margin);
}

void PowerBoardSetup::setLimitResendPace(std::chrono::milliseconds pace)
{
    required()->limit_.setResendPace(pace);
}

void PowerBoardSetup::onUnanswered()
{
    if (const auto setup = getInstance())
        setup->limit_.unanswered();
}

void PowerBoardSetup::onStartedAnew(const std::string& evidence)
{
    const auto setup = getInstance();
    if (!setup)
        return;
    {
        std::lock_guard<std::mutex> lock(setup->evidenceMutex_);
        setup->startedAnewBy_ = evidence;
    }
    setup->limit_.startedAnew(evidence);
    ++setup->startedAnew_;
}

void PowerBoardSetup::onFellBack()
{
    if (const auto setup = getInstance())
        setup->limit_.fellBack();
}

void PowerBoardSetup::followLimit()
{
    std::function<void()> follow;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        follow = limitFollower_;
    }
    if (follow)
        follow();
    else if (!communicationHandler_->onWorker())
        (void)bringCurrentLimit();
}

void PowerBoardSetup::recordLimit()
{
    LimitRecorder record;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        record = limitRecorder_;
    }
    if (!record)
        return;
    std::lock_guard<std::mutex> lock(limitRecordMutex_);
    if (const std::optional<Units::Current> wanted = limit_.wanted())
        record(*wanted);
}

BoardLimit::Verdict PowerBoardSetup::judgeLimitRead(BoardLimit::Reading reading)
{
    const Units::Current reported = dataStorage_->getCurrentLimit();
    // The answer that found the board's fallback was sent before it: the
    // limit it shows is not what the board holds now (its default limit),
    // and the limit goes again anyway (BoardLimit::fellBack()).
    if (communicationHandler_->answeredBeforeFallback()) {
        WALLBOX_LOG(LOG_DEBUG,
                    "PowerBoard reported the current limit %s before it fell back to its lost-link settings: not "
                    "taken as its limit",
                    text(reported).c_str());
        return {};
    }
    const BoardLimit::Verdict verdict =
        limit_.read(reported, dataStorage_->getDefaultCurrentLimitActive(), reading);
    // The follower's limit is the next exchange.
    if (verdict.follow)
        followLimit();
    return verdict;
}

std::optional<std::string> PowerBoardSetup::checkReadBack(ReadBack after)
{
    const auto setup = getInstance();
    if (!setup)
        return std::nullopt;
    try {
        // Back at its reset limit after another: it started anew within the
        // silence, or since it acknowledged the limit.
        return setup->judgeLimitRead(after).resetEvidence;
    } catch (const std::exception&) {
        return std::nullopt;  // emptied meanwhile: a set-up follows
    }
}

void PowerBoardSetup::checkPolledLimit()
{
    const auto setup = getInstance();
    if (!setup)
        return;
    // Since the board last reported the limit wanted.
    if (const auto evidence = checkReadBack(ReadBack::AtPoll))
        (void)setup->reportResetEvidence(*evidence);
}

void PowerBoardSetup::afterReboot(const std::string& evidence, bool quiet)
{
    const auto setup = required();
    // A set-up that runs reads the board and puts everything back; it
    // starts again when the board started anew after it read it.
    std::unique_lock<std::mutex> run(setup->setupMutex_, std::try_to_lock);
    if (!run.owns_lock()) {
        WALLBOX_LOG(LOG_DEBUG, "PowerBoard: %s, as after a reboot: the set-up in progress sets it up again",
                    evidence.c_str());
        return;
    }
    const std::optional<Units::Current> limit = setup->limit_.wanted();
    // The limit is the follower's, woken by the evidence: it went out first,
    // ahead of the queued polls, so that the charger the hooks enable never
    // draws at the reset limit.
    if (limit)
        WALLBOX_LOG(quiet ? LOG_DEBUG : LOG_WARNING,
                    "PowerBoard: %s, as after a reboot: setting the current limit %s set last again, then the rest "
                    "of its set-up",
                    evidence.c_str(), text(*limit).c_str());
    else
        WALLBOX_LOG(quiet ? LOG_DEBUG : LOG_INFO, "PowerBoard: %s, as after a reboot: setting it up again",
                    evidence.c_str());
    try {
        for (;;) {
            try {
                // The clock shows the next reboot only once it runs from
                // tessard's time again.
                setup->communicationHandler_->notifySystemTimeUpdated();
                // The rest as a set-up after a lost link puts it back, at once
                // rather than at the next configuration poll: a board may lose
                // more than it is known to. Read first, so that the settings,
                // the com-board flags and the hooks (the charger) judge the
                // board as it is now, its plug-cycle count among it. Its
                // tolerances' flag, which it does not report, is sent again as
                // after a lost link.
                setup->tolerancesActiveSent_ = -1;
                // A reboot that this reading shows came after the clock set.
                const std::uint64_t read = setup->startedAnew_;
                setup->readBoardState();
                setup->betweenSteps(read);
                setup->runHooks(setup->readHooks_);
                setup->betweenSteps(read);
                setup->runSettings();
                setup->betweenSteps(read);
                setup->runHooks(setup->settingHooks_);
                setup->betweenSteps(read);
                return;
            } catch (const StartedAgain&) {
                setup->logStartedAgain();
            }
        }
    } catch (const SetupStopped&) {
        // Destroyed meanwhile: nothing more to put back.
    }
}

void PowerBoardSetup::logStartedAgain() const
{
    std::string evidence;
    {
        std::lock_guard<std::mutex> lock(evidenceMutex_);
        evidence = startedAnewBy_;
    }
    if (evidence.empty())
        evidence = "it started anew";
    WALLBOX_LOG(LOG_WARNING, "PowerBoard: %s, during its set-up: setting it up again", evidence.c_str());
}

void PowerBoardSetup::betweenSteps(std::uint64_t read) const
{
    if (stopRequested())
        throw SetupStopped();
    if (startedAnew_ != read)
        throw StartedAgain{};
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
    // A caller waiting for its limit hears the stop.
    setStopNotifier([this] { limit_.wake(); });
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
        if (outcome == Attempt::Again)
            continue;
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
        prepareCommunication();
        // What shows that the board started anew from here on, its own
        // reading of the board too, may have undone a step or come after a
        // reading it judges by: the run starts again.
        const std::uint64_t read = startedAnew_;
        readBoardState();
        betweenSteps(read);
        runHooks(readHooks_);
        betweenSteps(read);
        restoreSettings();
        runSettings();
        betweenSteps(read);
        communicationHandler_->notifySystemTimeUpdated();
        betweenSteps(read);
        runHooks(settingHooks_);
        betweenSteps(read);
        return Attempt::Succeeded;
    } catch (const StartedAgain&) {
        logStartedAgain();
        return Attempt::Again;
    } catch (const SetupStopped&) {
        throw;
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
    bool first = false;
    // Taken on the command worker as the reading comes in, before the next
    // exchange: a reset it shows has the follower's "disable" as that
    // exchange, and it is judged against what the board acknowledged up to
    // then (the follower's limits go ahead of it). And before the readings
    // that may show otherwise that the board started anew: the follower
    // they wake knows the limit wanted and what the board has.
    communicationHandler_->readConfigStatus([this, &first] { first = takeLimitRead(); });
    if (first)
        recordLimit();
    communicationHandler_->triggerUpdateVersionInfo();
    communicationHandler_->triggerUpdateEvseStatus();
    communicationHandler_->triggerUpdateChargeInfo();
}

bool PowerBoardSetup::takeLimitRead()
{
    // Until tessard is given a limit, the first reading since the start sets
    // the limit wanted. Back at its reset limit after another it had
    // acknowledged: it started anew since, also one whose clock tessard set
    // after the reset (a set-up after a reboot). The set-up starts again.
    const BoardLimit::Verdict verdict = judgeLimitRead(BoardLimit::Reading::SetUp);
    if (verdict.resetEvidence)
        (void)reportResetEvidence(*verdict.resetEvidence);
    return verdict.first;
}

void PowerBoardSetup::restoreSettings()
{
    WALLBOX_LOG(LOG_INFO, "restoring relevant settings after powerboard (re-)connect ...");
    if (!currentLimitBehind())
        return;
    try {
        followLimit();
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
    const Clock::time_point before = Clock::now();
    communicationHandler_->triggerPowerBoardReset();
    // It starts anew: its limit and its charger are the follower's, at once.
    const std::string evidence = "it was reset to take its CRC and acknowledge settings";
    if (!reportResetEvidence(evidence, before))
        onStartedAnew(evidence);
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
    const std::optional<Units::Current> wanted = limit_.wanted();
    if (!wanted)
        return;  // the board's own limit stands
    const Units::Current expected = reportedAs(*wanted);
    if (dataStorage_->getCurrentLimit() == expected) {
        limit_.sawWanted();
        return;
    }
    // The status read before this pass may be older than the limit sent
    // last: read again, and judged on the command worker as it comes in,
    // against what the board acknowledged up to then.
    std::optional<std::string> evidence;
    Clock::time_point seen;
    communicationHandler_->readConfigStatus([&] {
        seen = limit_.seen();
        evidence = judgeLimitRead(BoardLimit::Reading::AtPoll).resetEvidence;
    });
    // Back at its reset limit after another: it started anew since it last
    // reported the limit wanted.
    if (evidence)
        (void)reportResetEvidence(*evidence, seen);
}

bool PowerBoardSetup::reportResetEvidence(const std::string& evidence, std::optional<Clock::time_point> since)
{
    if (!since)
        since = limit_.seen();
    ResetEvidenceCallback callback;
    {
        std::lock_guard<std::mutex> callbacks(callbacksMutex_);
        callback = resetEvidenceCallback_;
    }
    if (!callback)
        return false;
    callback(evidence, *since);
    return true;
}

}  // namespace PowerBoardManager
