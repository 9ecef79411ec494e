#pragma once

// Stand-ins for tessard's core in the D-Bus side's tests: one fake power
// board that implements every base of the power-board facade, and one fake
// charging router. Values are set by the test; before setData() every store
// getter throws as the core's data store does ("Invalid data"). The change
// and issue notifications are triggered by the test, on the calling thread.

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

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
    std::uint32_t getAvailabilityState() override { return 1; }
    bool isAvailabilityChangeScheduled() override { return false; }
    void onChargingSessionStatusChanged(std::uint32_t) override {}
    void onConnectorStatusChanged(std::uint32_t) override {}
    void registerChangedKeysCallback(ChangedKeysCallback callback) override;

    // --- OCPP / Reboot / SystemTime ---
    Units::Energy getChargedEnergyTotal() override { return getTotalCharge(); }
    void triggerPowerBoardReset() override {}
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
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>&) override
    {
        return {};
    }
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>&) override {}
    void resetCurrentLimit() override {}
    void setPowerLimit(const Units::Power&) override {}
    void setCurrentLimit(const Units::Current&) override {}
    Units::Current getCombinedStaticCurrentLimit() override { return Units::Current(32000); }
    void onChargingAuthStatusChanged(std::uint32_t) override {}
    std::uint32_t changeAvailability(std::uint32_t) override { return 1; }
    void reboot(std::uint32_t) override {}
    void skipRandomisedDelay() override {}
    void disableCharger() override {}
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

    const std::uint32_t number_;
    mutable std::mutex mutex_;  // guards everything below
    std::optional<BoardValues> values_;
    std::vector<ChangedKeysCallback> changedKeysCallbacks_;
    IssuesCallback newIssues_;
    IssuesCallback clearedIssues_;
    std::vector<PowerBoardManager::Issue> issues_;
    std::function<void()> unlockFailure_;
    int unlockCount_ = 0;
};

class FakeRouter : public Interfaces::Explicit::OCPP_ChargingServices,
                   public Interfaces::Explicit::Reboot_ChargingServices,
                   public configuring::Configuration {
public:
    std::uint32_t enableCharger() override { return 1; }
    std::uint32_t disableCharger() override { return 1; }
    void transactionStarted() override {}
    void transactionStopped() override {}
    void disableChargerNow() override {}
    bool isVehicleConnected() override { return false; }
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>&) override
    {
        return {};
    }
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>&) override {}
};

// A Dependencies record as tessard's start-up fills it, for any number of
// boards: boards[i] serves board i + 1 with connectorsPerBoard[i] connectors
// (every connector entry points at its board).
dbus::Dependencies makeDependencies(const std::vector<FakePowerBoard*>& boards,
                                    const std::vector<unsigned>& connectorsPerBoard, FakeRouter& router);

}  // namespace tessardtest
