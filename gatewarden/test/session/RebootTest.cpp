// The controller restarts under a car that charges, and what the daemons
// stored of the session cannot be taken up: Linux reboots (a new boot id)
// while the power board keeps its power and its charger on, or gatewarden
// and morvend restart within the boot but the boot id cannot be read, or
// morvend's sessions.json is damaged. The real tessard on the board
// simulator, gatewarden and morvend on a private bus.
//
// Nobody authorised the energy that flows now: the old transaction is
// over, no transaction is started (nor reported) before an authorisation of
// this boot is known, whichever daemon comes first; the car waits for an
// authorisation of its own and then charges with a new transaction.
// gatewarden is killed as soon as morvend reports the charge: whether it
// has kept the transaction with the authorisation by then or not, the
// outcome is the same.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "ProfiledStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

enum class Restart {
  // Every daemon stopped and started again with a new boot id; the board
  // is not restarted.
  Reboot,
  // gatewarden and morvend killed and started again within the boot, but
  // the boot id cannot be read.
  UnreadableBootId,
  // gatewarden and morvend killed and started again within the boot;
  // morvend's sessions.json is damaged meanwhile.
  DamagedSessions,
};
enum class First { Gatewarden, Morvend };
enum class Kill {
  // Right after morvend reports the charge: gatewarden has heard of its
  // transaction by then, or not yet.
  AtOnce,
  // gatewarden hangs from before the car draws current until it is killed:
  // it has certainly not heard of the transaction.
  BeforeItHearsOfTheTransaction,
};

struct Case {
  const char* name;
  Restart restart;
  First first;
  Kill kill;
};

// gatewarden's line while its stored authorisation waits for morvend.
constexpr const char* kWaitsForMorvend = "its stored authorization waits for morvend";

class ControllerRestart : public StackFixture<::testing::TestWithParam<Case>> {
 protected:
  void TearDown() override {
    hung_.reset();  // a test that failed before the kill: gatewarden stops as usual
    StackFixture::TearDown();
  }

  // Plugged in, authorised with `tag` and charging, gatewarden hung before
  // the car draws as `kill` says; the transaction's start.
  std::uint32_t charge(const char* tag, Kill kill) {
    stack_->vehicle(1, 0);
    EXPECT_TRUE(stack_->morvend.waitUntil([&] { return morvend("ChargingSessionStatus") == 1; }, 10s))
        << stack_->morvend.output();
    const std::size_t mark = stack_->boardMark();
    EXPECT_EQ(stack_->authorise(tag), "");
    EXPECT_TRUE(stack_->boardReceived("enable", mark)) << stack_->tessard.output();
    if (kill == Kill::BeforeItHearsOfTheTransaction) {
      hung_ = std::make_unique<Hung>(stack_->gatewarden);
    }
    stack_->vehicle(2, 2);
    EXPECT_TRUE(stack_->morvend.waitUntil([&] { return morvend("Status") == kStatusCharging; }, 20s))
        << stack_->morvend.output();
    EXPECT_EQ(morvend("TransactionStatus"), 1u);
    return morvend("TransactionStartTime");
  }

  // Ends the daemons as `c` says (stoppedAt_s_ is the time they were gone)
  // and starts them again.
  void restart(const Case& c) {
    if (c.restart == Restart::Reboot) {
      EXPECT_EQ(stack_->stop(), (std::vector<int>{0, 0, 0})) << "morvend, gatewarden, tessard";
      stack_->newBoot();
    } else {
      stack_->morvend.end(Ending::Killed);
      stack_->gatewarden.end(Ending::Killed);
      hung_.reset();
      if (c.restart == Restart::UnreadableBootId) {
        stack_->boot.write("boot_id", "");
      } else {
        stack_->morvend.state.write("sessions.json", "{\"BootId\": \"test-boot-");
      }
    }
    stoppedAt_s_ = wallClock_s();
    // A transaction ended at the restart's time would end later than the
    // device was known to run it; the next one starts later.
    ASSERT_TRUE(testtools::eventually([&] { return wallClock_s() > stoppedAt_s_; }, 5s));
    if (c.restart == Restart::Reboot) {
      // tessard owns its name only once the board is set up: the others
      // are usually first.
      stack_->tessard.start(tessardtest::TessardProcess::fastOptions(), false);
    }
    if (c.first == First::Morvend) {
      stack_->morvend.start();
      stack_->restartGatewarden();
    } else if (c.restart == Restart::DamagedSessions) {
      // Its stored authorisation of a car that draws current is decided on
      // morvend's session: the name waits for morvend.
      stack_->gatewarden.startAgain(false);
      ASSERT_TRUE(stack_->gatewarden.waitForOutput(kWaitsForMorvend, 10s)) << stack_->gatewardenOutput();
      EXPECT_FALSE(stack_->bus.nameOwner(kGatewardenName).has_value());
      stack_->morvend.start();
      ASSERT_TRUE(stack_->awaitGatewarden()) << stack_->gatewardenOutput();
    } else {
      stack_->restartGatewarden();
      stack_->morvend.start();
    }
  }

  // The values of `property` that morvend has reported for the connector
  // since the recording began; with `sender`, only those that connection
  // sent.
  std::vector<std::uint32_t> reported(const char* property, const std::string& sender = {}) {
    std::vector<std::uint32_t> statuses;
    for (const auto& received : recorder_->received()) {
      Glib::Variant<Glib::ustring> interface;
      received.parameters.get_child(interface, 0);
      if (received.path != kMorvendConnector || interface.get() != kCharging ||
          (!sender.empty() && received.sender != sender)) {
        continue;
      }
      Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> values;
      received.parameters.get_child(values, 1);
      const auto changed = values.get();
      const auto status = changed.find(property);
      if (status != changed.end()) {
        statuses.push_back(Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(status->second).get());
      }
    }
    return statuses;
  }

  std::int64_t stoppedAt_s_ = 0;
  std::unique_ptr<SignalRecorder> recorder_;
  std::unique_ptr<Hung> hung_;  // gatewarden, until it is killed
};

TEST_P(ControllerRestart, StartsNoTransactionThatNobodyAuthorised) {
  const Case& c = GetParam();
  const std::uint32_t oldStart = charge(kDriverBefore, c.kill);
  ASSERT_FALSE(HasFailure());
  recorder_ = std::make_unique<SignalRecorder>(stack_->bus.connect(), "org.freedesktop.DBus.Properties",
                                               "PropertiesChanged");
  const std::size_t mark = stack_->boardMark();
  restart(c);
  ASSERT_FALSE(HasFatalFailure());

  // Nothing of the old session is taken up: gatewarden authorises nobody,
  // and tessard switches the charger off; the car waits at it.
  EXPECT_TRUE(testtools::eventually([&] { return stack_->authStatus() == 0u; }, 10s)) << stack_->gatewardenOutput();
  if (c.kill == Kill::BeforeItHearsOfTheTransaction) {
    // Its record holds no transaction: the car that draws current tells
    // that one began under it.
    EXPECT_TRUE(stack_->gatewarden.waitForOutput(
        "PB 1: authorization of tag ****0001 not resumed: its vehicle draws current in no transaction", 1s))
        << stack_->gatewardenOutput();
  }
  EXPECT_TRUE(stack_->boardReceived("disable", mark)) << stack_->tessard.output();
  stack_->vehicle(1, 0);
  EXPECT_TRUE(morvendReaches(kStatusPreparing))
      << stack_->morvend.output();
  EXPECT_EQ(morvend("ChargingSessionStatus"), 1u);
  EXPECT_EQ(morvend("TransactionStatus"), 0u);
  if (c.restart != Restart::DamagedSessions) {
    EXPECT_TRUE(stack_->morvend.waitForOutput(
        "the device restarted since the transaction running since " + std::to_string(oldStart), 1s))
        << stack_->morvend.output();
    // It ended when the device was last known to run it, not at the restart.
    EXPECT_GE(morvend("TransactionStopTime"), oldStart);
    EXPECT_LE(morvend("TransactionStopTime"), stoppedAt_s_);
  }
  ASSERT_TRUE(stack_->tessard.polled(3));
  EXPECT_EQ(reported("TransactionStatus"), c.restart == Restart::DamagedSessions ? std::vector<std::uint32_t>{}
                                                                                 : std::vector<std::uint32_t>{0})
      << "transactions reported since the restart\n"
      << stack_->morvend.output();
  // The restarted morvend shows what it knows, whatever the board reports:
  // a vehicle that waits for an authorisation, never a charge (nor its end)
  // without one.
  const auto morvendNow = stack_->bus.nameOwner(MorvendProcess::busName);
  ASSERT_TRUE(morvendNow.has_value());
  for (const std::uint32_t status : reported("Status", *morvendNow)) {
    EXPECT_NE(status, kStatusCharging) << stack_->morvend.output();
    EXPECT_NE(status, kStatusFinishing) << stack_->morvend.output();
  }

  // The next authorisation starts a new transaction.
  const std::size_t authorised = stack_->boardMark();
  ASSERT_EQ(stack_->authorise(kDriverAfter), "");
  EXPECT_TRUE(stack_->boardReceived("enable", authorised)) << stack_->tessard.output();
  stack_->vehicle(2, 2);
  EXPECT_TRUE(stack_->morvend.waitUntil([&] { return morvend("TransactionStatus") == 1u; }, 10s))
      << stack_->morvend.output();
  EXPECT_GT(morvend("TransactionStartTime"), stoppedAt_s_);
}

const Case kCases[] = {
    {"Reboot_GatewardenFirst", Restart::Reboot, First::Gatewarden, Kill::AtOnce},
    {"Reboot_MorvendFirst", Restart::Reboot, First::Morvend, Kill::AtOnce},
    {"UnreadableBootId", Restart::UnreadableBootId, First::Morvend, Kill::AtOnce},
    {"DamagedSessions", Restart::DamagedSessions, First::Morvend, Kill::AtOnce},
    {"DamagedSessions_GatewardenFirst", Restart::DamagedSessions, First::Gatewarden, Kill::AtOnce},
    {"DamagedSessions_TransactionNotHeardOf", Restart::DamagedSessions, First::Morvend,
     Kill::BeforeItHearsOfTheTransaction},
};

INSTANTIATE_TEST_SUITE_P(WithTheBoardOn, ControllerRestart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace gatewarden::session
