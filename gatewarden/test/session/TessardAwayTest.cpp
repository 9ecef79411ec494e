// tessard is away while the board keeps its charger on: the device starts
// anew under a charging car and gatewarden is not there; or a car waits for
// its authorisation while tessard restarts; or a car that came just before
// tessard ended keeps its charge. A car swapped in between two readings
// while tessard runs waits for an authorisation of its own (the swaps while
// tessard is away are SwapOrderTest's table). The real tessard on the board
// simulator, gatewarden and morvend on a private bus.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

template <typename Base>
class TessardAwayFixture : public TessardTenthFixture<Base> {
 protected:
  // The car at the connector does not draw on the tag of the session
  // before: that session's authorisation and transaction end, also while a
  // late board still reports the charger on. Then an authorisation of its
  // own charges it in a transaction of its own.
  void expectTheCarWaitsForItsOwnAuthorisation(std::size_t mark, std::uint32_t startedBefore, bool boardLate) {
    EXPECT_TRUE(this->stack().boardReceived("disable", mark)) << this->stack().tessard.output();
    EXPECT_TRUE(testtools::eventually([&] { return this->stack().authStatus() == 0u; }, 20s)) << this->stack().gatewardenOutput();
    if (boardLate) {
      ASSERT_TRUE(this->stack().tessard.polled(2));
      this->stack().vehicle(2, 0);
    }
    EXPECT_TRUE(this->stack().morvend.waitUntil([&] { return this->morvend("TransactionStatus") == 0u; }, 20s))
        << this->stack().morvend.output();
    ASSERT_TRUE(this->stack().tessard.polled(3));
    EXPECT_FALSE(this->chargerEnabled());
    EXPECT_FALSE(this->stack().boardReceived("enable", mark, 0ms)) << this->stack().tessard.output();
    EXPECT_TRUE(this->stack().morvend.waitUntil([&] { return this->morvend("Status") != kStatusCharging; }, 20s))
        << this->stack().morvend.output();

    // A new transaction starts in a later second than the one before.
    ASSERT_TRUE(testtools::eventually([&] { return wallClock_s() > startedBefore; }, 5s));
    const std::size_t authorised = this->stack().boardMark();
    ASSERT_EQ(this->stack().authorise(kDriverAfter), "");
    EXPECT_TRUE(this->stack().boardReceived("enable", authorised, 20s)) << this->stack().tessard.output();
    this->stack().vehicle(2, 2);
    EXPECT_TRUE(this->morvendReaches(kStatusCharging)) << this->stack().morvend.output();
    EXPECT_EQ(this->morvend("TransactionStatus"), 1u);
    EXPECT_GT(this->morvend("TransactionStartTime"), startedBefore);
    EXPECT_EQ(this->stack().authorizedTag(), kDriverAfterInfo);
  }
};

using TessardAwayStack = TessardAwayFixture<::testing::Test>;

// A car waits in Preparing while tessard restarts, and its driver taps in
// the gap: the car is the one tessard saw, so the authorisation stays (a
// vehicle at a charger that is off is no swapped car) and the car charges
// on it.
TEST_F(TessardAwayStack, AnAuthorisationGivenWhileTessardRestartsChargesTheCarThatWaits) {
  stack().vehicle(1, 0);
  ASSERT_TRUE(stack().morvend.waitUntil([&] { return morvend("Status") == kStatusPreparing; }, 10s))
      << stack().morvend.output();
  ASSERT_TRUE(recorded(stack(), 1)) << stack().tessard.runtime.read("vehicleSession.json");
  stack().tessard.end(Ending::Killed);
  const std::size_t mark = stack().boardMark();
  ASSERT_EQ(stack().authorise(kDriverAfter), "");

  stack().tessard.start();
  EXPECT_TRUE(stack().boardReceived("enable", mark, 20s)) << stack().tessard.output();
  stack().vehicle(2, 2);
  EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  EXPECT_EQ(stack().authStatus(), 1u) << stack().gatewardenOutput();
  EXPECT_EQ(stack().authorizedTag(), kDriverAfterInfo);
  EXPECT_FALSE(stack().tessard.logged(5, "Charge at the connector not taken up", 0ms)) << stack().tessard.output();
}

// How tessard ends and at which pace it reads the board.
struct Run {
  const char* name;
  Ending ending;
  Pacing pacing;
};

void PrintTo(const Run& r, std::ostream* out) { *out << r.name; }

class TessardRun : public TessardAwayFixture<::testing::TestWithParam<Run>> {
 protected:
  void SetUp() override {
    TessardAwayFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (GetParam().pacing == Pacing::Own) {
      stack().tessard.end(Ending::Terminated);
      stack().tessard.start(tessardOptions(Pacing::Own));
    }
  }

  // The next request `command` the board answers from `mark` on; its index.
  std::size_t nextRequest(const std::string& command, std::size_t mark) {
    const auto request = stack().board().waitForRequest(
        [&](const kexsim::LoggedRequest& r) {
          return r.index >= mark && r.command == command && r.outcome == kexsim::Outcome::Answered;
        },
        20s);
    EXPECT_TRUE(request) << command << "\n" << stack().tessard.output();
    return request ? request->index + 1 : mark;
  }
};

// A car authorised before it came plugs in, and tessard ends after its
// first reading of the car, before it has read the board's count again:
// the count is one more than the record's. The record holds that the
// connector was read empty at its count, and one plug-in since then is the
// car there: it charges on its driver's authorisation, in its transaction,
// once the set-up has counted it.
TEST_P(TessardRun, ARestartBeforeTheCountIsReadAgainKeepsTheChargeOfTheCarThatCame) {
  // tessard has read the count, then the connector empty.
  ASSERT_TRUE(recorded(stack(), 0)) << stack().tessard.runtime.read("vehicleSession.json");
  ASSERT_TRUE(stack().tessard.polled(2));
  // The tap at the empty connector is bound to the plug-in it awaits; the
  // charger waits for the count that confirms that plug-in.
  const std::string awaited = stack().vehicleSession();
  ASSERT_EQ(stack().authorise(kDriverBefore), "");
  ASSERT_EQ(stack().authorizedSession(), awaited);
  ASSERT_TRUE(stack().tessard.polled(3));
  EXPECT_FALSE(chargerEnabled()) << stack().tessard.output();

  // Right after a count poll, so that the next one is a whole period away.
  const std::size_t counted = nextRequest("statistics", stack().boardMark());
  stack().vehicle(1, 0);
  nextRequest("status_ext", counted);
  stack().tessard.end(GetParam().ending);
  ASSERT_EQ(stack().board().state().plugCycles, 1u);
  const std::size_t mark = stack().boardMark();

  stack().tessard.start(tessardOptions(GetParam().pacing));
  // The car that came is the plug-in the tap was bound to.
  ASSERT_TRUE(stack().tessard.logged(6, "Authorisation 1 known: the charger follows it from now on", 20s))
      << stack().tessard.output();
  EXPECT_EQ(stack().vehicleSession(), awaited);
  stack().vehicle(2, 2);
  EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  ASSERT_TRUE(stack().tessard.polled(3));
  EXPECT_TRUE(chargerEnabled());
  EXPECT_FALSE(stack().boardReceived("disable", mark, 0ms)) << stack().tessard.output();
  EXPECT_EQ(stack().authStatus(), 1u) << stack().gatewardenOutput();
  EXPECT_EQ(stack().authorizedTag(), "('CARD-0001', uint32 0, @a{sv} {})");
  EXPECT_FALSE(stack().tessard.logged(5, "Charge at the connector not taken up", 0ms)) << stack().tessard.output();
}

// The car charging leaves and another takes its place between two readings
// of the board while tessard runs (no reading showed the connector empty):
// only the count tells. The new car does not draw on the tag of the one
// before: the charger goes off, that session's authorisation and
// transaction end, and its own authorisation charges it.
TEST_P(TessardRun, ACarSwappedBetweenTwoReadingsWaitsForAnAuthorisationOfItsOwn) {
  const std::uint32_t started = charge(kDriverBefore);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(recorded(stack(), 1)) << stack().tessard.runtime.read("vehicleSession.json");
  ASSERT_TRUE(stack().tessard.polled(2));
  const std::size_t mark = stack().boardMark();

  // One change of the board: the pilot never reads 0.
  stack().board().modify([](kexsim::BoardState& s) { ++s.plugCycles; });
  EXPECT_TRUE(stack().tessard.logged(5,
                                     "Charge at the connector ended: the PowerBoard's plug-cycle count is 2, not 1 "
                                     "as before, and no reading showed the connector without a vehicle: another "
                                     "vehicle took the place of the one before. The charger is to be switched off; the "
                                     "vehicle waits for an authorisation of its own",
                                     20s))
      << stack().tessard.output();
  expectTheCarWaitsForItsOwnAuthorisation(mark, started, true);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, TessardRun,
    ::testing::Values(Run{"Killed", Ending::Killed, Pacing::Fast}, Run{"Stopped", Ending::Terminated, Pacing::Fast},
                      Run{"Killed_AtItsOwnPace", Ending::Killed, Pacing::Own},
                      Run{"Stopped_AtItsOwnPace", Ending::Terminated, Pacing::Own}),
    [](const ::testing::TestParamInfo<Run>& param) { return std::string(param.param.name); });

class RebootWithoutGatewarden : public StackFixture<::testing::Test> {};

// The controller reboots (a new boot id) while the board keeps its power and
// its charger on, and gatewarden does not come: tessard does not keep the
// earlier boot's charge going, and morvend shows a vehicle without a
// transaction. gatewarden, once there, authorises anew.
TEST_F(RebootWithoutGatewarden, TheChargerGoesOffAndNoEnergyFlowsWithoutATransaction) {
  stack().board().modify([](kexsim::BoardState& s) { s.disableIdlesCharger = true; });
  const std::uint32_t started = charge(kDriverBefore);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(recorded(stack(), 1)) << stack().tessard.runtime.read("vehicleSession.json");
  ASSERT_EQ(stack().stop(), (std::vector<int>{0, 0, 0})) << "morvend, gatewarden, tessard";
  ASSERT_TRUE(chargerEnabled());
  stack().newBoot();
  // tessard's own wait for gatewarden's authorisation as on a device (60 s),
  // longer than this test waits for the charger to go off.
  stack().tessard.options().environment["TESSARD_TIME_SCALE"] = "1";
  const std::size_t mark = stack().boardMark();

  stack().tessard.start();
  stack().morvend.start();
  EXPECT_TRUE(stack().tessard.logged(5,
                                     "Charge at the connector not taken up: the device has started anew (another "
                                     "boot). The charger is to be switched off; the vehicle waits for an authorisation of "
                                     "its own"))
      << stack().tessard.output();
  EXPECT_TRUE(stack().boardReceived("disable", mark)) << stack().tessard.output();
  EXPECT_FALSE(chargerEnabled());
  // morvend has published a status of its own: not Charging, no transaction.
  EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("Status") != 0u; }, 10s)) << stack().morvend.output();
  ASSERT_TRUE(stack().tessard.polled(3));
  EXPECT_EQ(morvend("TransactionStatus"), 0u);
  EXPECT_NE(morvend("Status"), kStatusCharging) << stack().morvend.output();
  EXPECT_FALSE(stack().boardReceived("enable", mark, 0ms)) << stack().tessard.output();

  stack().restartGatewarden();
  ASSERT_TRUE(testtools::eventually([&] { return wallClock_s() > started; }, 5s));
  const std::size_t authorised = stack().boardMark();
  ASSERT_EQ(stack().authorise(kDriverAfter), "");
  EXPECT_TRUE(stack().boardReceived("enable", authorised)) << stack().tessard.output();
  stack().vehicle(2, 2);
  EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  EXPECT_GT(morvend("TransactionStartTime"), started);
}

}  // namespace
}  // namespace gatewarden::session
