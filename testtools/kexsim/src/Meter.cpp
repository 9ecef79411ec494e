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
        energy_mWms_ = 0;
        time_ms_ = 0;
        charged_ = false;
    } else if (pilotState_ != 0 && state.pilotState == 0) {
        state.lastChargeEnergy_Wh = state.sessionEnergy_Ws / 3600;
    }
    pilotState_ = state.pilotState;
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
