#pragma once

// Stand-ins for tessard's core in the D-Bus side's tests: one fake power
// board that implements every base of the power-board facade, and one fake
// charging router. Values are set by the test; before setData() every store
// getter throws as the core's data store does ("Invalid data"). The change
// and issue notifications are triggered by the test, on the calling thread.
// The board's commands are recorded in the order they arrive; its
// availability logic and its reboot behave as the core's do.

#include "FakeConfiguration.hpp"
#include "interfaces/Charging_PowerBoardServices.hpp"
#include "interfaces/ComBoardStatus.hpp"
#include "interfaces/ConnectorStatus.hpp"
#include "interfaces/Dependencies.hpp"
#include "interfaces/OCPP_ChargingServices.hpp"
#include "interfaces/OCPP_PowerBoardServices.hpp"
#include "interfaces/PowerBoardStatus.hpp"
#include "interfaces/Reboot_ChargingServices.hpp"
#include "interfaces/Reboot_PowerBoardServices.hpp"
#include "interfaces/State2Issues.hpp"
#include "interfaces/SystemTimeUpdate.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessardtest {

// The values a fake board answers with once it "has data".
struct BoardValues {
    Kovanta_ChargePlatform::ChargerState chargerState{1};
    Kovanta_ChargePlatform::PilotState pilotState{Kovanta_ChargePlatform::PilotState::VehicleConnected};
    Units::Current currentLimit{16000};
    Units::Current activeCurrentLimit{16000};
    Units::Power totalPowerConsumption{11040000};
    Units::Energy accumulatedEnergy{std::int64_t{5000000000}};
    Units::Time chargeTime{std::uint64_t{3600}};
    Units::Energy totalCharge{std::int64_t{90000000000}};
    Units::Energy lastCharge{std::int64_t{7000000}};
    Units::Frequency frequency{std::uint32_t{50000}};
    std::vector<Units::Voltage> voltages{Units::Voltage(230100), Units::Voltage(230200), Units::Voltage(230300)};
    std::vector<Units::Current> currents{Units::Current(16001), Units::Current(16002), Units::Current(16003)};
    std::vector<Units::Power> powers{Units::Power(3680001), Units::Power(3680002), Units::Power(3680003)};
    std::uint32_t numberOfPhases = 3;
    Units::Current deratingMaxAmpere{32000};
    std::string softwareVersion = "1.2.3";
    std::string serialNumber = "SN-0042";
    Units::Current maxCurrentLimit{32000};
    std::uint32_t maxNumberPhases = 3;
    Units::Current dipSwitch{20000};
    Kovanta_ChargePlatform::EvseSystemType systemType = Kovanta_ChargePlatform::EvseSystemType::Business;
    std::vector<Units::Temperature> temperatures{Units::Temperature(31.5), Units::Temperature(29.25)};
    Units::Energy chargedEnergyTotal{std::int64_t{3600000}};
    Units::Current combinedStaticCurrentLimit{32000};
    std::string vehicleSession = "0123456789abcdef0123456789abcdef";
};

class FakePowerBoard : public PowerBoardManager::ConnectorStatus,
                       public Interfaces::Explicit::OCPP_PowerBoardServices,
                       public Interfaces::Explicit::Reboot_PowerBoardServices,
                       public Interfaces::Generic::SystemTimeUpdate,
                       public PowerBoardManager::PowerBoardStatus,
                       public PowerBoardManager::ComBoardStatus,
                       public Charging::Charging_PowerBoardServices,
                       public PowerBoardManager::State2Issues {
public:
    explicit FakePowerBoard(std::uint32_t number = 1) : number_(number) {}

    // --- test controls ---
    void setData(const BoardValues& values);
    void clearData();
    // Calls every changed-keys callback with (board, connector 1, keys).
    void notifyChangedKeys(const std::vector<std::string>& keys, std::uint32_t connector = 1);
    // Adds the issues and calls the new-issues callback / removes them and
    // calls the cleared-issues callback, with the given connector and time.
    void raiseIssues(std::uint32_t connector, std::uint32_t timestamp, const std::vector<std::string>& ids);
    void clearIssues(std::uint32_t connector, std::uint32_t timestamp, const std::vector<std::string>& ids);
    // Makes the next unlockConnector() throw this (any type).
    void failUnlockWith(std::function<void()> thrower);
    std::size_t changedKeysCallbackCount() const;
    bool hasNewIssuesCallback() const;
    bool hasClearedIssuesCallback() const;
    int unlockCount() const;

    // --- commands (test controls) ---
    // The board commands in arrival order, e.g. "setCurrentLimit 16000 mA",
    // "setPowerLimit 11000000 mW", "resetCurrentLimit", "changeAvailability 0",
    // "reboot 3", "skipRandomisedDelay", "triggerPowerBoardReset",
    // "disableCharger" (a command is listed when it starts).
    std::vector<std::string> commands() const;
    // Waits up to 5 s (testtools::scaled) until `count` commands have been listed.
    bool waitForCommands(std::size_t count) const;
    // Lists `entry` without waiting: what a test of the peer clients records
    // of the core's other operations ("auth 1", "add 7", ...).
    void record(const std::string& entry);
    // The threads on which record() was called (since clearCommands()).
    std::set<std::thread::id> recordingThreads() const;
    void clearCommands();
    // While held, every command waits (up to 10 s, scaled) before it is carried out,
    // as one waiting for a slow board does.
    void holdCommands();
    void releaseCommands();
    // The charger state of the store (values must be set); reboot(3) waits
    // while it is 2.
    void setChargerState(std::int32_t state);
    // Morvend's session and connector status as the availability logic
    // sees them; ending the session carries out a scheduled change.
    void setSessionActive(bool active);
    void setConnectorStatus(std::uint32_t status);
    FakeConfiguration& configuration() { return configuration_; }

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
    Units::Energy getLastCharge() override;
    Units::Frequency getFrequency() override;
    std::vector<Units::Voltage> getActualVoltage() override;
    std::vector<Units::Current> getActualCurrent() override;
    std::vector<Units::Power> getActualRealPower() override;
    std::uint32_t getPlugCycleCounter() override { return 0; }
    std::uint32_t getChargingSessionCounter() override { return 0; }
    std::uint32_t getNumberOfPhases() override;
    Units::Current getDeratingMaxAmpere() override;
    std::uint32_t getAvailabilityState() override;
    bool isAvailabilityChangeScheduled() override;
    // "" before setData (the board not read), as the core.
    std::string getVehicleSession() override;
    void onChargingSessionStatusChanged(std::uint32_t) override {}
    void onConnectorStatusChanged(std::uint32_t) override {}
    void registerChangedKeysCallback(ChangedKeysCallback callback) override;

    // --- OCPP / Reboot / SystemTime ---
    Units::Energy getChargedEnergyTotal() override { return values().chargedEnergyTotal; }
    void triggerPowerBoardReset() override { command("triggerPowerBoardReset"); }
    void notifySystemTimeUpdated() override {}

    // --- PowerBoardStatus ---
    std::vector<Units::Temperature> getTemperatures() override;
    std::string getSoftwareVersion() override;
    std::string getHardwareVersion() override { return {}; }
    std::string getSerialNumber() override;
    Units::Current getMaxCurrentLimit() override;
    std::uint32_t getMaxNumberPhases() override;
    Units::Current getDipSwitch() override;
    Kovanta_ChargePlatform::EvseSystemType getSystemType() override;

    // --- ComBoardStatus ---
    void addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus) override {}
    void removeComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus) override {}
    void setBluetoothConnected() override {}
    void setBluetoothDisconnected() override {}
    void addSettingHook(std::function<void()>) override {}
    std::set<Kovanta_ChargePlatform::ComBoardStatus> getComBoardStatus() override { return {}; }

    // --- Charging_PowerBoardServices (and its Configuration base) ---
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>& keys) override
    {
        return configuration_.getConfiguration(keys);
    }
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values) override
    {
        configuration_.setConfiguration(values);
    }
    void resetCurrentLimit() override { command("resetCurrentLimit"); }
    void setPowerLimit(const Units::Power& power) override;
    void setCurrentLimit(const Units::Current& current) override;
    Units::Current getCombinedStaticCurrentLimit() override { return values().combinedStaticCurrentLimit; }
    void onAuthorisation(const Charging::GatewardenAuthorisation&) override {}
    void onAuthorisationWaitOver() override {}
    void onAuthorizerPresence(bool) override {}
    // As the core's availability logic: 1 in effect, 0 scheduled for the
    // end of the session; refuses a change to unavailable in Preparing.
    std::uint32_t changeAvailability(std::uint32_t state) override;
    // Kind 3 waits (up to 10 s, scaled) while the charger state is 2.
    void reboot(std::uint32_t kind) override;
    void skipRandomisedDelay() override { command("skipRandomisedDelay"); }
    void disableCharger() override { command("disableCharger"); }
    void enableCharger() override {}
    void applyCurrentLimit(const Units::Current&) override {}
    Units::Voltage getVoltageL1() override { return getActualVoltage().at(0); }
    Units::Voltage getVoltageL2() override { return getActualVoltage().at(1); }
    Units::Voltage getVoltageL3() override { return getActualVoltage().at(2); }
    Units::Current getCurrentL1() override { return getActualCurrent().at(0); }
    Units::Current getCurrentL2() override { return getActualCurrent().at(1); }
    Units::Current getCurrentL3() override { return getActualCurrent().at(2); }
    Units::Current getMaximumCurrentLimit() override { return getCombinedStaticCurrentLimit(); }
    void addConfigurationCallback(std::function<void()>) override {}

    // --- State2Issues ---
    std::vector<PowerBoardManager::Issue> getIssues() override;
    void setNewIssuesCallback(IssuesCallback callback) override;
    void setClearedIssuesCallback(IssuesCallback callback) override;

private:
    BoardValues values() const;  // throws "Invalid data" before setData
    // Lists the command, then waits while commands are held.
    void command(const std::string& text);

    const std::uint32_t number_;
    mutable std::mutex mutex_;  // guards everything below
    std::set<std::thread::id> recordingThreads_;
    std::optional<BoardValues> values_;
    std::vector<ChangedKeysCallback> changedKeysCallbacks_;
    IssuesCallback newIssues_;
    IssuesCallback clearedIssues_;
    std::vector<PowerBoardManager::Issue> issues_;
    std::function<void()> unlockFailure_;
    int unlockCount_ = 0;
    std::vector<std::string> commands_;
    bool held_ = false;
    std::uint32_t availability_ = 1;
    bool scheduled_ = false;
    bool sessionActive_ = false;
    std::uint32_t connectorStatus_ = 1;
    mutable std::condition_variable changed_;  // commands_, held_, the charger state
    FakeConfiguration configuration_{FakeConfiguration::boardKeys()};
};

// The charging signal router over the first board, as the core's: enabling
// and disabling are availability changes of the board, disabling now is the
// board's disable command, a vehicle is connected while the pilot state is
// not 0. Transaction notices are only counted. No configuration keys.
class FakeRouter : public Interfaces::Explicit::OCPP_ChargingServices,
                   public Interfaces::Explicit::Reboot_ChargingServices,
                   public configuring::Configuration {
public:
    void attach(FakePowerBoard* board) { board_ = board; }
    int transactionNotices() const { return notices_; }

    std::uint32_t enableCharger() override { return board().changeAvailability(1); }
    std::uint32_t disableCharger() override { return board().changeAvailability(0); }
    void transactionStarted() override { ++notices_; }
    void transactionStopped() override { ++notices_; }
    void disableChargerNow() override { board().disableCharger(); }
    bool isVehicleConnected() override
    {
        return board().getPilotState() != Kovanta_ChargePlatform::PilotState::NoVehicle;
    }
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>& keys) override
    {
        return configuration_.getConfiguration(keys);
    }
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values) override
    {
        configuration_.setConfiguration(values);
    }

private:
    FakePowerBoard& board();

    FakePowerBoard* board_ = nullptr;
    std::atomic<int> notices_{0};
    FakeConfiguration configuration_{{}};
};

// A Dependencies record as tessard's start-up fills it, for any number of
// boards: boards[i] serves board i + 1 with connectorsPerBoard[i] connectors
// (every connector entry points at its board); the router works on the
// first board.
dbus::Dependencies makeDependencies(const std::vector<FakePowerBoard*>& boards,
                                    const std::vector<unsigned>& connectorsPerBoard, FakeRouter& router);

}  // namespace tessardtest
