#pragma once

namespace Interfaces::Explicit {

// The board as the reboot interface (com.kovanta.tessard.Reboot) sees it.
class Reboot_PowerBoardServices {
public:
    virtual ~Reboot_PowerBoardServices() = default;

    // Sends the board's reset command through the command path.
    virtual void triggerPowerBoardReset() = 0;
};

}  // namespace Interfaces::Explicit
