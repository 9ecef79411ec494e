#pragma once

#include <atomic>
#include <optional>

namespace Charging {
class Charging_PowerBoardServices;
}

namespace PowerBoardManager {

// The charger's enable and disable as sent to the board (the PowerBoard's
// enableCharger / disableCharger: KEX "enable" / "disable" on the command
// queue, then a fresh EVSE status). A switch counts as done only when its
// command succeeded (the board acknowledged it); until then it is pending,
// and resend() sends the state wanted then again, so that a lost "disable"
// cannot leave the charger enabled.
//
// Threads: switch and resend block for the command's retries; their caller
// runs them one at a time (ChargerStateLogic's action lock).
// isPending() from any thread.
class ChargerSwitch {
public:
    explicit ChargerSwitch(Charging::Charging_PowerBoardServices& board);

    // Sends enable (true) or disable; throws the command's failure, and the
    // switch stays pending then.
    void set(bool enable);
    // Whether the board has not acknowledged the last enable or disable.
    bool isPending() const { return pending_.load(); }
    // When a switch is pending, sends `wanted` (nothing: leaves the board as
    // it is) again, logged at info; a failure is logged at warning and the
    // switch stays pending. Never throws.
    void resend(std::optional<bool> wanted);

private:
    Charging::Charging_PowerBoardServices& board_;
    std::atomic<bool> pending_{false};  // written by set() only
};

}  // namespace PowerBoardManager
