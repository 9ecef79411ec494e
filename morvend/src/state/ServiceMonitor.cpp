/*
 * Keeps the last state of four fixed units, finds them by object path, and folds them into one
 * readiness flag. A path has to be registered through setUnitObjectPath before states for it
 * count; until then they are logged and dropped.
 */
#include "state/ServiceMonitor.hpp"

#include "dbus/Names.hpp"
#include "dbus/SignalEmitter.hpp"
#include "framework/Logger.hpp"

#include <algorithm>

namespace morvend::state {

ServiceMonitor::ServiceMonitor(dbus::SignalEmitter* emitter)
    : emitter_(emitter),
      units_{MonitoredUnit("centrald.service"), MonitoredUnit("tessard.service"), MonitoredUnit("lumend.service"),
             MonitoredUnit("kovanta-orrin.service")}
{
}

void ServiceMonitor::setUnitObjectPath(const Glib::ustring& name, const Glib::ustring& objectPath)
{
    for (MonitoredUnit& unit : units_) {
        if (unit.name_ != name)
            continue;
        // The pointer stays valid because units_ never grows after construction.
        byObjectPath_.emplace(objectPath.raw(), &unit);
        unit.objectPath_ = objectPath;
    }
}

void ServiceMonitor::onUnitStateChanged(const Glib::ustring& objectPath, UnitState state)
{
    auto entry = byObjectPath_.find(objectPath.raw());
    if (entry == byObjectPath_.end()) {
        WALLBOX_LOG(3, "Service '%s' not monitored by ServiceMonitor!", objectPath.c_str());
        return;
    }
    MonitoredUnit& unit = *entry->second;
    unit.state_ = state;
    // Repeated states count too, so changesOf reveals any report that arrived during a read.
    ++unit.changes_;
    WALLBOX_LOG(6, "Service '%s' became %s", unit.name_.c_str(), unitStateName(state));
    updateSystemReady();
}

std::uint64_t ServiceMonitor::changesOf(const Glib::ustring& objectPath) const
{
    auto entry = byObjectPath_.find(objectPath.raw());
    return entry == byObjectPath_.end() ? 0 : entry->second->changes_;
}

void ServiceMonitor::updateSystemReady()
{
    const bool ready = std::all_of(units_.begin(), units_.end(),
                                   [](const MonitoredUnit& unit) { return unit.state_ == UnitState::Active; });
    // Active to Active, or Failed to Inactive, leaves the flag alone and stays silent.
    if (ready == systemReady_)
        return;
    // Stored before the announcements, so an observer that asks isSystemReady sees the new value.
    systemReady_ = ready;
    if (emitter_)
        emitter_->emitPropertiesChanged(dbus::names::rootPath, dbus::names::state2Box,
                                        {{"SystemReady", Glib::Variant<bool>::create(ready)}});
    notify();
}

}  // namespace morvend::state
