#pragma once

#include <kexsim/BoardState.hpp>

#include <chrono>
#include <cstdint>

namespace kexsim {

// Sets the phase powers ("P1".."P3", mW) and the total power ("PW", W) from
// the phase voltages and currents: P = U x I per phase, summed.
void derivePower(BoardState& state);

// Has the phases in use draw the smallest of the current limit ("CL"), the
// derating maximum and the DIP-switch current (`drawing`), or nothing, and
// derives the powers.
void drawAtLimit(BoardState& state, bool drawing);

// The vehicle of BoardState::vehicleFollowsCharger after a change of the
// state: while one is at the connector, it draws at the limit while the
// charger is enabled and stops while it is not. With the flag off, an
// enabled charger under a vehicle shows itself ready ("ES" 1) where the
// state has it idle (BoardState::chargerShowsEnable). Nothing while no
// vehicle is there.
void followCharger(BoardState& state);

// The board's own metering while no scripted session runs: the powers
// follow the currents at once, the session energy ("EG", Ws), the total
// energy counter ("charge", Wh) and the session time ("CT", s, while a
// vehicle is plugged in) grow with the time that passes. Plugging in
// (pilot from 0 to another state) starts a session at 0 Ws and 0 s (the
// board counts the plug cycle whether or not it meters: the simulator
// does), the first current of a session counts a charge cycle, unplugging
// books the session's energy as the last charge. Fractions of a
// watt-second, a watt-hour and a second are carried over, so nothing is
// lost to rounding however often it is called.
class Meter {
public:
    // Takes the state as it is: its pilot state counts as no change.
    explicit Meter(const BoardState& state);

    // Takes the state as it is again, without counting a change (after the
    // scripted session has driven it).
    void adopt(const BoardState& state);

    // After the state was changed: derives the powers and opens a session
    // at a plug-in, counts the first current of a session, books an unplug.
    void follow(BoardState& state);

    // `elapsed` passed with the state as it is: adds its energy and time.
    void advance(BoardState& state, std::chrono::milliseconds elapsed);

private:
    std::int32_t pilotState_ = 0;
    bool charged_ = false;            // the session has drawn current
    std::uint64_t energy_mWms_ = 0;   // below one Ws, not yet in the session energy
    std::uint64_t total_Ws_ = 0;      // below one Wh, not yet in the total counter
    std::uint64_t time_ms_ = 0;       // below one s, not yet in the session time
};

}  // namespace kexsim
