#pragma once

#include <kexsim/BoardState.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace kexsim {

// The scripted charging session: a fixed list of steps, one per period.
//
//   step  name         pilot  charger  current
//   0     plugged in   1      0        0
//   1     authorised   1      1        0
//   2-4   charging     2      2        limit on every phase
//   5-6   suspended    1      1        0
//   7     unplugged    0      0        0
//
// While charging, each phase draws the smallest of the current limit ("CL"),
// the derating maximum and the DIP-switch current; power and energy follow
// from the phase voltages. Time and energy advance by the step period, not
// by the wall clock, so a session gives the same numbers on every run.
// Plugging in counts a plug cycle and starts a new session (energy and time
// 0); the first charging step counts a charge cycle; unplugging books the
// session's energy into the last-charge and total counters.
class ChargingSession {
public:
    explicit ChargingSession(std::chrono::milliseconds stepPeriod);

    // Applies the next step to the state and returns its name; empty when
    // the script is over (nothing applied).
    std::string step(BoardState& state);
    bool finished() const;

private:
    void account(BoardState& state);

    std::chrono::milliseconds period_;
    std::size_t next_ = 0;
    bool charged_ = false;
    std::uint64_t elapsed_ms_ = 0;
    std::uint64_t energy_mWms_ = 0;
};

}  // namespace kexsim
