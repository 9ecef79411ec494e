/*
 * Plays a fixed charging script on a BoardState, one entry per step() call. Each call after the
 * first books the period that has just ended, then sets the states and the draw of the next one;
 * the last call also books the session energy into the counters.
 */
#include "ChargingSession.hpp"

#include "Meter.hpp"

#include <algorithm>
#include <array>

namespace kexsim {

namespace {

struct Step {
    const char* name;
    std::int32_t pilotState;
    std::int32_t chargerState;
    bool drawing;
};

const std::array<Step, 8> script{{
    {"plugged in", 1, 0, false},
    {"authorised", 1, 1, false},
    {"charging", 2, 2, true},
    {"charging", 2, 2, true},
    {"charging", 2, 2, true},
    {"suspended", 1, 1, false},
    {"suspended", 1, 1, false},
    {"unplugged", 0, 0, false},
}};

}  // namespace

ChargingSession::ChargingSession(std::chrono::milliseconds stepPeriod) : period_(stepPeriod) {}

bool ChargingSession::finished() const { return next_ >= script.size(); }

void ChargingSession::account(BoardState& state)
{
    const auto period = static_cast<std::uint64_t>(std::max<std::int64_t>(period_.count(), 0));
    elapsed_ms_ += period;
    std::uint64_t power_mW = 0;
    for (std::uint32_t p : state.phasePower_mW)
        power_mW += p;
    // Summed undivided so that short periods lose no fractions: 7360000 mW over 1000 ms adds 7360
    // Ws.
    energy_mWms_ += power_mW * period;
    state.sessionTime_s = elapsed_ms_ / 1000;
    state.sessionEnergy_Ws = energy_mWms_ / 1000000;
}

std::string ChargingSession::step(BoardState& state)
{
    if (finished())
        return {};
    const Step& step = script[next_];
    if (next_ == 0) {
        state.sessionEnergy_Ws = 0;
        state.sessionTime_s = 0;
        ++state.plugCycles;
    } else {
        // Must run before drawAtLimit(), since the ended period is charged at the powers it had.
        account(state);
    }
    state.pilotState = step.pilotState;
    state.chargerState = step.chargerState;
    // Three charging steps count as one charge cycle.
    if (step.drawing && !charged_) {
        charged_ = true;
        ++state.chargeCycles;
    }
    drawAtLimit(state, step.drawing);
    if (next_ + 1 == script.size()) {
        // Whole watt-hours, rounded down: 7199 Ws book 1 Wh.
        const std::uint64_t wattHours = state.sessionEnergy_Ws / 3600;
        state.lastChargeEnergy_Wh = wattHours;
        state.totalEnergy_Wh += wattHours;
    }
    ++next_;
    return step.name;
}

}  // namespace kexsim
