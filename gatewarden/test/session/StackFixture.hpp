#pragma once

// A test fixture around a WallboxStack: started and settled before each
// test (no vehicle, morvend has published the connector Available), and
// every daemon stopped cleanly after it. `Base` is ::testing::Test or a
// ::testing::TestWithParam.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "WallboxStack.hpp"

namespace gatewarden::session {

// morvend's Status of the connector.
inline constexpr std::uint32_t kStatusAvailable = 1;
inline constexpr std::uint32_t kStatusPreparing = 2;
inline constexpr std::uint32_t kStatusCharging = 3;
inline constexpr std::uint32_t kStatusFinishing = 6;

// The drivers of a session and of the one after it, and the second one's
// AuthorizedTag as gatewarden's version 2 gives it (printed with its types).
inline constexpr const char* kDriverBefore = "CARD-0001";
inline constexpr const char* kDriverAfter = "CARD-0002";
inline constexpr const char* kDriverAfterInfo = "('CARD-0002', uint32 0, @a{sv} {})";

// The wall clock in whole seconds, as morvend stamps its transactions.
inline std::int64_t wallClock_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The plug-in of the car at the connector is in tessard's record: a tessard
// that ends before it is takes the plug-in for another car's at its next
// start.
inline bool recorded(WallboxStack& stack, std::uint64_t plugCycles) {
  const std::string stored = "\"PlugCycles\":" + std::to_string(plugCycles) + ",";
  return testtools::eventually(
      [&] { return stack.tessard.runtime.read("vehicleSession.json").find(stored) != std::string::npos; },
      std::chrono::seconds(10));
}

using testtools::Hung;

template <typename Base>
class StackFixture : public Base {
 protected:
  void SetUp() override {
    try {
      stack_ = std::make_unique<WallboxStack>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    ASSERT_TRUE(stack_->morvend.waitForOutput("{'Status': <uint32 1>}", std::chrono::seconds(10)))
        << stack_->morvend.output();
  }

  void TearDown() override {
    if (stack_) {
      EXPECT_EQ(stack_->stop(), (std::vector<int>{0, 0, 0})) << "morvend, gatewarden, tessard";
    }
  }

  WallboxStack& stack() { return *stack_; }
  bool chargerEnabled() { return stack().board().state().chargerEnabled; }
  // A property of morvend's connector 1 of board 1 (State2.Charging).
  std::uint32_t morvend(const char* property) { return stack().morvend.getU(kMorvendConnector, kCharging, property); }
  bool morvendReaches(std::uint32_t status) {
    return stack().morvend.waitUntil([&] { return morvend("Status") == status; }, std::chrono::seconds(20));
  }

  // Plugged in, authorised with `tag` and charging; the transaction's start
  // time.
  std::uint32_t charge(const char* tag) {
    using namespace std::chrono_literals;
    stack().vehicle(1, 0);
    EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("ChargingSessionStatus") == 1; }, 10s))
        << stack().morvend.output();
    EXPECT_EQ(stack().authorise(tag), "");
    EXPECT_TRUE(testtools::eventually([&] { return chargerEnabled(); }, 10s)) << stack().tessard.output();
    stack().vehicle(2, 2);
    EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
    EXPECT_EQ(morvend("TransactionStatus"), 1u);
    return morvend("TransactionStartTime");
  }

  std::unique_ptr<WallboxStack> stack_;
};

// How tessard reads the board: at the tests' quick pace, or at its own.
enum class Pacing { Fast, Own };

inline std::vector<std::string> tessardOptions(Pacing pacing) {
  return pacing == Pacing::Fast ? tessardtest::TessardProcess::fastOptions() : std::vector<std::string>{};
}

// A StackFixture whose tessard, from its next start on, keeps a tenth of
// its own times: its wait for gatewarden's authorisation is 6 s (60 s on a
// device), longer than gatewarden needs on a loaded machine; its
// withdrawal's and its reads' time-outs 0.5 s.
template <typename Base>
class TessardTenthFixture : public StackFixture<Base> {
 protected:
  void SetUp() override {
    StackFixture<Base>::SetUp();
    if (this->HasFatalFailure()) {
      return;
    }
    this->stack().tessard.options().environment["TESSARD_TIME_SCALE"] = "10";
  }
};

}  // namespace gatewarden::session
