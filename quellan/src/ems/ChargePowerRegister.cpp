/*
 * Forwards a power limit to lumend and remembers the last one it accepted. write() checks the
 * range, has applyChargePower() send the profile and then stores the watts in the base class, from
 * which read() answers.
 */
#include "ems/ChargePowerRegister.hpp"

#include "dbus/ChargingClient.hpp"
#include "dbus/ChargingProfile.hpp"
#include "nmstate/ProfilesAtLumend.hpp"

#include <glibmm/error.h>

#include <string>

namespace ems {

ChargePowerRegister::ChargePowerRegister(dbus::ProxyContainer& proxies, std::chrono::milliseconds callTimeout,
                                         nmstate::ProfilesAtLumend* profiles)
    : HoldingRegister32("ChargePower", 5000), proxies_(proxies), callTimeout_(callTimeout), profiles_(profiles)
{
}

void ChargePowerRegister::write(uint32_t power_W)
{
    // The check must precede the multiplication: 2147483 W gives 2147483000 mW, which fits int32_t
    // (at most 2147483647), while 2147484 W would give 2147484000.
    if (power_W > maxPower_W)
        throw modbussrv::IllegalDataValueException("ChargePower " + std::to_string(power_W) +
                                                   " W is above the largest limit of " +
                                                   std::to_string(maxPower_W) + " W");
    applyChargePower(static_cast<int32_t>(power_W * 1000));
    // Must follow the call: an exception there then leaves the old value in place.
    HoldingRegister32::write(power_W);
}

uint32_t ChargePowerRegister::read()
{
    try {
        return HoldingRegister32::read();
    } catch (const modbussrv::ServerFailureException&) {
        WALLBOX_LOG(LOG_DEBUG, "Register has never beeb set, return default %u", default_W_);
        return default_W_;
    }
}

void ChargePowerRegister::applyChargePower(int32_t power_mW)
{
    WALLBOX_LOG(LOG_INFO, "Setting Current Limit to %d mW", static_cast<int>(power_mW));
    const std::string failure = "Failed to set ChargePower: ";
    using Addition = nmstate::ProfilesAtLumend::Addition;
    try {
        // aboutToAdd() comes before the call and added() only after it has returned, so a failed
        // call leaves the first without the second.
        if (profiles_)
            profiles_->aboutToAdd(Addition::HemsLimit);
        dbus::addChargingProfiles(proxies_, {dbus::chargePowerProfile(power_mW)}, callTimeout_);
        if (profiles_)
            profiles_->added(Addition::HemsLimit);
    } catch (const Glib::Error& e) {
        throw modbussrv::ServerFailureException(failure + e.what().raw());
    }
}

}  // namespace ems
