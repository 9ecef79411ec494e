// lumend with the real tessard on the power-board simulator: a charging
// profile becomes the current limit the board receives ("curr_lim", tenths
// of an ampere), and the board's maximum comes back when it goes.

#include "LumendProcess.hpp"
#include "TessardProcess.hpp"
#include "VariantBuilders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

namespace lumend::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string container = LumendProcess::container;
const std::string board1 = container + "/1";

// tessard on the simulated board (its voltage set by `voltage_dV`), then
// lumend; both on one private bus.
class StationOnBoard : public ::testing::Test {
protected:
    void startWithVoltage(std::uint32_t voltage_dV)
    {
        tessard = std::make_unique<tessardtest::TessardProcess>(bus, [voltage_dV](kexsim::BoardState& state) {
            state.voltage_dV = {voltage_dV, voltage_dV, voltage_dV};
        });
        tessard->start();
        // The board's values (the voltage among them) have reached
        // tessard's properties before lumend reads them once at its start.
        ASSERT_TRUE(tessard->polled());
        lumend.start();
    }

    void TearDown() override
    {
        EXPECT_EQ(lumend.stop(), 0) << lumend.output();
        if (tessard)
            tessard->stop();
    }

    // The next "curr_lim" the board answers after request `after`; its
    // argument (tenths of an ampere), or nothing within `timeout`.
    std::optional<std::string> nextCurrentLimit(std::size_t after, std::chrono::milliseconds timeout = 5s)
    {
        const auto request = tessard->simulator().waitForRequest(
            [after](const kexsim::LoggedRequest& r) {
                return r.index > after && r.command == "curr_lim" && r.outcome == kexsim::Outcome::Answered;
            },
            timeout);
        return request ? std::optional<std::string>(request->argument) : std::nullopt;
    }

    // The index of the last request the board has seen so far.
    std::size_t lastRequest() const
    {
        const auto log = tessard->simulator().requests();
        return log.empty() ? 0 : log.back().index;
    }

    void add(const std::string& path, const std::string& element)
    {
        const auto result =
            lumend.call(path, LumendProcess::management, "AddChargingProfiles", addArgument(element));
        ASSERT_TRUE(result.ok) << result.errorMessage;
    }

    testtools::PrivateBus bus;
    testtools::TempDirectory lumendState{"lumend-station"};
    std::unique_ptr<tessardtest::TessardProcess> tessard;
    LumendProcess lumend{bus, lumendState};
};

TEST_F(StationOnBoard, TurnsATxDefaultProfileIntoTheBoardsCurrentLimitAndBack)
{
    startWithVoltage(2300);
    const std::string maximum = std::to_string(tessard->simulator().state().currentLimit_dA);
    const std::size_t mark = lastRequest();
    const auto sent = Clock::now();
    add(board1, profileElement(1, 1, TxDefault, Current_mA, 10000));
    const auto limit = nextCurrentLimit(mark);
    ASSERT_TRUE(limit) << lumend.output();
    EXPECT_EQ(*limit, "100");
    std::cout << "profile to curr_lim,100 at the board: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count() << " ms\n";

    const std::size_t removed = lastRequest();
    const auto result = lumend.call(board1, LumendProcess::management, "RemoveChargingProfiles",
                                    removeArgument("{'chargingProfileId': <uint32 1>}"));
    ASSERT_TRUE(result.ok) << result.errorMessage;
    const auto back = nextCurrentLimit(removed);
    ASSERT_TRUE(back) << lumend.output();
    EXPECT_EQ(*back, maximum) << "the board's maximum again";
}

TEST_F(StationOnBoard, CapsABoardWithTheStationsPowerProfileAtTheLineVoltage)
{
    // 230.1 V per phase: tessard publishes 230100 mV, lumend takes 230 V.
    startWithVoltage(2301);
    const std::size_t mark = lastRequest();
    add(board1, profileElement(1, 1, TxDefault, Current_mA, 32000));
    add(container, profileElement(2, 1, StationMax, Power_mW, 6900000));
    // 6900000 mW / (230 V x 3 phases) = 10000 mA; volts misread from
    // millivolts would give 0.
    const auto deadline = Clock::now() + 5s;
    std::size_t after = mark;
    std::optional<std::string> limit;
    while (Clock::now() < deadline && limit != std::optional<std::string>("100")) {
        const auto next = tessard->simulator().waitForRequest(
            [after](const kexsim::LoggedRequest& r) {
                return r.index > after && r.command == "curr_lim" && r.outcome == kexsim::Outcome::Answered;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!next)
            break;
        after = next->index;
        limit = next->argument;
    }
    EXPECT_EQ(limit, std::optional<std::string>("100")) << lumend.output();
    EXPECT_EQ(tessard->simulator().state().currentLimit_dA, 100u);
}

}  // namespace
}  // namespace lumend::test
