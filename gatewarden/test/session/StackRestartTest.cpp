// One daemon of a running charging session ends (its unit stopped, SIGTERM,
// or a crash or power cut, SIGKILL) and starts again while the others run on:
// the real tessard on the board simulator, gatewarden, morvend and lumend on
// a private bus. Afterwards every daemon holds what is true of the session
// now, the charger was never switched off and the charging profile's limit
// is still the board's, and the end of the session still ends everything.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "LumendProcess.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

enum class Daemon { Tessard, Gatewarden, Morvend, Lumend };

constexpr const char* kDriverTag = "CARD-0001";
constexpr const char* kDriverTagInfo = "('CARD-0001', uint32 0, @a{sv} {})";
constexpr const char* kLumendBoard1 = "/com/kovanta/ChargingManagement1/PowerBoards/1";
// A TxDefaultProfile of 10 A on board 1: "curr_lim,100" at the board.
constexpr const char* kTenAmperes =
    "([(uint32 1, uint32 1, uint32 2, uint32 0, (uint32 1, [(uint32 0, 10000, @a{sv} {})], @a{sv} {}), "
    "@a{sv} {})],)";
constexpr std::uint32_t kTenAmperes_dA = 100;
constexpr std::uint32_t kStatusCharging = 3;
constexpr std::uint32_t kStatusAvailable = 1;

Glib::VariantContainerBase parseTuple(const std::string& text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::invalid_argument(message);
  }
  return Glib::VariantContainerBase(value, false);
}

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

class StackRestart : public StackFixture<::testing::TestWithParam<std::tuple<Daemon, Ending>>> {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    lumend_ = std::make_unique<lumend::test::LumendProcess>(stack_->bus, lumendState_);
    lumend_->start();
    const std::size_t mark = stack_->boardMark();
    const auto added = lumend_->call(kLumendBoard1, lumend::test::LumendProcess::management, "AddChargingProfiles",
                                    parseTuple(kTenAmperes));
    ASSERT_TRUE(added.ok) << added.errorMessage;
    ASSERT_TRUE(stack_->boardReceived("curr_lim", mark));
    ASSERT_TRUE(testtools::eventually([&] { return boardLimit() == kTenAmperes_dA; }, 10s)) << lumend_->output();
  }

  void TearDown() override {
    if (lumend_) {
      EXPECT_EQ(lumend_->stop(), 0) << lumend_->output();
    }
    StackFixture::TearDown();
  }

  std::uint32_t boardLimit() { return stack_->board().state().currentLimit_dA; }
  bool chargerEnabled() { return stack_->board().state().chargerEnabled; }
  std::uint32_t morvend(const char* property) { return stack_->morvend.getU(kMorvendConnector, kCharging, property); }

  // Plugged in, authorised and charging under the profile's limit.
  void charge() {
    stack_->vehicle(1, 0);
    ASSERT_TRUE(stack_->morvend.waitUntil([&] { return morvend("ChargingSessionStatus") == 1; }, 10s));
    ASSERT_EQ(stack_->authorise(kDriverTag), "");
    ASSERT_TRUE(testtools::eventually([&] { return chargerEnabled(); }, 10s)) << stack_->tessard.output();
    stack_->vehicle(2, 2);
    ASSERT_TRUE(stack_->morvend.waitUntil([&] { return morvend("Status") == kStatusCharging; }, 10s));
    ASSERT_EQ(morvend("TransactionStatus"), 1u);
  }

  void restart(Daemon daemon, Ending how) {
    switch (daemon) {
      case Daemon::Tessard:
        stack_->tessard.end(how);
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

  // Every "curr_lim" the board answered from request `mark` on, in tenths
  // of an ampere.
  std::vector<std::uint32_t> limitsSince(std::size_t mark) {
    std::vector<std::uint32_t> limits;
    for (const auto& request : stack_->board().requests()) {
      if (request.index >= mark && request.command == "curr_lim" && request.outcome == kexsim::Outcome::Answered) {
        limits.push_back(static_cast<std::uint32_t>(std::stoul(request.argument)));
      }
    }
    return limits;
  }

  testtools::TempDirectory lumendState_{"lumend-stack"};
  std::unique_ptr<lumend::test::LumendProcess> lumend_;  // on the stack's bus, made with it
};

TEST_P(StackRestart, LeavesTheSessionAsItWasAndItsEndEndsEverything) {
  const auto [daemon, how] = GetParam();
  charge();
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
  for (std::uint32_t limit : limitsSince(mark)) {
    EXPECT_LE(limit, kTenAmperes_dA) << "the board was given more than the profile allows";
  }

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
