#pragma once

#include <glibmm/ustring.h>

namespace morvend::state {

// The service monitor's view of a systemd unit's ActiveState.
enum class UnitState {
    Activating = 0,
    Active = 1,
    Deactivating = 2,
    Failed = 3,
    Inactive = 4,
    Reloading = 5,
};

// "activating", "active", "deactivating", "failed", "inactive", "reloading"
// (exact); any other text counts as Inactive.
UnitState unitStateFromActiveState(const Glib::ustring& activeState);

// "Activating", "Active", ... ; "Unknown" for a value outside the enum.
const char* unitStateName(UnitState state);

}  // namespace morvend::state
