// Several daemons of the stack end together (an update or a restart of the
// stack: SIGTERM; a crash: SIGKILL) and start again within one boot, in no
// fixed order: the real tessard on the board simulator, gatewarden and
// morvend on a private bus. tessard owns its name only once its board
// set-up is done, so gatewarden is often back first; it decides a stored
// authorisation only on what tessard reports of the board, and owns its name
// only then. A charge that ran goes on on its own tag; one whose car left,
// or whose wait for its car lapsed, while gatewarden was away does not come
// back.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"
#include "Window.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

constexpr const char* kDriver = "CARD-0001";
constexpr const char* kDriverInfo = "('CARD-0001', uint32 0, @a{sv} {})";
// Short, so that a time-out armed after the restart would end the charge
// while the test looks.
constexpr guint32 kConnectionTimeOut_s = 1;
// For the car that comes late: long enough to end gatewarden within it, and
// longer (up to kLongestLateCarTimeOut) where the machine took longer.
constexpr auto kLateCarTimeOut = std::chrono::seconds(3);
constexpr auto kLongestLateCarTimeOut = std::chrono::seconds(24);
// gatewarden's line once it waits for tessard before it asks for its name.
constexpr const char* kWaitsForTessard = "the stored authorizations wait for it";

Glib::VariantBase u32(guint32 value) { return Glib::Variant<guint32>::create(value); }

enum class Together { TessardAndGatewarden, TessardGatewardenAndMorvend };
enum class Order { GatewardenFirst, MorvendFirst, AllAtOnce };

struct Case {
  Together together;
  Order order;
  Ending ending;
};

std::string nameOf(const Case& c) {
  std::string name = c.together == Together::TessardAndGatewarden ? "TessardGatewarden" : "TessardGatewardenMorvend";
  switch (c.order) {
    case Order::GatewardenFirst:
      name += "_GatewardenFirst";
      break;
    case Order::MorvendFirst:
      name += "_MorvendFirst";
      break;
    case Order::AllAtOnce:
      name += "_AllAtOnce";
      break;
  }
  return name + (c.ending == Ending::Killed ? "_SIGKILL" : "_SIGTERM");
}

template <typename Base>
class SessionStack : public StackFixture<Base> {
 protected:
  using StackFixture<Base>::stack;
  using StackFixture<Base>::chargerEnabled;
  using StackFixture<Base>::morvend;
  using StackFixture<Base>::morvendReaches;

  void SetUp() override {
    StackFixture<Base>::SetUp();
    if (this->HasFatalFailure()) {
      return;
    }
    // tessard's own wait for gatewarden's authorisation must hold
    // gatewarden's start (it reads tessard before it owns its name).
    stack().tessard.waitForGatewardenLongerThanAStart();
    ASSERT_EQ(stack().configureGatewarden({{"ConnectionTimeOut", u32(kConnectionTimeOut_s)}}), "");
  }

  // Plugged in, authorised and charging: a transaction runs. Its start time.
  std::uint32_t charge() { return StackFixture<Base>::charge(kDriver); }

  // gatewarden started again: it waits for tessard, without its name.
  void startGatewardenBeforeTessard() {
    stack().gatewarden.startAgain(false);
    ASSERT_TRUE(stack().gatewarden.waitForOutput(kWaitsForTessard, 10s)) << stack().gatewardenOutput();
    EXPECT_FALSE(stack().bus.nameOwner(kGatewardenName).has_value());
  }
};

class RestartedTogether : public SessionStack<::testing::TestWithParam<Case>> {};

// A car charges on its driver's tag; the daemons end and start again in the
// case's order: the charge goes on, never switched off, on the same tag and
// the same transaction, and no time-out ends it.
TEST_P(RestartedTogether, TheRunningChargeGoesOn) {
  const Case c = GetParam();
  const bool withMorvend = c.together == Together::TessardGatewardenAndMorvend;
  const std::uint32_t started = charge();
  ASSERT_FALSE(HasFailure());
  const std::size_t mark = stack().boardMark();

  stack().gatewarden.end(c.ending);
  if (withMorvend) {
    stack().morvend.end(c.ending);
  }
  stack().tessard.end(c.ending);
  switch (c.order) {
    case Order::GatewardenFirst:
      startGatewardenBeforeTessard();
      if (withMorvend) {
        stack().morvend.start();
      }
      stack().tessard.start();
      break;
    case Order::MorvendFirst:
      ASSERT_TRUE(withMorvend);
      stack().morvend.start();
      startGatewardenBeforeTessard();
      stack().tessard.start();
      break;
    case Order::AllAtOnce:
      stack().tessard.start(tessardtest::TessardProcess::fastOptions(), false);
      stack().gatewarden.startAgain(false);
      if (withMorvend) {
        stack().morvend.start();
      }
      ASSERT_TRUE(stack().bus.waitForOwner(tessardtest::busName, 20s)) << stack().tessard.output();
      break;
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(stack().awaitGatewarden()) << stack().gatewardenOutput();
  EXPECT_TRUE(stack().gatewarden.waitForOutput("PB 1: authorization of tag ****0001 resumed (its session had begun)"))
      << stack().gatewardenOutput();

  // Past the time-out: the charger was never switched off.
  EXPECT_FALSE(stack().boardReceived("disable", mark, std::chrono::seconds(kConnectionTimeOut_s) + 1s))
      << stack().tessard.output() << stack().gatewardenOutput();
  EXPECT_TRUE(chargerEnabled());
  EXPECT_EQ(stack().authStatus(), 1u);
  EXPECT_EQ(stack().authorizedTag(), kDriverInfo);
  EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("Status") == kStatusCharging; }, 10s))
      << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  EXPECT_EQ(morvend("TransactionStartTime"), started);
  EXPECT_EQ(stack().gatewarden.countInOutput("No vehicle connected to PB 1 in time"), 0u) << stack().gatewardenOutput();

  // The car leaves: the session ends everywhere.
  stack().vehicle(0, 0);
  EXPECT_TRUE(testtools::eventually([&] { return stack().authStatus() == 0u; }, 10s)) << stack().gatewardenOutput();
  EXPECT_TRUE(stack().boardReceived("disable", mark)) << stack().tessard.output();
  EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("TransactionStatus") == 0; }, 10s))
      << stack().morvend.output();
}

// The combinations that order the start differently (each costs seconds):
// gatewarden back before tessard, with morvend running on or restarted too;
// morvend first; all at once.
INSTANTIATE_TEST_SUITE_P(
    WithinOneBoot, RestartedTogether,
    ::testing::Values(Case{Together::TessardAndGatewarden, Order::GatewardenFirst, Ending::Terminated},
                      Case{Together::TessardAndGatewarden, Order::AllAtOnce, Ending::Killed},
                      Case{Together::TessardGatewardenAndMorvend, Order::GatewardenFirst, Ending::Killed},
                      Case{Together::TessardGatewardenAndMorvend, Order::MorvendFirst, Ending::Terminated},
                      Case{Together::TessardGatewardenAndMorvend, Order::AllAtOnce, Ending::Terminated}),
    [](const ::testing::TestParamInfo<Case>& param) { return nameOf(param.param); });

class WhileGatewardenIsAway : public SessionStack<::testing::Test> {};

// Car A leaves while gatewarden and morvend are away (tessard switches the
// charger off), car B plugs in, and tessard restarts too: gatewarden, back
// before tessard, does not take A's authorisation up for B, and B does not
// charge on A's tag.
TEST_F(WhileGatewardenIsAway, ACarSwapBeforeTessardRestartsLeavesTheNextCarWaiting) {
  charge();
  ASSERT_FALSE(HasFailure());
  stack().morvend.end(Ending::Killed);
  stack().gatewarden.end(Ending::Killed);
  ASSERT_TRUE(stack().tessard.logged(6, "gatewarden has left the bus", 10s)) << stack().tessard.output();
  const std::size_t mark = stack().boardMark();
  stack().vehicle(0, 0);
  ASSERT_TRUE(stack().boardReceived("disable", mark)) << stack().tessard.output();
  stack().vehicle(1, 0);
  ASSERT_TRUE(stack().tessard.polled(3));
  stack().tessard.end(Ending::Terminated);

  startGatewardenBeforeTessard();
  stack().morvend.start();
  stack().tessard.start();
  // gatewarden decides its stored authorisations before it owns its name:
  // A's is bound to A, and tessard reports the vehicle there now.
  ASSERT_TRUE(stack().awaitGatewarden()) << stack().gatewardenOutput();
  EXPECT_EQ(stack().authStatus(), 0u) << stack().gatewardenOutput();
  EXPECT_TRUE(morvendReaches(kStatusPreparing)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 0u);
  ASSERT_TRUE(stack().tessard.polled(3));
  EXPECT_FALSE(chargerEnabled());
  EXPECT_FALSE(stack().boardReceived("enable", mark, 0ms)) << stack().tessard.output();
}

// An authorisation waits for its car; gatewarden is killed, its
// ConnectionTimeOut passes, and car B plugs in: the plug-in the
// authorisation was for, so tessard switches the charger on for it on
// gatewarden's last word. What B draws while gatewarden is away is the
// outage's, but from gatewarden's return on B does not charge on that tag.
TEST_F(WhileGatewardenIsAway, AnAuthorisationWhoseWaitLapsedIsNotTakenUpForALateCar) {
  std::size_t mark = 0;
  std::chrono::steady_clock::time_point authorised;
  // Once answered: gatewarden took the time of the authorisation before.
  std::chrono::steady_clock::time_point answered;
  std::chrono::seconds timeOut{};
  // The time-out must hold the authorisation and gatewarden's end.
  const bool held = testtools::inGrowingWindows(kLateCarTimeOut, kLongestLateCarTimeOut, [&](std::chrono::seconds window) {
    EXPECT_EQ(stack().configureGatewarden({{"ConnectionTimeOut", u32(static_cast<guint32>(window.count()))}}), "");
    mark = stack().boardMark();
    authorised = std::chrono::steady_clock::now();
    EXPECT_EQ(stack().authorise(kDriver), "");
    answered = std::chrono::steady_clock::now();
    stack().gatewarden.end(Ending::Killed);
    if (std::chrono::steady_clock::now() < authorised + window) {
      timeOut = window;
      return true;
    }
    // Ended too late to tell: gatewarden, back, holds no authorisation, and
    // the charger is off again for the next attempt.
    stack().restartGatewarden();
    EXPECT_TRUE(testtools::eventually([&] { return stack().authStatus() == 0u; }, 10s)) << stack().gatewardenOutput();
    EXPECT_TRUE(testtools::eventually([&] { return !chargerEnabled(); }, 10s)) << stack().tessard.output();
    return false;
  });
  ASSERT_TRUE(held) << "even a ConnectionTimeOut of " << kLongestLateCarTimeOut.count()
                    << " s passed before gatewarden was ended";
  // The time-out passes while gatewarden is away (counted from the answer,
  // which may come long after the call on a loaded machine); then the car
  // comes, is counted, and charges.
  std::this_thread::sleep_until(answered + timeOut + 500ms);
  stack().vehicle(1, 0);
  ASSERT_TRUE(stack().boardReceived("enable", mark)) << stack().tessard.output();
  stack().vehicle(2, 2);
  ASSERT_TRUE(stack().tessard.polled(3));

  const std::size_t back = stack().boardMark();
  stack().restartGatewarden();
  EXPECT_TRUE(stack().gatewarden.waitForOutput("PB 1: authorization of tag ****0001 not resumed: its ConnectionTimeOut (" +
                                               std::to_string(timeOut.count()) +
                                               " s) passed while it waited for its vehicle"))
      << stack().gatewardenOutput();
  EXPECT_EQ(stack().authStatus(), 0u);
  EXPECT_TRUE(stack().boardReceived("disable", back)) << stack().tessard.output();
  EXPECT_TRUE(testtools::eventually([&] { return !chargerEnabled(); }, 10s));
  // The board, switched off, shows the car waiting: the transaction that ran
  // under the tag ends.
  stack().vehicle(1, 0);
  EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("TransactionStatus") == 0; }, 10s))
      << stack().morvend.output();
  EXPECT_EQ(stack().authStatus(), 0u);
}

}  // namespace
}  // namespace gatewarden::session
