// One daemon of a running charging session ends (its unit stopped, SIGTERM,
// or a crash or power cut, SIGKILL) and starts again while the others run on:
// the real tessard on the board simulator, gatewarden, morvend and lumend on
// a private bus. Afterwards every daemon holds what is true of the session
// now, the charger was never switched off and the charging profile's limit
// is still the board's, and the end of the session still ends everything.
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "ProfiledStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

enum class Daemon { Tessard, Gatewarden, Morvend, Lumend };

constexpr const char* kDriverTag = "CARD-0001";
constexpr const char* kDriverTagInfo = "('CARD-0001', uint32 0, @a{sv} {})";

std::string nameOf(Daemon daemon) {
  switch (daemon) {
    case Daemon::Tessard:
      return "tessard";
    case Daemon::Gatewarden:
      return "gatewarden";
    case Daemon::Morvend:
      return "morvend";
    case Daemon::Lumend:
      return "lumend";
  }
  return "?";
}

class StackRestart : public ProfiledStack<::testing::TestWithParam<std::tuple<Daemon, Ending>>> {
 protected:
  void restart(Daemon daemon, Ending how) {
    switch (daemon) {
      case Daemon::Tessard:
        stack_->tessard.end(how);
        stack_->tessard.waitForGatewardenLongerThanAStart();
        stack_->tessard.start();
        break;
      case Daemon::Gatewarden:
        stack_->gatewarden.end(how);
        stack_->restartGatewarden();
        break;
      case Daemon::Morvend:
        stack_->morvend.end(how);
        stack_->morvend.start();
        break;
      case Daemon::Lumend:
        lumend_->end(how);
        lumend_->start();
        break;
    }
  }
};

TEST_P(StackRestart, LeavesTheSessionAsItWasAndItsEndEndsEverything) {
  const auto [daemon, how] = GetParam();
  charge(kDriverTag);
  ASSERT_FALSE(HasFailure());
  const std::size_t mark = stack_->boardMark();
  restart(daemon, how);

  // Everyone holds the session again: authorised with its tag, Charging with
  // its session and transaction, the board enabled under the profile's limit.
  EXPECT_TRUE(testtools::eventually([&] { return stack_->authStatus() == 1u; }, 10s)) << stack_->gatewardenOutput();
  EXPECT_EQ(stack_->authorizedTag(), kDriverTagInfo);
  EXPECT_TRUE(stack_->morvend.waitUntil([&] { return morvend("Status") == kStatusCharging; }, 10s))
      << stack_->morvend.output();
  EXPECT_EQ(morvend("ChargingSessionStatus"), 1u);
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  ASSERT_TRUE(stack_->tessard.polled(3));
  EXPECT_TRUE(chargerEnabled());
  EXPECT_FALSE(stack_->boardReceived("disable", mark, 0ms)) << stack_->tessard.output();
  EXPECT_TRUE(testtools::eventually([&] { return boardLimit() == kTenAmperes_dA; }, 10s)) << lumend_->output();
  expectLimitsWithinTheProfileSince(mark);

  // The car leaves: the session ends at every daemon.
  stack_->vehicle(0, 0);
  EXPECT_TRUE(testtools::eventually([&] { return stack_->authStatus() == 0u; }, 10s)) << stack_->gatewardenOutput();
  EXPECT_TRUE(testtools::eventually([&] { return !chargerEnabled(); }, 10s)) << stack_->tessard.output();
  EXPECT_TRUE(stack_->morvend.waitUntil([&] { return morvend("Status") == kStatusAvailable; }, 10s))
      << stack_->morvend.output();
  EXPECT_EQ(morvend("ChargingSessionStatus"), 0u);
  EXPECT_EQ(morvend("TransactionStatus"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryDaemon, StackRestart,
    ::testing::Combine(::testing::Values(Daemon::Tessard, Daemon::Gatewarden, Daemon::Morvend, Daemon::Lumend),
                       ::testing::Values(Ending::Terminated, Ending::Killed)),
    [](const ::testing::TestParamInfo<std::tuple<Daemon, Ending>>& param) {
      return nameOf(std::get<0>(param.param)) + (std::get<1>(param.param) == Ending::Killed ? "_SIGKILL" : "_SIGTERM");
    });

}  // namespace
}  // namespace gatewarden::session
