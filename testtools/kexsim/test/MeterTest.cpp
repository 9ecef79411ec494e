// The board's metering outside the scripted session: powers from the phase
// voltages and currents, energy and session time from the time that passes.

#include "Meter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace std::chrono_literals;
using kexsim::BoardState;
using kexsim::Meter;

namespace {

using Phases = std::array<std::uint32_t, 3>;

TEST(Meter, DerivesThePowersFromVoltagesAndCurrents)
{
    struct Case {
        const char* name;
        Phases voltage_dV;
        Phases current_dA;
        Phases phasePower_mW;
        std::uint32_t power_W;
    };
    const Case cases[] = {
        {"3 x 16 A at 230 V", {2300, 2300, 2300}, {160, 160, 160}, {3680000, 3680000, 3680000}, 11040},
        {"one phase", {2300, 2300, 2300}, {60, 0, 0}, {1380000, 0, 0}, 1380},
        {"uneven phases", {2301, 2290, 2310}, {101, 155, 0}, {2324010, 3549500, 0}, 5873},
        {"no current", {2300, 2300, 2300}, {0, 0, 0}, {0, 0, 0}, 0},
        // Beyond what a 32-bit milliwatt figure holds: the figure saturates.
        {"absurd current", {65535, 0, 0}, {65535, 0, 0}, {4294967295U, 0, 0}, 4294967},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardState state;
        state.pilotState = 2;
        Meter meter(state);
        state.voltage_dV = c.voltage_dV;
        state.current_dA = c.current_dA;
        meter.follow(state);
        EXPECT_EQ(state.phasePower_mW, c.phasePower_mW);
        EXPECT_EQ(state.power_W, c.power_W);
    }
}

TEST(Meter, IntegratesEnergyAndSessionTimeWithoutLosingFractions)
{
    struct Case {
        const char* name;
        std::int32_t pilotState;
        std::uint32_t current_dA;  // on every phase, at 230 V
        std::chrono::milliseconds step;
        int steps;
        std::uint64_t sessionEnergy_Ws;
        std::uint64_t totalEnergy_Wh;
        std::uint64_t sessionTime_s;
    };
    const Case cases[] = {
        // 3 x 230 V x 16 A = 11040 W
        {"one second", 2, 160, 1000ms, 1, 11040, 3, 1},
        {"a thousand milliseconds", 2, 160, 1ms, 1000, 11040, 3, 1},
        {"an hour in 250 ms steps", 2, 160, 250ms, 14400, 39744000, 11040, 3600},
        // 3 x 230 V x 6 A = 4140 W: 28.98 Ws per step
        {"odd fractions", 2, 60, 7ms, 1000, 28980, 8, 7},
        {"plugged in, nothing drawn", 1, 0, 500ms, 5, 0, 0, 2},
        {"nothing plugged in", 0, 0, 500ms, 5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardState state;
        state.pilotState = c.pilotState;
        state.current_dA = {c.current_dA, c.current_dA, c.current_dA};
        Meter meter(state);
        meter.follow(state);
        for (int i = 0; i < c.steps; ++i)
            meter.advance(state, c.step);
        EXPECT_EQ(state.sessionEnergy_Ws, c.sessionEnergy_Ws);
        EXPECT_EQ(state.totalEnergy_Wh, c.totalEnergy_Wh);
        EXPECT_EQ(state.sessionTime_s, c.sessionTime_s);
    }
}

TEST(Meter, OpensASessionAtPlugInAndBooksItAtUnplug)
{
    BoardState state;
    state.totalEnergy_Wh = 1000;
    state.sessionEnergy_Ws = 777;  // left from an earlier session
    state.plugCycles = 4;
    state.chargeCycles = 2;
    Meter meter(state);

    state.pilotState = 1;
    meter.follow(state);
    EXPECT_EQ(state.plugCycles, 4U);  // counted by the board, metering or not (SimulatorTest)
    EXPECT_EQ(state.sessionEnergy_Ws, 0U);
    EXPECT_EQ(state.chargeCycles, 2U);

    state.pilotState = 2;
    state.current_dA = {160, 160, 160};
    meter.follow(state);
    EXPECT_EQ(state.chargeCycles, 3U);
    for (int i = 0; i < 1200; ++i)
        meter.advance(state, 1s);  // 20 min at 11040 W: 3680 Wh
    state.current_dA = {0, 0, 0};
    state.pilotState = 1;
    meter.follow(state);
    state.current_dA = {160, 160, 160};  // draws again: the same session, no new charge cycle
    state.pilotState = 2;
    meter.follow(state);
    EXPECT_EQ(state.chargeCycles, 3U);
    state.current_dA = {0, 0, 0};
    state.pilotState = 0;
    meter.follow(state);

    EXPECT_EQ(state.power_W, 0U);
    EXPECT_EQ(state.sessionEnergy_Ws, 13248000U);
    EXPECT_EQ(state.lastChargeEnergy_Wh, 3680U);
    EXPECT_EQ(state.totalEnergy_Wh, 4680U);  // counted as it flowed, not again at unplug
    EXPECT_EQ(state.sessionTime_s, 1200U);
}

}  // namespace
