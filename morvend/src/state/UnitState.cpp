/*
 * Translates systemd's state texts to UnitState and back to display names through one table
 * indexed by the enum's value.
 */
#include "state/UnitState.hpp"

#include <array>
#include <utility>

namespace morvend::state {

namespace {

// Order must match the enumerators: "failed" sits at index 3, which is UnitState::Failed.
const std::array<std::pair<const char*, const char*>, 6> names = {{
    {"activating", "Activating"},
    {"active", "Active"},
    {"deactivating", "Deactivating"},
    {"failed", "Failed"},
    {"inactive", "Inactive"},
    {"reloading", "Reloading"},
}};

}  // namespace

UnitState unitStateFromActiveState(const Glib::ustring& activeState)
{
    for (size_t i = 0; i < names.size(); ++i) {
        if (activeState.raw() == names[i].first)
            return static_cast<UnitState>(i);
    }
    return UnitState::Inactive;
}

const char* unitStateName(UnitState state)
{
    // A negative value turns into a huge index and yields "Unknown".
    const auto index = static_cast<size_t>(state);
    return index < names.size() ? names[index].second : "Unknown";
}

}  // namespace morvend::state
