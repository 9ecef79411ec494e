#pragma once

#include "lumend/src/util/Clock.hpp"

#include <cstdint>
#include <glibmm/variant.h>

namespace charging {

// The profile operations behind the ChargingManagement1 interfaces. `board`
// is the power-board index taken from the object path: 0 for the station as
// a whole, 1..N for a power board. Refusals are thrown as
// std::invalid_argument (or std::out_of_range) with the text the caller
// returns as its D-Bus error message.
class ChargingManager1 {
public:
    // Adds or replaces the profiles of `profiles`, the D-Bus array
    // a(uuuu(ua(uia{sv})a{sv})a{sv}).
    virtual void addChargingProfile(const Glib::VariantContainerBase& profiles, unsigned board) = 0;

    // Removes the profiles that match one of `queries`, the D-Bus array aa{sv}.
    virtual void removeChargingProfiles(const Glib::VariantContainerBase& queries, unsigned board) = 0;

    // Fills `result` with the composite schedule (uua(uia{sv})a{sv}) of
    // `board` for `duration` seconds from `now`, in `unit` (0 mW, 1 mA).
    virtual void getCompositeSchedule(EpochSeconds now, std::uint32_t duration, std::uint32_t unit,
                                      unsigned board, Glib::VariantContainerBase& result) = 0;

protected:
    ~ChargingManager1() = default;
};

}  // namespace charging
