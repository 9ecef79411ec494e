/*
 * Computes what a meter would show from the phase voltages and currents in a BoardState. Free
 * functions derive the powers and let a simulated vehicle draw current, while Meter adds up energy
 * and time and spots plug-ins and unplugs by comparing the pilot state with the one it saw last.
 * advance() works with the powers as they stand, so it has to run before a change of the state and
 * follow() after it.
 */
#include "Meter.hpp"

#include <algorithm>
#include <limits>

namespace kexsim {

namespace {

bool drawing(const BoardState& state)
{
    return std::any_of(state.current_dA.begin(), state.current_dA.end(), [](std::uint32_t c) { return c > 0; });
}

}  // namespace

void derivePower(BoardState& state)
{
    std::uint64_t total_mW = 0;
    for (std::size_t phase = 0; phase < 3; ++phase) {
        // 0.1 V x 0.1 A = 10 mW
        const std::uint64_t power_mW = std::uint64_t{state.voltage_dV[phase]} * state.current_dA[phase] * 10;
        state.phasePower_mW[phase] = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(power_mW, std::numeric_limits<std::uint32_t>::max()));
        total_mW += state.phasePower_mW[phase];
    }
    state.power_W = static_cast<std::uint32_t>(total_mW / 1000);
}

void drawAtLimit(BoardState& state, bool drawing)
{
    // The DIP-switch current is in A, the others in 0.1 A: 160, 320 and 20 A compare as 160, 320
    // and 200, giving 160.
    const std::uint32_t limit = std::min({state.currentLimit_dA, state.deratingMaxCurrent_dA,
                                          state.dipSwitchCurrent_A * 10});
    for (std::size_t phase = 0; phase < 3; ++phase) {
        const bool active = drawing && phase < std::min<std::uint32_t>(state.numberOfPhases, 3);
        state.current_dA[phase] = active ? limit : 0;
    }
    derivePower(state);
}

void followCharger(BoardState& state)
{
    if (state.pilotState == 0)
        return;
    // An enabled charger under a vehicle is ready at least.
    if (!state.vehicleFollowsCharger) {
        if (state.chargerShowsEnable && state.chargerEnabled && state.chargerState == 0)
            state.chargerState = 1;
        return;
    }
    // A vehicle ready to charge asks for current (state C) while the board
    // offers it and waits (state B) while it does not.
    state.pilotState = state.chargerEnabled ? 2 : 1;
    state.chargerState = state.chargerEnabled ? 2 : 0;
    drawAtLimit(state, state.chargerEnabled);
}

Meter::Meter(const BoardState& state) { adopt(state); }

void Meter::adopt(const BoardState& state)
{
    pilotState_ = state.pilotState;
    charged_ = drawing(state);
}

void Meter::follow(BoardState& state)
{
    derivePower(state);
    if (pilotState_ == 0 && state.pilotState != 0) {
        state.sessionEnergy_Ws = 0;
        state.sessionTime_s = 0;
        // The remainder of the total counter is kept, since that counter runs on across sessions.
        energy_mWms_ = 0;
        time_ms_ = 0;
        charged_ = false;
    } else if (pilotState_ != 0 && state.pilotState == 0) {
        state.lastChargeEnergy_Wh = state.sessionEnergy_Ws / 3600;
    }
    pilotState_ = state.pilotState;
    // Checked after the reset above, so plugging in and drawing in one change still counts a
    // charge cycle.
    if (!charged_ && state.pilotState != 0 && drawing(state)) {
        charged_ = true;
        ++state.chargeCycles;
    }
}

void Meter::advance(BoardState& state, std::chrono::milliseconds elapsed)
{
    if (elapsed.count() <= 0)
        return;
    const auto ms = static_cast<std::uint64_t>(elapsed.count());
    std::uint64_t power_mW = 0;
    for (std::uint32_t p : state.phasePower_mW)
        power_mW += p;
    energy_mWms_ += power_mW * ms;
    // 1 Ws is 1000000 mW x ms: 3680000 mW for 250 ms adds 920 Ws.
    const std::uint64_t wattSeconds = energy_mWms_ / 1000000;
    energy_mWms_ %= 1000000;
    state.sessionEnergy_Ws += wattSeconds;
    total_Ws_ += wattSeconds;
    state.totalEnergy_Wh += total_Ws_ / 3600;
    total_Ws_ %= 3600;
    if (state.pilotState != 0) {
        time_ms_ += ms;
        state.sessionTime_s += time_ms_ / 1000;
        time_ms_ %= 1000;
    }
}

}  // namespace kexsim
