#pragma once

#include "interfaces/Charging_PowerBoardServices.hpp"
#include "interfaces/ComBoardStatus.hpp"
#include "interfaces/ConnectorStatus.hpp"
#include "interfaces/OCPP_PowerBoardServices.hpp"
#include "interfaces/PowerBoardStatus.hpp"
#include "interfaces/Reboot_PowerBoardServices.hpp"
#include "interfaces/State2Issues.hpp"
#include "interfaces/SystemTimeUpdate.hpp"
#include "tessard/src/availability/ChargerStateLogic.hpp"
#include "tessard/src/communication/CommunicationConfig.hpp"
#include "tessard/src/communication/PowerBoardCheckerCommunicator.hpp"
#include "tessard/src/communication/SerialDeviceLock.hpp"
#include "tessard/src/configuring/PowerBoardConfigurator.hpp"
#include "tessard/src/datastore/DataStorageManager.hpp"
#include "tessard/src/issues/ErrorParser.hpp"
#include "tessard/src/issues/IssueList.hpp"
#include "tessard/src/observers/BoardEvents.hpp"
#include "tessard/src/observers/ChangedKeysCallbacks.hpp"
#include "tessard/src/observers/Observable.hpp"
#include "tessard/src/powerboard/PowerBoardOptions.hpp"
#include "tessard/src/powerboard/SessionEndReboot.hpp"
#include "tessard/src/setup/BoardClock.hpp"
#include "tessard/src/setup/RebootWatch.hpp"
#include "tessard/src/setup/VehicleSession.hpp"
#include "tessard/src/streams/UpdateStreamManager.hpp"
#include "tessard/src/streams/UpdateStreamingConfig.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace PowerBoardManager {

// The power board as the rest of tessard sees it: one board with one
// connector. It owns the data store, the command path (communication
// handler and its worker), the update streams, the board configuration
// "tessard.conf", the availability state, the issue list, the EVSE state
// observers and the changed-keys callbacks, and it wires the process-wide
// board set-up (PowerBoardSetup) to them. Each user reaches it through one
// of its interface bases (the D-Bus side through dbus::Dependencies, the
// charging signal router through Charging::Charging_PowerBoardServices).
//
// Almost every operation forwards: getters to the data store (they throw
// InvalidData while the board has not reported the value), commands to the
// communication handler (they block until the command worker has run them
// and throw its failure after the retries). Own logic: the current and power
// limits, the last charge, the com-board flags, reboot and initialisation.
//
// Life: start-up creates it (no board traffic), calls initialize() once
// (blocks until the board answers), hands it to the D-Bus side, and
// destroys it after the D-Bus side has stopped calling it and before the
// EVSE state observers it was given. Only one PowerBoard may exist at a
// time (the board set-up is process-wide).
//
// Threads: the operations are called from the D-Bus main loop, the D-Bus
// listeners, the availability waiter, the set-up's thread (setting hooks)
// and the main thread; the notifications run on the command worker, the
// set-up's thread and the notifier threads. Shared state is guarded by the
// members that own it.
class PowerBoard final : public ConnectorStatus,
                         public Interfaces::Explicit::OCPP_PowerBoardServices,
                         public Interfaces::Explicit::Reboot_PowerBoardServices,
                         public Interfaces::Generic::SystemTimeUpdate,
                         public PowerBoardStatus,
                         public ComBoardStatus,
                         public Charging::Charging_PowerBoardServices,
                         public State2Issues {
public:
    // Opens the serial device `uart` (its worker thread starts), creates the
    // update streams (not started), reads "tessard.conf" and the availability
    // state from the state directory and sets up the board set-up's instance.
    // Sends nothing. Throws std::logic_error without a state directory,
    // SerialDeviceBusy when another process holds the serial device, and
    // what a member throws (the serial port, a stored configuration value
    // that fails its check).
    PowerBoard(const std::string& uart, const CommunicationConfig& communication, const UpdateStreamingConfig& updates,
               std::uint32_t boardNumber = 1, PowerBoardOptions options = {});
    // Stops, in this order: a reset waiting for the end of a session, the
    // board set-up, the update streams, the store's and the availability's
    // reports, then the members (the command worker last).
    ~PowerBoard() override;

    PowerBoard(const PowerBoard&) = delete;
    PowerBoard& operator=(const PowerBoard&) = delete;

    // Brings the board into service: establishes the link (retries until the
    // board answers), checks its KEX revision (a warning outside 02G..0AD),
    // tells whether it is a legacy EVSE, connects the EVSE notifications to
    // the observers, starts the update streams and seeds
    // "OperatorCurrentLimit" with the DIP-switch current when it has no
    // value. Once, on the main thread, before the D-Bus side exists. Throws
    // when a step fails (start-up ends then).
    void initialize();
    // The steps of initialize().
    void checkKexRevision();
    void detectLegacyEvse();
    void enableEvseStateNotifications();

    bool isLegacyEvse() const { return legacyEvse_.load(); }

    // How reboot kind 2 has gatewarden withdraw the authorisation of the
    // board: it asks and returns at once (start-up passes
    // dbus::AuthorisationWithdrawal::ask, which asks gatewarden again until
    // it reports 0). Start-up sets it once the D-Bus side runs and clears it
    // before that goes; empty: the reboot logs a warning and goes on without.
    // Once it returns, the previous one is no longer running or called.
    void setAuthorisationWithdrawal(std::function<void()> withdraw);
    // The withdrawal asked by reboot kind 2 has ended: gatewarden has
    // reported 0. Until then its authorisation counts as 0. Off the main
    // loop (it may switch the charger).
    void onAuthorisationWithdrawn() { availability_.endWithdrawal(); }

    // The EVSE state observers (not owned; null is ignored). An observer
    // may go once it is unregistered or the PowerBoard is destroyed.
    void registerEvseStateObserver(Interfaces::Generic::EvseStateObserver* observer);
    void unregisterEvseStateObserver(Interfaces::Generic::EvseStateObserver* observer);

    // --- ConnectorStatus ---
    void unlockConnector() override;
    Kovanta_ChargePlatform::ChargerState getChargerState() override;
    Kovanta_ChargePlatform::PilotState getPilotState() override;
    Units::Current getCurrentLimit() override;
    Units::Current getActiveCurrentLimit() override;
    Units::Power getTotalPowerConsumption() override;
    Units::Energy getAccumulatedEnergy() override;
    Units::Time getChargeTime() override;
    Units::Energy getTotalCharge() override;
    // The board's last-charge energy; while that is 0, the running session's.
    Units::Energy getLastCharge() override;
    Units::Frequency getFrequency() override;
    std::vector<Units::Voltage> getActualVoltage() override;
    std::vector<Units::Current> getActualCurrent() override;
    std::vector<Units::Power> getActualRealPower() override;
    std::uint32_t getPlugCycleCounter() override;
    std::uint32_t getChargingSessionCounter() override;
    std::uint32_t getNumberOfPhases() override;
    Units::Current getDeratingMaxAmpere() override;
    std::uint32_t getAvailabilityState() override;
    bool isAvailabilityChangeScheduled() override;
    std::string getVehicleSession() override;
    void onChargingSessionStatusChanged(std::uint32_t status) override;
    void onConnectorStatusChanged(std::uint32_t status) override;
    void registerChangedKeysCallback(ChangedKeysCallback callback) override;

    // --- OCPP, reboot and system-time views ---
    Units::Energy getChargedEnergyTotal() override;
    void triggerPowerBoardReset() override;
    void notifySystemTimeUpdated() override;

    // --- PowerBoardStatus ---
    std::vector<Units::Temperature> getTemperatures() override;
    std::string getSoftwareVersion() override;
    std::string getHardwareVersion() override;
    std::string getSerialNumber() override;
    Units::Current getMaxCurrentLimit() override;
    std::uint32_t getMaxNumberPhases() override;
    Units::Current getDipSwitch() override;
    Kovanta_ChargePlatform::EvseSystemType getSystemType() override;

    // --- ComBoardStatus ---
    void addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus flag) override;
    void removeComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus flag) override;
    void setBluetoothConnected() override;
    void setBluetoothDisconnected() override;
    void addSettingHook(std::function<void()> hook) override;
    std::set<Kovanta_ChargePlatform::ComBoardStatus> getComBoardStatus() override;

    // --- Configuration (the board configuration "tessard.conf") ---
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>& keys) override;
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values) override;

    // --- Charging_PowerBoardServices ---
    void resetCurrentLimit() override;
    void setPowerLimit(const Units::Power& power) override;
    void setCurrentLimit(const Units::Current& current) override;
    Units::Current getCombinedStaticCurrentLimit() override;
    void onAuthorisation(const Charging::GatewardenAuthorisation& authorisation) override;
    // Waits until the charger's follower has sent what the inputs so far ask
    // for (for tests: the inputs return before the board is switched).
    void awaitChargerFollowed() { availability_.awaitFollowed(); }
    void holdForAuthorisation() override;
    void releaseForAuthorisation() override;
    void onAuthorisationWaitOver() override;
    void onAuthorizerPresence(bool present) override;
    std::uint32_t changeAvailability(std::uint32_t state) override;
    // 0: disable the charger, then reset. 1: reset. 2: ask for gatewarden's
    // withdrawal of the authorisation (setAuthorisationWithdrawal; it is not
    // waited for), disable the charger, read the EVSE status, reset. 3: reset at once when no session
    // is in progress (charger state not 2), else arm a reset for the end of
    // the session and return (a second request while one is armed changes
    // nothing). Other kinds do nothing. A reset of kinds 0-2 drops an armed
    // one. Kinds 0 and 2 keep the charger off after the reset until
    // gatewarden reports another authorisation than the one in force at the
    // request, or the connector is read empty (switchOffForReset). Command
    // failures pass to the caller; the steps after them are not run. Kind 3
    // throws InvalidData while the charger state is unknown.
    void reboot(std::uint32_t kind) override;
    void skipRandomisedDelay() override;
    void disableCharger() override;
    void enableCharger() override;
    void applyCurrentLimit(const Units::Current& current) override;
    Units::Voltage getVoltageL1() override;
    Units::Voltage getVoltageL2() override;
    Units::Voltage getVoltageL3() override;
    Units::Current getCurrentL1() override;
    Units::Current getCurrentL2() override;
    Units::Current getCurrentL3() override;
    Units::Current getMaximumCurrentLimit() override;
    void addConfigurationCallback(std::function<void()> callback) override;

    // --- State2Issues ---
    std::vector<Issue> getIssues() override;
    void setNewIssuesCallback(IssuesCallback callback) override;
    void setClearedIssuesCallback(IssuesCallback callback) override;

private:
    // The status stream's hook after each poll (on its thread).
    void afterStatusPoll();
    // An EVSE status reading (on the command worker, before the vehicle's
    // identity takes it): the charger it shows compared with the "enable"
    // the board was told. A lost "enable" is a reset of the board.
    void judgeCharger(std::int32_t pilot, std::chrono::steady_clock::time_point at);
    // The same reading's currents (on the command worker): a vehicle drawing
    // above the limit wanted beyond its follow time has the board's limit
    // read at once (PowerBoardSetup::onCurrentDrawn()).
    void judgeDraw(std::chrono::steady_clock::time_point at);
    // The board's state as a set-up judges it, from the data store, with
    // what the board's clock has shown since the identity last took it
    // (BoardNow::startedAnew; `take` marks it taken) and, after tessard was
    // away or lost the link, whether a board without a clock may have
    // started anew unseen (BoardNow::mayHaveStartedAnew).
    VehicleSession::BoardNow boardNow(bool take);
    // Evidence that the board has started anew in service, after `since`:
    // the identity decides at the next reading, and the status stream sets
    // the board up again at once (any thread, the command worker included);
    // `quiet`: its set-up's line at debug (one repeated at a pace).
    void onResetEvidence(const std::string& evidence, std::chrono::steady_clock::time_point since,
                         bool quiet = false);
    // Any sign that the board started anew (any thread, the command worker
    // included): its limit and its charger count as unknown, the follower
    // switches the charger off and puts the limit back at once, and a set-up
    // that runs starts again.
    void onStartedAnew(const std::string& evidence);
    // The board answered again after a silence (on the command worker): its
    // configuration status is read back ahead of the queued exchanges, so
    // that a board that started anew within the silence has its limit back
    // at once.
    void onSilenceEnded(std::chrono::steady_clock::time_point answeredBefore);
    // The silence toward the board reaches its communication time-out (on
    // the command worker, before the exchange that would reach it, in place
    // of onSilenceEnded): it fell back to its lost-link settings, so its
    // limit and its charger count as unknown and the follower sets them
    // again ("enable" with the limit right before it). No set-up and no new
    // count series: the board did not start anew.
    void onFellBack(std::chrono::steady_clock::duration silence);
    // The read hook of every set-up, before the settings: a charge that the
    // board's readings show to be no longer this vehicle session's (another
    // car, another boot, a board started anew, a charger on for another
    // identity) has its charger switched off at once.
    void afterBoardRead();
    // The setting hook after each set-up and each reboot of the board seen
    // without a lost link: judges whether the charge at the connector is the
    // one tessard's peers know (VehicleSession), publishes a changed
    // identity and switches the charger to what the stored availability and
    // the authorisation ask for.
    void afterSetUp();
    // Every EVSE status and charge information read, on the command worker,
    // in the order read: VehicleSession follows the vehicle and the count,
    // the availability logic the pilot and the identity.
    // "VehicleSession" when the identity changed (reported with the
    // reading's keys).
    std::vector<std::string> noteReading(DataStorageManager::Reading reading);
    // After a reading of the board that changed the identity (on the command
    // worker), after a status or charge poll (on its stream's thread), and before an
    // authorisation is judged: the availability logic follows the identity
    // of the vehicle at the connector (another one switches the charger off).
    void followVehicleSession();
    // The charger follower's command path: the command queue, held for its
    // decisions.
    ChargerSwitch::Path chargerPath();
    void seedOperatorCurrentLimit();
    void deauthorise();

    const PowerBoardOptions options_;  // first: the state directory is checked before anything starts
    // Before the serial port opens: a second process on the device fails here.
    const SerialDeviceLock deviceLock_;
    const std::shared_ptr<DataStorageManager> store_;
    Observable observers_;
    const std::shared_ptr<PowerBoardCheckerCommunicator> handler_;
    BoardClock clock_;  // fed on the command worker
    RebootWatch rebootWatch_;  // used by the status stream's hook
    // The clock's reboots that the identity has taken (afterSetUp, or the
    // reading that showed one in service).
    std::atomic<std::uint64_t> identityReboots_{0};
    // Whether the board's clock could tell a reboot at the first reading of
    // the set-up that runs (afterBoardRead).
    std::atomic<bool> clockTold_{false};
    // An EVSE status read queued as the board answered after a silence, not
    // read yet.
    std::atomic<bool> statusAfterSilence_{false};
    // The start of the silence that a status reading ended and counted
    // (command worker only).
    std::chrono::steady_clock::time_point silenceRead_{};
    UpdateStreamManager streams_;
    std::shared_ptr<const ErrorParser> errorParser_;  // set by initialize() on the main thread
    Configurator configuration_;
    VehicleSession vehicleSession_;
    // Held while the identity is read and handed to the availability logic
    // (the streams and the set-up), so that it gets them in order.
    std::mutex followMutex_;
    ChargerStateLogic availability_;
    std::atomic<bool> legacyEvse_{false};
    const std::uint32_t boardNumber_;
    ChangedKeysCallbacks changedKeysCallbacks_;
    IssueList issues_;
    std::mutex withdrawalMutex_;  // guards withdraw_, held while it runs
    std::function<void()> withdraw_;
    // Reboot kind 3; woken by the events' charger-state hook, so declared first.
    SessionEndReboot sessionEndReboot_;
    BoardEvents events_;
};

}  // namespace PowerBoardManager
