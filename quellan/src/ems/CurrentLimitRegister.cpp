/*
 * Sends a written current to lumend as a charging profile through lumend_, the register's own call
 * object, and keeps no copy of the value. write() builds the profile, announces it to profiles_
 * when given, makes the call and then confirms it. A Glib::Error skips the confirmation and
 * becomes a Modbus exception.
 */
#include "ems/CurrentLimitRegister.hpp"

#include "dbus/ChargingProfile.hpp"
#include "nmstate/ProfilesAtLumend.hpp"

#include <glibmm/error.h>

namespace ems {

CurrentLimitRegister::CurrentLimitRegister(std::chrono::milliseconds callTimeout,
                                           nmstate::ProfilesAtLumend* profiles)
    : HoldingRegister16("CurrentLimit", 5004),
      callTimeout_(callTimeout),
      profiles_(profiles),
      lumend_(peerObjects::lumendStation, "AddChargingProfiles", "lumend")
{
}

void CurrentLimitRegister::write(uint16_t current_A)
{
    // No range check is needed: the largest input, 65535 A, gives 65535000 mA, well within
    // int32_t.
    const int32_t current_mA = static_cast<int32_t>(current_A) * 1000;
    const auto parameters = dbus::addChargingProfilesParameters({dbus::currentLimitProfile(current_mA)});
    WALLBOX_LOG(LOG_INFO, "Setting Current Limit to %d mA", static_cast<int>(current_mA));
    using Addition = nmstate::ProfilesAtLumend::Addition;
    try {
        if (profiles_)
            profiles_->aboutToAdd(Addition::HemsLimit);
        // The key is derived from the same profile as the parameters, so a change to one must be
        // made to the other.
        lumend_.call(parameters, dbus::additionKey({dbus::currentLimitProfile(current_mA)}), callTimeout_);
        if (profiles_)
            profiles_->added(Addition::HemsLimit);
    } catch (const Glib::Error& e) {
        if (lumend_.reset())
            WALLBOX_LOG(LOG_INFO, "Reset proxy due to Error: %s", e.what().c_str());
        throw modbussrv::ServerFailureException("Failed to set CurrentLimit: " + e.what().raw());
    }
}

uint16_t CurrentLimitRegister::read()
{
    const char* const message = "CurrentLimit: The register is write-only; no read callback supported!";
    WALLBOX_LOG(LOG_WARNING, "%s", message);
    throw modbussrv::IllegalFunctionCodeException(message);
}

}  // namespace ems
