// The power board starts anew under a car that charges on a 10 A TxProfile
// (the TxDefaultProfile allows 12 A) while tessard, gatewarden, morvend and
// lumend run: it is silent for 0.3 s, back with its charger disabled, its
// limit at 32 A and its clock at 0; and again as tessard's clock set that
// puts it back reaches it, so that its clock reads what tessard has just set.
// The real daemons on a private bus, the board simulator in the test.
//
// No other car can take a car's place in the time the board is silent
// while tessard reads it: the session goes on. The transaction is the same
// (never ended), gatewarden's authorisation stays 1, lumend's TxProfile
// stays in force (the board never gets the TxDefaultProfile's 12 A), the
// board has its 10 A back (within three of its requests after it answers
// tessard's clock set again) and the charger is enabled again.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "MorvendProcess.hpp"
#include "ProfiledStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;

// The TxDefaultProfile (id 1) of 12 A, and a TxProfile (id 2) of 10 A.
constexpr const char* kTwelveAmperesByDefault =
    "([(uint32 1, uint32 1, uint32 2, uint32 0, (uint32 1, [(uint32 0, 12000, @a{sv} {})], @a{sv} {}), "
    "@a{sv} {})],)";
constexpr const char* kTenAmperesForTheTransaction =
    "([(uint32 2, uint32 1, uint32 3, uint32 0, (uint32 1, [(uint32 0, 10000, @a{sv} {})], @a{sv} {}), "
    "@a{sv} {})],)";

struct Case {
  const char* name;
  bool againOnTheClockSet;  // the board reboots again as tessard's clock set reaches it
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BoardReset : public ProfiledStack<::testing::TestWithParam<Case>> {};

TEST_P(BoardReset, UnderARunningStackLeavesTheSessionGoingOn) {
  const Case& c = GetParam();
  const auto add = [&](const char* profiles) {
    const auto added = lumend_->call(kLumendBoard1, lumend::test::LumendProcess::management, "AddChargingProfiles",
                                     testtools::parsedTuple(profiles));
    ASSERT_TRUE(added.ok) << added.errorMessage;
  };
  add(kTwelveAmperesByDefault);
  ASSERT_TRUE(testtools::eventually([&] { return boardLimit() == 120u; }, 10s)) << lumend_->output();
  const std::uint32_t started = charge(kDriverBefore);
  ASSERT_FALSE(HasFailure());
  add(kTenAmperesForTheTransaction);
  ASSERT_TRUE(testtools::eventually([&] { return boardLimit() == kTenAmperes_dA; }, 10s)) << lumend_->output();
  stack().board().modify([](kexsim::BoardState& board) { board.vehicleFollowsCharger = true; });
  ASSERT_TRUE(testtools::eventually([&] { return stack().board().state().current_dA[0] == kTenAmperes_dA; }, 10s));
  const std::string vehicle = stack().vehicleSession();
  SignalRecorder signals(stack().bus.connect(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
  const std::size_t reset = stack().boardMark();

  stack().board().setBootTime(300ms);
  if (c.againOnTheClockSet) {
    kexsim::FaultSettings onlyTheClock = stack().board().faultSettings();
    onlyTheClock.onlyCommand = "systime";
    stack().board().setFaultSettings(onlyTheClock);
    stack().board().setFault(kexsim::Fault::Reboot, kexsim::FaultMode::Once);
  }
  stack().board().reboot();
  ASSERT_EQ(boardLimit(), 320u);

  EXPECT_TRUE(testtools::eventually(
      [&] { return chargerEnabled() && stack().board().state().current_dA[0] == kTenAmperes_dA; }, 20s))
      << stack().tessard.output();
  if (c.againOnTheClockSet) {
    std::optional<kexsim::LoggedRequest> rebooted;
    std::optional<kexsim::LoggedRequest> answered;
    std::optional<kexsim::LoggedRequest> limit;
    for (const auto& r : stack().board().requests()) {
      if (r.index < reset) {
        continue;
      }
      if (!rebooted && r.outcome == kexsim::Outcome::Rebooted) {
        rebooted = r;
      } else if (rebooted && !answered && r.command == "systime" && r.outcome == kexsim::Outcome::Answered) {
        answered = r;
      } else if (answered && !limit && r.command == "curr_lim" && r.outcome == kexsim::Outcome::Answered) {
        limit = r;
      }
    }
    ASSERT_TRUE(rebooted && answered && limit) << stack().tessard.output();
    EXPECT_EQ(limit->argument, "100");
    std::string between;
    for (const auto& r : stack().board().requests()) {
      if (r.index >= answered->index && r.index <= limit->index) {
        between += " " + r.raw + "(" + kexsim::toString(r.outcome) + ")";
      }
    }
    // The status reading and the read-back after the silence, the "disable",
    // then the limit.
    EXPECT_LE(limit->index, answered->index + 4) << between << "\n" << stack().tessard.output();
  }
  ASSERT_TRUE(stack().tessard.polled(5));
  EXPECT_EQ(stack().vehicleSession(), vehicle);
  EXPECT_EQ(stack().authStatus(), 1u) << stack().gatewardenOutput();
  EXPECT_EQ(morvend("TransactionStatus"), 1u) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStartTime"), started);
  EXPECT_EQ(boardLimit(), kTenAmperes_dA);
  expectLimitsWithinTheProfileSince(reset);
  const auto all = signals.received();
  const auto transactions = changedValues<guint32>(all, kMorvendConnector, "TransactionStatus");
  EXPECT_EQ(std::count(transactions.begin(), transactions.end(), 0u), 0) << "the transaction ended";
  const auto authorisations = changedValues<guint32>(all, kBoard1Of1, "ChargingAuthStatus");
  EXPECT_EQ(std::count(authorisations.begin(), authorisations.end(), 0u), 0) << "the authorisation ended";
  EXPECT_GE(stack().tessard.countInOutput("with a vehicle read at the connector right before and after it"), 1u)
      << stack().tessard.output();
}

INSTANTIATE_TEST_SUITE_P(TessardRuns, BoardReset,
                         ::testing::Values(Case{"SilentFor300ms", false}, Case{"AndAgainAsItsClockIsSetBack", true}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace gatewarden::session
