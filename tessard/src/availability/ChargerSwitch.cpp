#include "tessard/src/availability/ChargerSwitch.hpp"

#include "interfaces/Charging_PowerBoardServices.hpp"

#include "framework/Logger.hpp"

#include <exception>

namespace PowerBoardManager {

ChargerSwitch::ChargerSwitch(Charging::Charging_PowerBoardServices& board) : board_(board) {}

void ChargerSwitch::set(bool enable)
{
    // Pending until the command has succeeded: a failure leaves it set.
    pending_ = true;
    if (enable)
        board_.enableCharger();
    else
        board_.disableCharger();
    pending_ = false;
}

void ChargerSwitch::resend(std::optional<bool> wanted)
{
    if (!pending_ || !wanted)
        return;
    WALLBOX_LOG(LOG_INFO, "Charger %s not acknowledged by the PowerBoard - sending it again",
                *wanted ? "enable" : "disable");
    try {
        set(*wanted);
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_WARNING, "Sending the charger %s again failed: %s", *wanted ? "enable" : "disable",
                    error.what());
    }
}

}  // namespace PowerBoardManager
