/*
 * Simulates a power board and a router in memory, so tests can set readings, trigger callbacks and
 * inspect the commands that arrive. Readings come from one optional snapshot that the getters
 * copy, and most of them throw while it is empty. Commands are logged as text and can be held,
 * which blocks the calling thread until the test releases them or a time limit passes. One
 * non-recursive mutex guards the board's state; callbacks are therefore copied under the lock and
 * run after it is released, so they may call the board again. makeDependencies wires boards and
 * router into the structure handed to the D-Bus side.
 */
#include "FakeCore.hpp"

#include <Deadline.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tessardtest {

// Replaces the whole snapshot without running any callback; a test announces the change itself
// through notifyChangedKeys.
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

// Returns a copy, so the caller needs no lock afterwards. Two getters called in a row take two
// copies and may see different snapshots if setData runs in between.
BoardValues FakePowerBoard::values() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!values_)
        throw std::runtime_error("Invalid data");  // the core's PowerBoardManager::InvalidData
    return *values_;
}

void FakePowerBoard::notifyChangedKeys(const std::vector<std::string>& keys, std::uint32_t connector)
{
    // Copied so that the callbacks run unlocked: one that reads a value back, for example through
    // getActualCurrent, would otherwise block on the mutex its own thread holds.
    std::vector<ChangedKeysCallback> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks = changedKeysCallbacks_;
    }
    for (const auto& callback : callbacks)
        callback(number_, connector, keys);
}

// Appends one issue per id, all with the same timestamp, and does not filter duplicates. The
// callback receives only the issues raised by this call, while getIssues returns the accumulated
// list. Without a callback the issues are still stored.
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
            // Removes every stored issue that compares equal, not just the first. The id is
            // reported as cleared even if nothing matched.
            issues_.erase(std::remove(issues_.begin(), issues_.end(), issue), issues_.end());
            cleared.push_back(issue);
        }
        callback = clearedIssues_;
    }
    if (callback)
        callback(number_, connector, timestamp, cleared);
}

// Arms a failure for the next unlockConnector call only; the function given is expected to throw.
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
        // Counted before the failure runs, so failed attempts show in unlockCount as well.
        ++unlockCount_;
        // Taking the function out in the same step disarms it, so the following unlock succeeds
        // again.
        failure = std::exchange(unlockFailure_, nullptr);
    }
    if (failure)
        failure();
}

// Like the other one-line getters that go through values(), this throws std::runtime_error while
// no data is set.
Kovanta_ChargePlatform::ChargerState FakePowerBoard::getChargerState() { return values().chargerState; }
std::string FakePowerBoard::getVehicleSession()
{
    // Reads the snapshot directly instead of through values(), because with no data this getter
    // returns an empty string and does not throw.
    std::lock_guard<std::mutex> lock(mutex_);
    return values_ ? values_->vehicleSession : std::string();
}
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
    // Registrations add up, and notifyChangedKeys calls them in this order. The two issue
    // callbacks differ: each has one slot, and a new registration replaces the old.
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

// Logs the entry with the calling thread's id, so a test can check which threads commands ran on,
// and wakes waitForCommands.
void FakePowerBoard::record(const std::string& entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(entry);
    recordingThreads_.insert(std::this_thread::get_id());
    changed_.notify_all();
}

std::set<std::thread::id> FakePowerBoard::recordingThreads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return recordingThreads_;
}

// Restarts the count that waitForCommands compares against. A hold set by holdCommands stays in
// force.
void FakePowerBoard::clearCommands()
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
    recordingThreads_.clear();
}

// Logs first and blocks afterwards, so a test can see through waitForCommands that a held command
// has arrived. record() takes the mutex itself and has to finish before the lock below.
void FakePowerBoard::command(const std::string& text)
{
    record(text);
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when nothing is held. The result is ignored: after ten scaled seconds the
    // command carries on, so a forgotten release cannot hang the test forever.
    changed_.wait_for(lock, testtools::scaled(std::chrono::seconds(10)), [this] { return !held_; });
}

std::vector<std::string> FakePowerBoard::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

// Waits for at least count entries since the last clearCommands, and returns false if they do not
// arrive within five scaled seconds.
bool FakePowerBoard::waitForCommands(std::size_t count) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testtools::scaled(std::chrono::seconds(5)),
                             [&] { return commands_.size() >= count; });
}

void FakePowerBoard::holdCommands()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void FakePowerBoard::releaseCommands()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the mutex and then announced, so a thread about to wait in command() cannot
    // miss it.
    held_ = false;
    changed_.notify_all();
}

void FakePowerBoard::setChargerState(std::int32_t state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs data to be set already: value() throws std::bad_optional_access on an empty snapshot.
    // The notification below wakes a reboot that waits for charging to end.
    values_.value().chargerState = Kovanta_ChargePlatform::ChargerState(state);
    changed_.notify_all();
}

void FakePowerBoard::setPowerLimit(const Units::Power& power)
{
    command("setPowerLimit " + std::to_string(power.value) + " " + power.unit);
}

void FakePowerBoard::setCurrentLimit(const Units::Current& current)
{
    command("setCurrentLimit " + std::to_string(current.value) + " " + current.unit);
}

std::uint32_t FakePowerBoard::getAvailabilityState()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return availability_;
}

bool FakePowerBoard::isAvailabilityChangeScheduled()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduled_;
}

// Only stored here; status 2 makes changeAvailability refuse any real change to a state other than
// 1.
void FakePowerBoard::setConnectorStatus(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connectorStatus_ = status;
}

// Returns 1 when the state holds on return and 0 when the change is waiting for the session to
// end. Disabling with state 0 during an active session sets scheduled_, leaves availability_ alone
// and returns 0; setSessionActive(false) then carries it out.
std::uint32_t FakePowerBoard::changeAvailability(std::uint32_t state)
{
    // Logged before any check, so refused and redundant requests appear in commands() too. It
    // stays outside the lock because command() locks for itself and may block.
    command("changeAvailability " + std::to_string(state));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before the connector status, so asking for the state already in force neither
        // throws nor notifies.
        if (state == availability_)
            return 1;
        if (state != 1) {
            if (connectorStatus_ == 2)
                throw std::logic_error("Availability can not be changed to disabled while in charging status preparing");
            // A change is already pending, so repeating the request answers the same without a
            // second notification.
            if (scheduled_)
                return 0;
            if (sessionActive_) {
                scheduled_ = true;
            }
        }
        if (!scheduled_)
            availability_ = state;
    }
    // Runs after the block above has released the mutex, which this call takes again.
    notifyChangedKeys({"AvailabilityState", "AvailabilityChangeScheduled"});
    // Read again after the callbacks: if one of them ended the session, the change has been
    // carried out and the answer is 1.
    return isAvailabilityChangeScheduled() ? 0 : 1;
}

void FakePowerBoard::setSessionActive(bool active)
{
    bool carriedOut = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessionActive_ = active;
        // Only the end of a session with a pending change has an effect on availability.
        // carriedOut takes that result past the lock, so the notification runs without it.
        if (!active && scheduled_) {
            scheduled_ = false;
            availability_ = 0;
            carriedOut = true;
        }
    }
    if (carriedOut)
        notifyChangedKeys({"AvailabilityState", "AvailabilityChangeScheduled"});
}

// Kinds other than 3 return once they are logged. Kind 3 also waits for the charger to leave
// Charging and throws if that takes longer than ten scaled seconds.
void FakePowerBoard::reboot(std::uint32_t kind)
{
    command("reboot " + std::to_string(kind));
    if (kind != 3)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before sleeping, so a board that is not charging returns
    // immediately. Missing data counts as ended.
    const bool ended = changed_.wait_for(lock, testtools::scaled(std::chrono::seconds(10)), [this] {
        return !values_ || values_->chargerState != Kovanta_ChargePlatform::ChargerState::Charging;
    });
    if (!ended)
        throw std::runtime_error("the charging session did not end");
}

FakePowerBoard& FakeRouter::board()
{
    if (!board_)
        throw std::logic_error("router without a board");
    return *board_;
}

// Stores plain pointers to the caller's boards and router, which must outlive the result. The
// single services all use the first board or the router; the per-board lists follow the order of
// boards.
dbus::Dependencies makeDependencies(const std::vector<FakePowerBoard*>& boards,
                                    const std::vector<unsigned>& connectorsPerBoard, FakeRouter& router)
{
    dbus::Dependencies d;
    // With no boards these services stay null, the lists stay empty and FakeRouter::board()
    // throws.
    FakePowerBoard* first = boards.empty() ? nullptr : boards.front();
    router.attach(first);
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
        // Boards beyond the end of connectorsPerBoard get no connectors.
        const unsigned connectors = b < connectorsPerBoard.size() ? connectorsPerBoard[b] : 0;
        d.powerBoardStatus.push_back(board);
        d.powerBoardConfigurations.push_back(board);
        d.chargingConfigurations.push_back(&router);
        d.chargingServicesPerBoard.push_back(board);
        d.state2IssuesPerBoard.push_back(board);
        // Adds an inner list with the same pointer once per connector. For boards A and B with
        // counts {2}, A gets two entries that both point to A, and B gets an empty list, so the
        // outer index still matches the board.
        d.connectorStatus.emplace_back(connectors, board);
        d.connectorConfigurations.emplace_back(connectors, board);
        d.chargingConnectorConfigurations.emplace_back(connectors, &router);
        d.state2IssuesPerConnector.emplace_back(connectors, board);
    }
    return d;
}

}  // namespace tessardtest
