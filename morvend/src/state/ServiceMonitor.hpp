#pragma once

#include "framework/Subject.hpp"
#include "state/UnitState.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvend::dbus {
class SignalEmitter;
}

namespace morvend::state {

// One watched systemd unit: its last known state and where systemd serves
// it (empty until systemd has told).
class MonitoredUnit {
public:
    explicit MonitoredUnit(Glib::ustring name) : name_(std::move(name)) {}

    const Glib::ustring& getName() const { return name_; }
    const Glib::ustring& getObjectPath() const { return objectPath_; }
    UnitState getState() const { return state_; }

private:
    friend class ServiceMonitor;

    UnitState state_ = UnitState::Inactive;
    std::uint64_t changes_ = 0;  // states given by onUnitStateChanged
    Glib::ustring name_;
    Glib::ustring objectPath_;
};

// Follows the systemd units whose services make the wallbox usable
// ("centrald.service", "tessard.service", "lumend.service",
// "kovanta-orrin.service") and derives SystemReady: true exactly while all
// four are active. Every change of SystemReady is announced as
// PropertiesChanged of com.kovanta.State2.Box on /com/kovanta/Morvend1 and
// notified to the observers; it starts false, with every unit Inactive.
//
// The daemon feeds it: setUnitObjectPath once systemd has given a unit's
// object path, onUnitStateChanged with each ActiveState read or signalled.
// Main-loop thread only; no lock.
class ServiceMonitor : public framework::Subject {
public:
    // `emitter` announces the changes (may be null: nothing is announced);
    // it must outlive the monitor.
    explicit ServiceMonitor(dbus::SignalEmitter* emitter);

    const std::vector<MonitoredUnit>& getUnits() const { return units_; }

    // Records where systemd serves the unit `name` (a path already recorded
    // keeps its unit).
    void setUnitObjectPath(const Glib::ustring& name, const Glib::ustring& objectPath);

    // The unit at `objectPath` is in `state` now: logs "Service '%s' became
    // %s" (priority 6) and publishes SystemReady when it changed. A path of
    // no watched unit logs "Service '%s' not monitored by ServiceMonitor!"
    // (priority 3) and changes nothing.
    void onUnitStateChanged(const Glib::ustring& objectPath, UnitState state);

    // How many states the unit at `objectPath` has been given so far (0 for
    // a path of no watched unit): a read asked before a change may answer
    // an older state than that change, see UnitWatch.
    std::uint64_t changesOf(const Glib::ustring& objectPath) const;

    bool isSystemReady() const { return systemReady_; }

private:
    void updateSystemReady();

    dbus::SignalEmitter* emitter_;
    bool systemReady_ = false;
    std::vector<MonitoredUnit> units_;
    std::unordered_map<std::string, MonitoredUnit*> byObjectPath_;  // into units_, fixed in size
};

}  // namespace morvend::state
