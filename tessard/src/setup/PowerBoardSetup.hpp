#pragma once

#include "tessard/src/communication/PowerBoardCheckerCommunicator.hpp"
#include "tessard/src/datastore/DataStorageManager.hpp"
#include "tessard/src/extensions/Stoppable.hpp"
#include "tessard/src/setup/BoardLimit.hpp"
#include "tessard/src/setup/SetupErrors.hpp"

#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace PowerBoardManager {

struct SetupSettings {
    // Pause between failed runs of establishCommunication.
    std::chrono::milliseconds retryDelay{5000};
};

// Brings the link to the power board into a known working state and keeps
// the board's settings equal to the configured ones.
//
// One process-wide instance, made by init() (the PowerBoard's constructor)
// and reached through the static operations; using them without an
// instance throws InitializationMissing. Every command goes through the
// communication handler (queued, paced, retried); every value is read from
// the data store, whose board getters throw InvalidData until the board
// has been read.
//
// establishCommunication() loops until one complete run has succeeded:
// prepare the local CRC use, read the board, run the read hooks, have the
// limit put back, apply the settings, send the system time and run the
// setting hooks. It pauses the update streams meanwhile and resumes them at
// the end, reports the link state (1 working, 0 lost - the loss once, with
// the data store emptied) and retries a failed run after retryDelay.
//
// A set-up runs while the set-up mutex is held: a run of
// establishCommunication, or afterReboot(). That is the one state that says
// so. Between its steps a set-up checks for a stop (establishCommunication
// then ends with SetupStopped) and for a board that started anew since the
// set-up read it (onStartedAnew()): then it starts its steps again, as what
// it put back may be lost.
//
// The board's current limit: its state and rules are BoardLimit's (the
// limit wanted, what the board has, what is held, what goes next); this
// sends it and hands BoardLimit what happened. Only the board's follower
// (the charger's, setLimitFollower()) sends it, ahead of the queued
// commands: with bringCurrentLimit() when it is behind, and with
// sendCurrentLimitBeforeEnable() right before and right after every
// "enable". Everything else here only marks what it learnt and wakes the
// follower. Every reading of the board's limit is judged against what it
// acknowledged: the read-back of a limit given (checkReadBack(), which the
// PowerBoard queues ahead of the polls), the read-back after a silence, the
// configuration poll and the set-up's readings.
//
// Threads: establishCommunication may be called on any thread; runs follow
// one another under the set-up mutex. applySettings() and the single
// apply steps take no lock (the command worker serialises the commands).
// The callbacks and hooks run on the thread of establishCommunication, and
// the hooks also on the status stream's thread after a reboot (afterReboot).
class PowerBoardSetup : public extensions::Stoppable {
public:
    using CommunicationStatusCallback = std::function<void(Kovanta_ChargePlatform::PowerBoardCommunicationStatus)>;
    using Clock = std::chrono::steady_clock;
    // Hears that the board reports having lost what it was told, so that it
    // must have started anew since `since` (when it last reported it):
    // `evidence` says what ("it reports the current limit 32000 mA, not the
    // 10000 mA set last").
    using ResetEvidenceCallback = std::function<void(const std::string& evidence, Clock::time_point since)>;

    // Failed runs of either kind tolerated in one establishCommunication.
    static constexpr std::uint32_t maxFailures = 3;

    // Creates the process-wide instance (replacing and stopping an earlier
    // one). pauseUpdates runs on a thread of its own at the start of every
    // establishCommunication, resumeUpdates on the caller's thread at its
    // end; the run waits for its pause before it resumes.
    static void init(std::shared_ptr<PowerBoardCheckerCommunicator> communicationHandler,
                     std::shared_ptr<DataStorageManager> dataStorage, std::function<void()> pauseUpdates,
                     std::function<void()> resumeUpdates, SetupSettings settings = {});
    // The instance, or null before init and after destroy. Holding the
    // result keeps the instance alive.
    static std::shared_ptr<PowerBoardSetup> getInstance();
    // Clears the process-wide pointer and stops the instance: a running or
    // waiting establishCommunication ends with SetupStopped once its current
    // command has returned. Returns when no run is in progress any more, so
    // that pauseUpdates and resumeUpdates are not called afterwards; must
    // not be called from a setting hook or the status callback. The object
    // goes when the last holder lets go.
    static void destroy();

    // Replace the link-state callback / append a setting hook (run after
    // every successful run and after a reboot seen without a lost link, in
    // registration order). InitializationMissing without an instance.
    static void setCommunicationStatusCallback(CommunicationStatusCallback callback);
    static void addSettingHook(std::function<void()> hook);
    // Appends a read hook: run right after the board has been read, before
    // the settings, at every run and after a reboot seen without a lost
    // link (what must not wait for the settings: a charger to switch off at
    // once). InitializationMissing without an instance.
    static void addReadHook(std::function<void()> hook);
    // Replaces the callback that hears of a board that started anew: one
    // that lost its current limit (the settings pass and checkReadBack()),
    // and the reset a set-up asks for to have the board take its CRC and
    // acknowledge settings. InitializationMissing without an instance.
    static void setResetEvidenceCallback(ResetEvidenceCallback callback);
    // Where the limit wanted goes whenever it changes (the record of this
    // boot), and the limit that record held at the start: the one wanted
    // before it (none: not known). Set before the first set-up.
    // InitializationMissing without an instance.
    using LimitRecorder = std::function<void(const Units::Current&)>;
    static void setLimitRecord(std::optional<Units::Current> before, LimitRecorder record);

    // Blocks until the board answers and all settings are applied (see
    // above); retries without limit. Throws InitializationMissing,
    // SetupStopped, and what the status callback or resumeUpdates throw;
    // errors of the board, the link, the store and the hooks are not passed on.
    static void establishCommunication();
    // Checks and applies all board settings once. A setting whose value the
    // library refuses (Kex::OutOfRange) is logged with the refusal's text
    // and the following settings still run; it is no failure of the run.
    // After maxFailures failed calls within one establishCommunication it
    // logs a warning and does nothing. Throws InitializationMissing,
    // RebootPerformed (CRC/ACK had to be switched on and the board was
    // reset) or a plain std::exception (a failure of the link or the store).
    static void applySettings();
    // Keeps `current` as the limit wanted, has the follower send it ("curr_lim",
    // also when the board is known to have it) and waits until the follower
    // has: returns once the board acknowledged it, or once a limit given
    // later went out in its place. Throws InitializationMissing, the
    // command's failure (the limit stays wanted: the follower sends it
    // again) and SetupStopped when the set-up goes meanwhile. Its read-back
    // follows (not waited for).
    static void setCurrentLimit(const Units::Current& current);
    // Keeps `current` as the limit wanted without waiting, for a board that
    // reports that limit already (a restarted tessard given the limit its
    // predecessor set): the follower sends it only when the board is not
    // known to have it, and whenever a board loses it. Throws
    // InitializationMissing.
    static void keepCurrentLimit(const Units::Current& current);
    // Hears that the board's current limit may need the follower (its pass
    // runs bringCurrentLimit()); it must not block. None: the set-up's
    // thread sends the limit itself (restoreSettings), and the other marks
    // only mark.
    static void setLimitFollower(std::function<void()> follow);
    // The follower's step: sends the limit wanted when BoardLimit has it
    // behind (the board not known to have it, not known to hold it since an
    // exchange went unanswered, or given to be sent), ahead of the queued
    // polls and settings, and waits for it; once acknowledged, the limit is
    // read back as the next exchange (unless a limit given meanwhile goes
    // first, whose read-back follows it), judged as it comes in, not waited
    // for. An attempt that goes unanswered is tried again (the board's
    // limit is unknown meanwhile, and a reading after the silence is judged
    // as one); one that is no longer wanted as it is taken does not go out.
    // True once the board acknowledged it, false when the send failed after
    // its retries (logged at warning; the board's limit then counts as
    // unknown, no higher than the higher of the two it may have taken) or did
    // not go out, none when nothing was to be sent (also without an
    // instance). Not on the command worker.
    static std::optional<bool> bringCurrentLimit();
    // The follower's step right before (and right after) an "enable": sends
    // the limit wanted whatever the board is known to have (a board that
    // started anew unseen is at its reset limit), as bringCurrentLimit()
    // sends it, each attempt only while `stillWanted` (empty: always) says
    // so as it is taken. True once the board acknowledged it (whether that
    // still counts, a reading or a sign of a reset meanwhile aside, is
    // currentLimitHeld()'s); false when it failed, did not go out (nothing
    // is learnt then) or was not tried again after an attempt that went
    // unanswered, and without an instance (the PowerBoard going: the
    // "enable" goes as "disable"); none when no limit is wanted.
    static std::optional<bool> sendCurrentLimitBeforeEnable(const std::function<bool()>& stillWanted = {});
    // Whether the board has acknowledged (or reported) a limit no higher than
    // the one wanted; true while none is wanted, false without an instance.
    // Never blocks: the charger's "enable" asks it as it goes out. A board
    // that acknowledges limits but does not take them (it keeps reporting its
    // reset limit right after) holds only what it reports.
    static bool currentLimitHeld();
    // Whether the board's active limit, as it acknowledged or reported it
    // last (until a reading says otherwise), is what `current` sets: a limit
    // given that the board would report as it reports that one, and held
    // (no exchange went unanswered since; a board that takes no limit it
    // acknowledges reported it). False while it is unknown (a sign that the
    // board started anew) and without an instance.
    static bool holdsCurrentLimit(const Units::Current& current);
    // Whether the follower has a limit to send (the board is not known to
    // have the one wanted, or not known to hold it since an exchange went
    // unanswered).
    static bool currentLimitBehind();
    // Whether the board keeps another limit than the ones it acknowledges
    // (its reset limit, or a higher one) and holds none no higher than the
    // one wanted (BoardLimit::offForLimit()): its charger is to be off until
    // a reading shows the limit. False without an instance.
    static bool chargerOffForLimit();
    // The board's limit as it acknowledged or reported it last; none while
    // unknown and without an instance.
    static std::optional<Units::Current> knownCurrentLimit();
    // Reads the board's limit as the next exchange (ahead of the queued polls
    // and settings, behind the urgent commands queued before it), judged as
    // it comes in as a reading of kind `reading`, not waited for: while the
    // board keeps another limit (WhileOff, after every status poll). Its
    // reset evidence is reported. Without an instance nothing.
    static void readCurrentLimitNow(BoardLimit::Reading reading);
    // The same once the board answered again after an exchange that failed
    // (AfterSilence), its reset evidence dated since `answeredBefore`, the
    // board's last answer before the silence.
    static void readCurrentLimitAfterSilence(Clock::time_point answeredBefore);
    // A status reading's highest phase current, on the command worker as it
    // comes in (BoardLimit::drawn()): the limit is read as the next exchange
    // when it shows a limit above the one wanted (AtPoll), unless a limit is
    // to be sent by then. Without an instance nothing.
    static void onCurrentDrawn(const Units::Current& drawn, Clock::time_point at);
    // Whether the board took a limit above 0 after a pause at 0 less than a
    // car's follow time before `at` (BoardLimit::resuming()): a charger idle
    // under the car then tells nothing of its "enable". False without an
    // instance.
    static bool currentLimitResuming(Clock::time_point at);
    // The follow time of a car after its limit went down, and the margin a
    // draw must show above the limit wanted (BoardLimit::setDrawRule()).
    // InitializationMissing without an instance.
    static void setDrawRule(std::chrono::milliseconds follow, const Units::Current& margin);
    // How often a board that keeps another limit is sent the limit again at
    // the status polls (BoardLimit::setResendPace()). InitializationMissing
    // without an instance.
    static void setLimitResendPace(std::chrono::milliseconds pace);
    // An exchange with the board went unanswered (on the command worker,
    // before it is tried again): the board may have started anew in it, at
    // its reset limit, so it holds no limit known from now on
    // (currentLimitHeld() is false) until it acknowledges the limit again or
    // reports the one it acknowledged last. What it acknowledged stays the
    // limit a read-back is compared with, unless it was a limit whose frame
    // went unanswered: the board may have taken that one or not, so what it
    // has is unknown. Its reset limit read after the silence counts as a
    // reset, not as a sign that it takes no limit it acknowledges (unless it
    // is known as such a board). Never blocks; without an instance nothing.
    static void onUnanswered();
    // Any sign that the board started anew (its clock, its count, its reset
    // limit, a reset tessard asked for) or was out of sight (a lost link):
    // what it has of its limit is unknown, and a set-up that runs past its
    // reading of the board starts its steps again (logged with `evidence`).
    // Any thread, the command worker too; never blocks. Without an instance
    // nothing.
    static void onStartedAnew(const std::string& evidence = {});
    // The board heard nothing for its communication time-out and fell back
    // to its lost-link settings (its fallback limit): what it has of its
    // limit is unknown, as after a start anew, but it kept everything else
    // and a set-up that runs goes on. Any thread, the command worker too;
    // never blocks. Without an instance nothing.
    static void onFellBack();
    // The board has started anew without losing the link; `evidence` says
    // what showed it ("its clock went back from 1700000000 s to 0 s"). Such
    // a board is back at its reset current limit, has lost its clock, its
    // com-board flags and its charger's enable. Its limit is the follower's
    // (woken by onStartedAnew(), it went out first); this logs one line and
    // sets the board up as the end of a run after a lost link does: sends
    // the system time, reads the board, applies the settings (the com-board
    // flags among them) and runs the setting hooks (the charger follows the
    // availability and the authorisation again). It does not pause the
    // streams: it runs on the status stream's thread, after its poll.
    // Does nothing while another set-up runs (that one starts again when
    // the board started anew after it read it). Ends quietly at a stop.
    // `quiet`: its line at debug (a reset taken again at a pace). Throws
    // InitializationMissing, the commands' exceptions and what
    // applySettings and the hooks throw.
    static void afterReboot(const std::string& evidence, bool quiet = false);
    // Why the configuration status was read back (BoardLimit::Reading:
    // AfterSilence, AfterLimit, AtPoll).
    using ReadBack = BoardLimit::Reading;
    // On the command worker, once the configuration status has been read
    // back: the reading judged by BoardLimit::read(). When the board reports
    // another current limit than the one it acknowledged or reported last
    // (it started anew within a silence, also one that swallowed the clock
    // set of a set-up, or after it acknowledged a limit), that is what it has
    // now and the follower is woken when it is not the limit wanted; when it
    // is the board's reset limit, the evidence returned ("it reports its
    // reset current limit ..."), unless the board is one that takes no limit
    // it acknowledges. None otherwise and without an instance. Never blocks
    // on the board.
    static std::optional<std::string> checkReadBack(ReadBack after = ReadBack::AfterSilence);
    // The same for the configuration poll's reading, on the command worker as
    // it comes in; its evidence goes to the reset evidence callback. Without
    // an instance nothing.
    static void checkPolledLimit();

    PowerBoardSetup(std::shared_ptr<PowerBoardCheckerCommunicator> communicationHandler,
                    std::shared_ptr<DataStorageManager> dataStorage, std::function<void()> pauseUpdates,
                    std::function<void()> resumeUpdates, SetupSettings settings);
    ~PowerBoardSetup() override;

    // The steps of a run. Each passes the errors of its commands and reads.
    void prepareCommunication();  // local CRC use, streamed status off
    // Configuration, version, EVSE status, charge information; then the
    // limit the board reports is known, and the first one read since the
    // start, or the one wanted before the start when that is lower, is the
    // limit wanted until one is given.
    void readBoardState();
    // The limit wanted, when the board is not known to have it: the
    // follower is woken (without one it is sent here); never throws.
    void restoreSettings();
    void applyCrcAndAckUsage();  // "crc,1" / "ack,1" and a reset: RebootPerformed
    void applyStreamedStatusInterval();
    void applyCommunicationTimeout();  // active, 300 s
    void applyLostCommunicationBehaviour();
    void applyVehicleDisconnectBehaviour();
    // The five below are also called alone after a configuration change.
    // The fallback is the smaller of the supported maximum and the library's
    // current maximum (Kex::maxCurrentLimit, lowered by the DIP switch).
    void applyFallbackCurrentLimit();
    void applySoftDipSwitches();     // from KEX revision 0AB
    void applyDimmingFactor();
    void applyVoltageTolerances();  // from KEX revision 0AD; sent in tenths of a percent
    void applyRandomisedDelay();
    void applyCurrentLimit();  // the one wanted, when the board reports another (then evidence of a reset)
    void applyComBoardStatus();  // the flags tessard holds, when the board reports others

private:
    enum class Attempt { Succeeded, Rebooted, Again, Failed };
    // Thrown between the steps of a set-up when the board started anew
    // since the set-up read it: the set-up starts again.
    struct StartedAgain {};

    // The instance; InitializationMissing without one.
    static std::shared_ptr<PowerBoardSetup> required();

    void establish();
    // Raises the stop and waits for a run in progress to end.
    void stopRuns();
    Attempt attempt();
    void runSettings();
    // Runs a copy of `hooks` (settingHooks_ or readHooks_), taken under
    // callbacksMutex_, so that a hook may add another.
    void runHooks(const std::vector<std::function<void()>>& hooks);
    // Between two steps of a set-up that read the board at `read` (the count
    // of onStartedAnew()): SetupStopped at a stop, StartedAgain when the board
    // started anew since.
    void betweenSteps(std::uint64_t read) const;
    // The log line of a set-up that starts again.
    void logStartedAgain() const;
    // bringCurrentLimit(), or with `always` sendCurrentLimitBeforeEnable().
    std::optional<bool> bringLimit(bool always, const std::function<bool()>& stillWanted = {});
    // Reads the board's limit as the next exchange, judged as it comes in as
    // a reading of kind `reading`, not waited for; its reset evidence is
    // reported as since `since` (none: since the board last reported the
    // limit wanted). The read-back of the `readBackOf`-th limit given,
    // acknowledged at `since`, is one; it and a read for the current drawn
    // (`draw`) are left out when a limit is to be sent as their turn comes
    // (BoardLimit::readDue()).
    void readLimit(BoardLimit::Reading reading, std::optional<Clock::time_point> since,
                   std::optional<std::uint64_t> readBackOf = std::nullopt, bool draw = false);
    // On the command worker, as a reading of the configuration status comes
    // in: BoardLimit judges the limit it shows, and the follower is woken
    // when that asks for it. Throws InvalidData when the store was emptied.
    BoardLimit::Verdict judgeLimitRead(BoardLimit::Reading reading);
    // Wakes the follower (none: sends the limit on this thread, unless that
    // is the command worker).
    void followLimit();
    // Hands the limit wanted to the recorder (after it changed).
    void recordLimit();
    // Hands `evidence` that the board started anew since `since` (none: since
    // it last reported the limit wanted) to the reset evidence callback;
    // whether there is one.
    bool reportResetEvidence(const std::string& evidence, std::optional<Clock::time_point> since = std::nullopt);
    // readBoardState()'s configuration reading, on the command worker as it
    // comes in: the limit the board reports (a reset limit after another is
    // evidence of a reset). Whether it is the first read since the start.
    bool takeLimitRead();
    // A setting the library refused: an error the first time its text is
    // seen, a debug line while it repeats.
    void logRefusal(const std::string& setting, const std::string& text);
    void forgetRefusal(const std::string& setting);
    void report(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status);

    const std::shared_ptr<PowerBoardCheckerCommunicator> communicationHandler_;
    const std::shared_ptr<DataStorageManager> dataStorage_;
    const std::function<void()> pauseUpdates_;
    const std::function<void()> resumeUpdates_;
    const SetupSettings settings_;

    std::mutex callbacksMutex_;  // guards communicationStatusCallback_, settingHooks_ and readHooks_
    CommunicationStatusCallback communicationStatusCallback_;
    std::vector<std::function<void()>> settingHooks_;
    std::vector<std::function<void()>> readHooks_;

    // Held by a set-up for its whole run (establish() or afterReboot()):
    // while it is held, a set-up runs.
    std::mutex setupMutex_;
    std::atomic<std::uint64_t> startedAnew_{0};  // onStartedAnew() calls
    mutable std::mutex evidenceMutex_;             // guards startedAnewBy_
    std::string startedAnewBy_;                    // the evidence of the last one
    std::atomic<Kovanta_ChargePlatform::PowerBoardCommunicationStatus> communicationState_{
        Kovanta_ChargePlatform::PowerBoardCommunicationStatus::Working};
    std::atomic<std::uint32_t> crcAckFailures_{0};
    std::atomic<std::uint32_t> setupFailures_{0};
    // The configured active flag of the voltage tolerances when they were
    // last sent (-1: not sent since the link came up). The board does not
    // report the flag, so a change of it is judged against this.
    std::atomic<int> tolerancesActiveSent_{-1};

    // Held while the limit is sent: sends follow one another.
    std::mutex limitMutex_;
    BoardLimit limit_;
    std::function<void()> limitFollower_;  // callbacksMutex_
    ResetEvidenceCallback resetEvidenceCallback_;  // callbacksMutex_
    LimitRecorder limitRecorder_;                  // callbacksMutex_
    // Held while the limit wanted is recorded: the last record is of the
    // latest limit.
    std::mutex limitRecordMutex_;

    std::mutex refusalsMutex_;  // guards refusals_
    std::map<std::string, std::string> refusals_;  // setting -> text of its last refusal
};

}  // namespace PowerBoardManager
