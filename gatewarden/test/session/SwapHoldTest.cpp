// A car comes in place of another at a charger that is still on, and the
// real tessard takes the charge for another vehicle's: it holds back and
// has gatewarden withdraw only the authorisation of the earlier session's
// tag. A tap for the new car is that car's own, whenever it came: given
// while tessard was away, or after a disk fault left tessard's record
// behind. A gatewarden that hangs while the car waits is asked again once
// it answers. The real tessard on the board simulator, gatewarden and
// morvend on a private bus.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

struct Case {
  const char* name;
  Pacing pacing;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

template <typename Base>
class SwapFixture : public TessardTenthFixture<Base> {
 protected:
  void SetUp() override {
    TessardTenthFixture<Base>::SetUp();
    if (this->HasFatalFailure()) {
      return;
    }
    // A disabled charger stops drawing at once.
    this->stack().board().modify([](kexsim::BoardState& s) { s.disableIdlesCharger = true; });
  }

  // The car charges on `tag` and tessard's record holds its plug-in and
  // the digest of its tag.
  std::uint32_t chargeRecorded(const char* tag) {
    const std::uint32_t started = this->charge(tag);
    EXPECT_TRUE(testtools::eventually(
        [&] {
          const std::string record = this->stack().tessard.state.read("vehicleSession.json");
          return record.find("\"PlugCycles\":1,") != std::string::npos &&
                 record.find("\"SessionTagSha256\":") != std::string::npos;
        },
        10s))
        << this->stack().tessard.state.read("vehicleSession.json");
    return started;
  }

  // tessard ends; the car leaves and another plugs in at the charger that
  // is still on (it draws at once).
  void swapWhileTessardIsAway() {
    this->stack().tessard.end(Ending::Killed);
    this->stack().vehicle(0, 0);
    this->stack().vehicle(2, 2);
    ASSERT_EQ(this->stack().board().state().plugCycles, 2u);
  }

  // The new car charges on the new driver's tag, which gatewarden holds.
  void expectTheNewCarChargesOnItsOwnTag() {
    WallboxStack& stack = this->stack();
    EXPECT_TRUE(testtools::eventually([&] { return this->chargerEnabled(); }, 20s)) << stack.tessard.output();
    ASSERT_TRUE(stack.tessard.polled(5));
    EXPECT_TRUE(this->chargerEnabled()) << stack.tessard.output();
    EXPECT_EQ(stack.authStatus(), 1u) << stack.gatewardenOutput();
    EXPECT_EQ(stack.authorizedTag(), kDriverAfterInfo);
    EXPECT_TRUE(stack.tessard.logged(6,
                                     "Authorisation 1 of another tag than the session's before: it is the vehicle's "
                                     "own, the vehicle at the connector waits no more"))
        << stack.tessard.output();
    EXPECT_FALSE(stack.tessard.logged(6, "Asking gatewarden to withdraw its authorisation", 0ms))
        << stack.tessard.output();
  }
};

class SwapHold : public SwapFixture<::testing::TestWithParam<Case>> {};
class SwapHoldStack : public SwapFixture<::testing::Test> {};

}  // namespace

// The new driver taps while tessard is away: gatewarden accepts it (its
// authorisation goes on, with the new tag). tessard, back, found the swap
// and used to withdraw whatever gatewarden held, the new driver's tap
// among it. Only the earlier tag's authorisation is the session's before.
TEST_P(SwapHold, ATapGivenWhileTessardWasAwayChargesTheNewCar) {
  chargeRecorded(kDriverBefore);
  ASSERT_FALSE(HasFailure());
  swapWhileTessardIsAway();
  ASSERT_EQ(stack().authorise(kDriverAfter), "");
  ASSERT_EQ(stack().authorizedTag(), kDriverAfterInfo);

  stack().tessard.start(tessardOptions(GetParam().pacing));
  EXPECT_TRUE(stack().tessard.logged(5, "Charge at the connector not taken up", 20s)) << stack().tessard.output();
  expectTheNewCarChargesOnItsOwnTag();
}

INSTANTIATE_TEST_SUITE_P(Pacings, SwapHold,
                         ::testing::Values(Case{"Fast", Pacing::Fast}, Case{"AtTessardsOwnPace", Pacing::Own}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// The disk fails (the state directory goes away) during a session; the car
// leaves and another comes, its driver taps and it charges, and the record
// of the new plug-in and tag cannot be written. The disk works again and
// tessard restarts before the record is rewritten: judged against the
// stale record, the new car's own authorisation used to be withdrawn.
TEST_F(SwapHoldStack, ARestartSoonAfterADiskFaultKeepsTheNewCarsOwnCharge) {
  chargeRecorded(kDriverBefore);
  ASSERT_FALSE(HasFailure());
  const std::string states = stack().tessard.state.path();
  const std::string aside = states + ".aside";
  std::filesystem::rename(states, aside);

  stack().vehicle(0, 0);
  ASSERT_TRUE(stack().morvend.waitUntil([&] { return morvend("ChargingSessionStatus") == 0u; }, 20s))
      << stack().morvend.output();
  ASSERT_TRUE(testtools::eventually([&] { return stack().authStatus() == 0u; }, 20s)) << stack().gatewardenOutput();
  stack().vehicle(1, 0);
  ASSERT_TRUE(stack().morvend.waitUntil([&] { return morvend("ChargingSessionStatus") == 1u; }, 20s))
      << stack().morvend.output();
  ASSERT_EQ(stack().authorise(kDriverAfter), "");
  ASSERT_TRUE(testtools::eventually([&] { return chargerEnabled(); }, 20s)) << stack().tessard.output();
  stack().vehicle(2, 2);
  ASSERT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
  const std::uint32_t ownTransaction = morvend("TransactionStartTime");
  ASSERT_TRUE(stack().tessard.logged(4, "Cannot store the record of the charge in", 10s)) << stack().tessard.output();

  std::filesystem::rename(aside, states);
  stack().tessard.end(Ending::Killed);
  ASSERT_EQ(stack().tessard.state.read("vehicleSession.json").find("\"PlugCycles\":2"), std::string::npos)
      << "the record is stale";
  stack().tessard.start();
  EXPECT_TRUE(stack().tessard.logged(5, "Charge at the connector not taken up", 20s)) << stack().tessard.output();
  expectTheNewCarChargesOnItsOwnTag();
  // The car draws again once the charger is back on: its transaction goes on.
  stack().vehicle(2, 2);
  EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  EXPECT_EQ(morvend("TransactionStartTime"), ownTransaction);
}

// gatewarden hangs (SIGSTOP) while tessard, back after a swap, would have
// it withdraw the earlier session's authorisation, longer than any read of
// tessard's waits (GDBus's 25 s among them). The withdrawal used to be
// asked once per report of 1, and no report came: the earlier authorisation
// stayed, and the new car stayed off. Now it is asked again once
// gatewarden answers, and the new driver's tap then charges the car.
TEST_F(SwapHoldStack, AGatewardenThatHangsWhileTheNewCarWaitsIsAskedAgainOnceItAnswers) {
  const std::uint32_t started = chargeRecorded(kDriverBefore);
  ASSERT_FALSE(HasFailure());
  swapWhileTessardIsAway();
  Hung hung(stack().gatewarden);
  const std::size_t mark = stack().boardMark();
  stack().tessard.start();
  EXPECT_TRUE(stack().tessard.logged(5, "Charge at the connector not taken up", 20s)) << stack().tessard.output();
  EXPECT_TRUE(stack().boardReceived("disable", mark)) << stack().tessard.output();
  EXPECT_TRUE(stack().tessard.logged(4, "Reading gatewarden (", 10s)) << stack().tessard.output();
  // Longer than GDBus's default time-out of 25 s.
  EXPECT_FALSE(testtools::eventually([&] { return chargerEnabled(); }, 26s)) << stack().tessard.output();
  hung.resume();

  EXPECT_TRUE(testtools::eventually([&] { return stack().authStatus() == 0u; }, 20s)) << stack().tessard.output();
  EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("TransactionStatus") == 0u; }, 20s))
      << stack().morvend.output();
  ASSERT_TRUE(testtools::eventually([&] { return wallClock_s() > started; }, 5s));
  const std::size_t authorised = stack().boardMark();
  ASSERT_EQ(stack().authorise(kDriverAfter), "");
  EXPECT_TRUE(stack().boardReceived("enable", authorised, 20s)) << stack().tessard.output();
  stack().vehicle(2, 2);
  EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  EXPECT_GT(morvend("TransactionStartTime"), started);
}

}  // namespace gatewarden::session
