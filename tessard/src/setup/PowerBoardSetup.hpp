#pragma once

#include "tessard/src/communication/PowerBoardCheckerCommunicator.hpp"
#include "tessard/src/datastore/DataStorageManager.hpp"
#include "tessard/src/extensions/Stoppable.hpp"
#include "tessard/src/setup/SetupErrors.hpp"

#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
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
// save the current limit, prepare the local CRC use, read the board, run
// the read hooks, restore the limit, apply the settings, send the system
// time and run the setting hooks. It pauses the update streams meanwhile and resumes them at
// the end, reports the link state (1 working, 0 lost - the loss once, with
// the data store emptied) and retries a failed run after retryDelay.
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
    // Replaces the callback that hears of a board that lost its current
    // limit (the settings pass and checkReadBack()); not called for what a
    // set-up run or afterReboot() finds, which they put back themselves.
    // InitializationMissing without an instance.
    static void setResetEvidenceCallback(ResetEvidenceCallback callback);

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
    // Sends `current` as the board's current limit ("curr_lim") and keeps
    // it as the limit tessard set last. afterReboot sends that one again at
    // once, and the settings pass and checkReadBack() whenever the board's
    // configuration status reports another (a board that rebooted within
    // the link's silence bound is back at its reset limit); they hold one
    // lock or send the limit kept at the time, so that none ever sends an
    // older limit over a newer one. Throws InitializationMissing and the
    // command's exceptions (the limit is kept all the same).
    static void setCurrentLimit(const Units::Current& current);
    // Keeps `current` as the limit tessard set last without sending it, for
    // a board that reports that limit already (a restarted tessard given the
    // limit its predecessor set): a board that loses it gets it again.
    // Throws InitializationMissing.
    static void keepCurrentLimit(const Units::Current& current);
    // The board has started anew without losing the link; `evidence` says
    // what showed it ("its clock went back from 1700000000 s to 0 s"). Such
    // a board is back at its reset current limit, has lost its clock, its
    // com-board flags and its charger's enable: sends the limit set last
    // again (when tessard set one) and the system time, logging it in one
    // line, then sets the board up as the end of a run after a lost link
    // does: reads the board, applies the settings (the com-board flags
    // among them) and runs the setting hooks (the charger follows the
    // availability and the authorisation again). It does not pause the
    // streams: it runs on the status stream's thread, after its poll.
    // Does nothing while a run of establishCommunication is in progress
    // (that run reads the board and puts everything back). The limit goes
    // out ahead of the queued polls and settings.
    // Throws InitializationMissing, the commands' exceptions and what
    // applySettings and the hooks throw.
    static void afterReboot(const std::string& evidence);
    // On the command worker, once the configuration status has been read
    // back after a silence: when the board reports another current limit
    // than the one it acknowledged last (it started anew within the
    // silence, also one that swallowed the clock set of a set-up), the limit
    // set last is queued ahead of everything else, without waiting, and when
    // it is the board's reset limit, the evidence returned ("it reports its
    // reset current limit ..."). None otherwise, without an instance, while
    // a send of the limit is under way, and during a set-up run (which
    // judges what it reads itself). Never blocks on the board.
    static std::optional<std::string> checkReadBack();

    PowerBoardSetup(std::shared_ptr<PowerBoardCheckerCommunicator> communicationHandler,
                    std::shared_ptr<DataStorageManager> dataStorage, std::function<void()> pauseUpdates,
                    std::function<void()> resumeUpdates, SetupSettings settings);
    ~PowerBoardSetup() override;

    // The steps of a run. Each passes the errors of its commands and reads.
    void saveSettings();         // the board's current limit; never throws
    void prepareCommunication();  // local CRC use, streamed status off
    void readBoardState();       // configuration, version, EVSE status, charge information
    void restoreSettings();      // re-sends the saved current limit; never throws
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
    void applyCurrentLimit();  // the one set last, when the board reports another (then evidence of a reset)
    void applyComBoardStatus();  // the flags tessard holds, when the board reports others

private:
    enum class Attempt { Succeeded, Rebooted, Failed };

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
    // A setting the library refused: an error the first time its text is
    // seen, a debug line while it repeats.
    void logRefusal(const std::string& setting, const std::string& text);
    void forgetRefusal(const std::string& setting);
    void report(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status);
    // The limit set last, and whether the board acknowledged or reported it.
    std::optional<Units::Current> acknowledgedLimit() const;
    // The board reported `reported` as its current limit just now.
    void noteLimitReport(const Units::Current& reported);

    const std::shared_ptr<PowerBoardCheckerCommunicator> communicationHandler_;
    const std::shared_ptr<DataStorageManager> dataStorage_;
    const std::function<void()> pauseUpdates_;
    const std::function<void()> resumeUpdates_;
    const SetupSettings settings_;

    std::mutex callbacksMutex_;  // guards communicationStatusCallback_, settingHooks_ and readHooks_
    CommunicationStatusCallback communicationStatusCallback_;
    std::vector<std::function<void()>> settingHooks_;
    std::vector<std::function<void()>> readHooks_;

    std::mutex setupMutex_;  // held by establish() for a whole run; guards lastCurrentLimit_
    Units::Current lastCurrentLimit_;
    std::atomic<Kovanta_ChargePlatform::PowerBoardCommunicationStatus> communicationState_{
        Kovanta_ChargePlatform::PowerBoardCommunicationStatus::Working};
    std::atomic<std::uint32_t> crcAckFailures_{0};
    std::atomic<std::uint32_t> setupFailures_{0};
    // The configured active flag of the voltage tolerances when they were
    // last sent (-1: not sent since the link came up). The board does not
    // report the flag, so a change of it is judged against this.
    std::atomic<int> tolerancesActiveSent_{-1};

    // Held while the limit is sent or checked: sends follow one another.
    std::mutex limitMutex_;
    // Guards the three below; never held while a command runs (the command
    // worker reads them).
    mutable std::mutex limitStateMutex_;
    std::optional<Units::Current> limitSet_;  // none until tessard sets one
    bool limitAcknowledged_ = false;  // the board acknowledged limitSet_ or reported it
    Clock::time_point limitSeen_{};   // the board last reported limitSet_ then
    // A set-up run / afterReboot is in progress.
    std::atomic<bool> runInProgress_{false};
    std::atomic<bool> handlingReset_{false};
    ResetEvidenceCallback resetEvidenceCallback_;  // callbacksMutex_

    std::mutex refusalsMutex_;  // guards refusals_
    std::map<std::string, std::string> refusals_;  // setting -> text of its last refusal
};

}  // namespace PowerBoardManager
