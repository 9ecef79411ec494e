// What belongs to a running session lives for one boot of the device and for
// the car it was given to: the real tessard on the board simulator,
// gatewarden, morvend and lumend on a private bus.
//
// A power cut: every daemon killed at once, the board started anew (charger
// disabled), a new boot id, the daemons started as at boot, with the same
// car, another car or no car at the connector. A car swap: the car leaves
// and another comes while gatewarden (alone, or with morvend) is away.
// Afterwards nobody charges on the previous driver's tag, the old
// transaction is over, the next car needs an authorisation of its own and
// gets a new transaction, and the charging profile (meant to outlive a
// power cut) still limits the board.
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "ProfiledStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

constexpr const char* kFirstDriver = "CARD-0001";
constexpr const char* kSecondDriver = "CARD-0002";
constexpr const char* kSecondDriverInfo = "('CARD-0002', uint32 0, @a{sv} {})";

// One driver charges under the profile; what the next one does.
template <typename Param>
class SessionAcross : public ProfiledStack<::testing::TestWithParam<Param>> {
 protected:
  using ProfiledStack<::testing::TestWithParam<Param>>::stack;
  using ProfiledStack<::testing::TestWithParam<Param>>::morvend;

  // The next driver authorises and charges: a new transaction, under the
  // profile's limit.
  void nextDriverCharges(std::uint32_t oldStart) {
    const std::size_t mark = stack().boardMark();
    ASSERT_EQ(stack().authorise(kSecondDriver), "");
    EXPECT_TRUE(stack().boardReceived("enable", mark)) << stack().tessard.output();
    EXPECT_EQ(stack().authorizedTag(), kSecondDriverInfo);
    stack().vehicle(2, 2);
    EXPECT_TRUE(this->morvendReaches(kStatusCharging)) << stack().morvend.output();
    EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("TransactionStatus") == 1; }, 10s));
    EXPECT_GE(morvend("TransactionStartTime"), oldStart);
    EXPECT_TRUE(testtools::eventually([&] { return this->boardLimit() == kTenAmperes_dA; }, 10s))
        << this->lumend_->output();
  }
};

// --- A power cut ---------------------------------------------------------------

enum class Car { Same, Another, None };
enum class Order { GatewardenFirst, MorvendFirst };

std::string nameOf(Car car) {
  switch (car) {
    case Car::Same:
      return "SameCar";
    case Car::Another:
      return "AnotherCar";
    case Car::None:
      return "NoCar";
  }
  return "?";
}

class PowerCut : public SessionAcross<std::tuple<Car, Order>> {
 protected:
  // Every daemon dies at once and the board starts anew; when the power
  // is back the kernel has a new boot id.
  void cutThePower() {
    lumend_->end(Ending::Killed);
    stack().morvend.end(Ending::Killed);
    stack().gatewarden.end(Ending::Killed);
    stack().tessard.end(Ending::Killed);
    stack().board().reboot();
    stack().newBoot();
  }

  // As at boot: tessard owns its name once the board answers; gatewarden
  // and morvend start in either order; lumend with them.
  void startAsAtBoot(Order order) {
    stack().tessard.start();
    if (order == Order::GatewardenFirst) {
      stack().gatewarden.startAgain();
      stack().morvend.start();
    } else {
      stack().morvend.start();
      stack().gatewarden.startAgain();
    }
    lumend_->start();
  }
};

TEST_P(PowerCut, NothingOfTheOldSessionGoesOnAndTheNextCarNeedsItsOwnAuthorisation) {
  const auto [car, order] = GetParam();
  const std::uint32_t oldStart = charge(kFirstDriver);
  ASSERT_FALSE(HasFailure());

  cutThePower();
  const std::size_t mark = stack().boardMark();
  switch (car) {
    case Car::Same:
      stack().vehicle(1, 0);  // the car waits at a charger that is off
      break;
    case Car::Another:
      stack().vehicle(0, 0);
      stack().vehicle(1, 0);
      break;
    case Car::None:
      stack().vehicle(0, 0);
      break;
  }
  startAsAtBoot(order);

  // gatewarden resumes nothing of the earlier boot.
  EXPECT_TRUE(stack().gatewarden.waitForOutput(
      "PB 1: authorization of tag ****0001 not resumed: the device has restarted since", 10s))
      << stack().gatewardenOutput();
  EXPECT_EQ(stack().authStatus(), 0u);
  // morvend ended the old transaction at once and took the connector from
  // its peers.
  EXPECT_TRUE(stack().morvend.waitForOutput("the device restarted since the transaction running since " +
                                                std::to_string(oldStart) + " was stored: it has ended",
                                            10s))
      << stack().morvend.output();
  EXPECT_TRUE(morvendReaches(car == Car::None ? kStatusAvailable : kStatusPreparing)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 0u);
  EXPECT_GE(morvend("TransactionStopTime"), oldStart);
  EXPECT_EQ(morvend("ChargingSessionStatus"), car == Car::None ? 0u : 1u);
  // The board was never switched on.
  ASSERT_TRUE(stack().tessard.polled(3));
  EXPECT_FALSE(chargerEnabled());
  EXPECT_FALSE(stack().boardReceived("enable", mark, 0ms)) << stack().tessard.output();

  if (car != Car::None) {
    nextDriverCharges(oldStart);
  }
  expectLimitsWithinTheProfileSince(mark);
}

INSTANTIATE_TEST_SUITE_P(
    AtBoot, PowerCut,
    ::testing::Combine(::testing::Values(Car::Same, Car::Another, Car::None),
                       ::testing::Values(Order::GatewardenFirst, Order::MorvendFirst)),
    [](const ::testing::TestParamInfo<std::tuple<Car, Order>>& param) {
      return nameOf(std::get<0>(param.param)) +
             (std::get<1>(param.param) == Order::GatewardenFirst ? "_GatewardenFirst" : "_MorvendFirst");
    });

// --- A car swap while gatewarden is away ---------------------------------------

enum class Away { Gatewarden, GatewardenAndMorvend };

class CarSwap : public SessionAcross<std::tuple<Away, Ending>> {};

TEST_P(CarSwap, TheNextCarWaitsForItsOwnAuthorisation) {
  const auto [away, ending] = GetParam();
  const std::uint32_t oldStart = charge(kFirstDriver);
  ASSERT_FALSE(HasFailure());

  if (away == Away::GatewardenAndMorvend) {
    stack().morvend.end(ending);
  }
  stack().gatewarden.end(ending);
  ASSERT_TRUE(stack().tessard.logged(6, "gatewarden has left the bus", 10s)) << stack().tessard.output();

  // The first car leaves: the connector awaits another vehicle, and
  // tessard switches the charger off, as the authorisation (the departed
  // gatewarden's last word) is bound to the car that left.
  const std::string charged = stack().vehicleSession();
  const std::size_t mark = stack().boardMark();
  stack().vehicle(0, 0);
  EXPECT_TRUE(stack().boardReceived("disable", mark)) << stack().tessard.output();
  EXPECT_NE(stack().vehicleSession(), charged);
  // The next car comes while gatewarden is still away: it does not charge.
  stack().vehicle(1, 0);
  ASSERT_TRUE(stack().tessard.polled(3));
  EXPECT_FALSE(chargerEnabled());

  if (away == Away::GatewardenAndMorvend) {
    stack().morvend.start();
  }
  // gatewarden decides its stored authorisation, bound to the first car,
  // before it owns its name: not resumed for the car there now.
  stack().restartGatewarden();
  EXPECT_EQ(stack().authStatus(), 0u) << stack().gatewardenOutput();
  EXPECT_TRUE(morvendReaches(kStatusPreparing)) << stack().morvend.output();
  EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("TransactionStatus") == 0; }, 10s))
      << stack().morvend.output();
  ASSERT_TRUE(stack().tessard.polled(3));
  EXPECT_FALSE(chargerEnabled());
  EXPECT_FALSE(stack().boardReceived("enable", mark, 0ms)) << stack().tessard.output();

  nextDriverCharges(oldStart);
  expectLimitsWithinTheProfileSince(mark);
}

INSTANTIATE_TEST_SUITE_P(
    WhileAway, CarSwap,
    ::testing::Combine(::testing::Values(Away::Gatewarden, Away::GatewardenAndMorvend),
                       ::testing::Values(Ending::Terminated, Ending::Killed)),
    [](const ::testing::TestParamInfo<std::tuple<Away, Ending>>& param) {
      return std::string(std::get<0>(param.param) == Away::Gatewarden ? "Gatewarden" : "GatewardenAndMorvend") +
             (std::get<1>(param.param) == Ending::Killed ? "_SIGKILL" : "_SIGTERM");
    });

}  // namespace
}  // namespace gatewarden::session
