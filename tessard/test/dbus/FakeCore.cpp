#include "FakeCore.hpp"

#include <algorithm>
#include <stdexcept>

namespace tessardtest {

void FakePowerBoard::setData(const BoardValues& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = values;
}

void FakePowerBoard::clearData()
{
    std::lock_guard<std::mutex> lock(mutex_);
    values_.reset();
}

BoardValues FakePowerBoard::values() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!values_)
        throw std::runtime_error("Invalid data");  // the core's PowerBoardManager::InvalidData
    return *values_;
}

void FakePowerBoard::notifyChangedKeys(const std::vector<std::string>& keys, std::uint32_t connector)
{
    std::vector<ChangedKeysCallback> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks = changedKeysCallbacks_;
    }
    for (const auto& callback : callbacks)
        callback(number_, connector, keys);
}

void FakePowerBoard::raiseIssues(std::uint32_t connector, std::uint32_t timestamp, const std::vector<std::string>& ids)
{
    std::vector<PowerBoardManager::Issue> raised;
    IssuesCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& id : ids)
            raised.emplace_back(id, timestamp);
        issues_.insert(issues_.end(), raised.begin(), raised.end());
        callback = newIssues_;
    }
    if (callback)
        callback(number_, connector, timestamp, raised);
}

void FakePowerBoard::clearIssues(std::uint32_t connector, std::uint32_t timestamp, const std::vector<std::string>& ids)
{
    std::vector<PowerBoardManager::Issue> cleared;
    IssuesCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& id : ids) {
            PowerBoardManager::Issue issue(id, timestamp);
            issues_.erase(std::remove(issues_.begin(), issues_.end(), issue), issues_.end());
            cleared.push_back(issue);
        }
        callback = clearedIssues_;
    }
    if (callback)
        callback(number_, connector, timestamp, cleared);
}

void FakePowerBoard::failUnlockWith(std::function<void()> thrower)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unlockFailure_ = std::move(thrower);
}

std::size_t FakePowerBoard::changedKeysCallbackCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return changedKeysCallbacks_.size();
}

bool FakePowerBoard::hasNewIssuesCallback() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(newIssues_);
}

bool FakePowerBoard::hasClearedIssuesCallback() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(clearedIssues_);
}

int FakePowerBoard::unlockCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unlockCount_;
}

void FakePowerBoard::unlockConnector()
{
    std::function<void()> failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++unlockCount_;
        failure = std::exchange(unlockFailure_, nullptr);
    }
    if (failure)
        failure();
}

Kovanta_ChargePlatform::ChargerState FakePowerBoard::getChargerState() { return values().chargerState; }
Kovanta_ChargePlatform::PilotState FakePowerBoard::getPilotState() { return values().pilotState; }
Units::Current FakePowerBoard::getCurrentLimit() { return values().currentLimit; }
Units::Current FakePowerBoard::getActiveCurrentLimit() { return values().activeCurrentLimit; }
Units::Power FakePowerBoard::getTotalPowerConsumption() { return values().totalPowerConsumption; }
Units::Energy FakePowerBoard::getAccumulatedEnergy() { return values().accumulatedEnergy; }
Units::Time FakePowerBoard::getChargeTime() { return values().chargeTime; }
Units::Energy FakePowerBoard::getTotalCharge() { return values().totalCharge; }
Units::Energy FakePowerBoard::getLastCharge() { return values().lastCharge; }
Units::Frequency FakePowerBoard::getFrequency() { return values().frequency; }
std::vector<Units::Voltage> FakePowerBoard::getActualVoltage() { return values().voltages; }
std::vector<Units::Current> FakePowerBoard::getActualCurrent() { return values().currents; }
std::vector<Units::Power> FakePowerBoard::getActualRealPower() { return values().powers; }
std::uint32_t FakePowerBoard::getNumberOfPhases() { return values().numberOfPhases; }
Units::Current FakePowerBoard::getDeratingMaxAmpere() { return values().deratingMaxAmpere; }

void FakePowerBoard::registerChangedKeysCallback(ChangedKeysCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    changedKeysCallbacks_.push_back(std::move(callback));
}

std::vector<Units::Temperature> FakePowerBoard::getTemperatures() { return values().temperatures; }
std::string FakePowerBoard::getSoftwareVersion() { return values().softwareVersion; }
std::string FakePowerBoard::getSerialNumber() { return values().serialNumber; }
Units::Current FakePowerBoard::getMaxCurrentLimit() { return values().maxCurrentLimit; }
std::uint32_t FakePowerBoard::getMaxNumberPhases() { return values().maxNumberPhases; }
Units::Current FakePowerBoard::getDipSwitch() { return values().dipSwitch; }
Kovanta_ChargePlatform::EvseSystemType FakePowerBoard::getSystemType() { return values().systemType; }

std::vector<PowerBoardManager::Issue> FakePowerBoard::getIssues()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return issues_;
}

void FakePowerBoard::setNewIssuesCallback(IssuesCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    newIssues_ = std::move(callback);
}

void FakePowerBoard::setClearedIssuesCallback(IssuesCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clearedIssues_ = std::move(callback);
}

dbus::Dependencies makeDependencies(const std::vector<FakePowerBoard*>& boards,
                                    const std::vector<unsigned>& connectorsPerBoard, FakeRouter& router)
{
    dbus::Dependencies d;
    FakePowerBoard* first = boards.empty() ? nullptr : boards.front();
    d.ocppChargingServices = &router;
    d.ocppPowerBoardServices = first;
    d.rebootChargingServices = &router;
    d.rebootPowerBoardServices = first;
    d.comBoardStatus = first;
    d.systemConfiguration = first;
    d.powerBoardsConfiguration = first;
    d.chargingSystemConfiguration = &router;
    d.chargingPowerBoardsConfiguration = &router;
    d.chargingServices = first;
    d.state2Issues = first;
    for (std::size_t b = 0; b < boards.size(); ++b) {
        FakePowerBoard* board = boards[b];
        const unsigned connectors = b < connectorsPerBoard.size() ? connectorsPerBoard[b] : 0;
        d.powerBoardStatus.push_back(board);
        d.powerBoardConfigurations.push_back(board);
        d.chargingConfigurations.push_back(&router);
        d.chargingServicesPerBoard.push_back(board);
        d.state2IssuesPerBoard.push_back(board);
        d.connectorStatus.emplace_back(connectors, board);
        d.connectorConfigurations.emplace_back(connectors, board);
        d.chargingConnectorConfigurations.emplace_back(connectors, &router);
        d.state2IssuesPerConnector.emplace_back(connectors, board);
    }
    return d;
}

}  // namespace tessardtest
