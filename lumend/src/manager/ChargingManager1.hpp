#pragma once

#include "lumend/src/manager/CompositeSchedule.hpp"
#include "lumend/src/profile/ChargingProfile.hpp"
#include "lumend/src/util/Clock.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace charging {

// One query of RemoveChargingProfiles. With chargingProfileId it selects the
// profiles of that id and the other criteria are not looked at; otherwise it
// selects the profiles that have the given purpose (the number as sent)
// and/or the given stack level. A query without any criterion selects
// nothing.
struct ProfileQuery {
    std::optional<std::uint32_t> chargingProfileId;
    std::optional<std::uint32_t> chargingProfilePurpose;
    std::optional<std::uint32_t> stackLevel;
};

// The profile operations behind the ChargingManagement1 interfaces, in the
// manager's own types (the D-Bus adaptor decodes the arguments and encodes
// the answer). `board` is the power-board index taken from the object path:
// 0 for the station as a whole, 1..N for a power board. Refusals are thrown
// as std::invalid_argument (or std::out_of_range) with the text the caller
// returns as its D-Bus error message; a change that cannot be stored is not
// made and is thrown as std::runtime_error.
class ChargingManager1 {
public:
    // Adds or replaces `profiles`, in their order.
    virtual void addChargingProfile(const std::vector<ChargingProfile>& profiles, unsigned board) = 0;

    // Removes the profiles that match one of `queries`, in their order.
    virtual void removeChargingProfiles(const std::vector<ProfileQuery>& queries, unsigned board) = 0;

    // The composite schedule of `board` for `duration` seconds from `now`,
    // in `unit` (0 mW, 1 mA).
    virtual CompositeSchedule getCompositeSchedule(EpochSeconds now, std::uint32_t duration, std::uint32_t unit,
                                                   unsigned board) = 0;

protected:
    ~ChargingManager1() = default;
};

}  // namespace charging
