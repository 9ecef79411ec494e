#pragma once

// A WallboxStack with lumend beside it and a charging profile of 10 A on
// board 1 in force: the session tests that end daemons under a running
// session check that the board is never given more than the profile allows.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DBusCall.hpp"
#include "Eventually.hpp"
#include "LumendProcess.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"

namespace gatewarden::session {

inline constexpr const char* kLumendBoard1 = "/com/kovanta/ChargingManagement1/PowerBoards/1";
// A TxDefaultProfile of 10 A on board 1: "curr_lim,100" at the board.
inline constexpr const char* kTenAmperes =
    "([(uint32 1, uint32 1, uint32 2, uint32 0, (uint32 1, [(uint32 0, 10000, @a{sv} {})], @a{sv} {}), "
    "@a{sv} {})],)";
inline constexpr std::uint32_t kTenAmperes_dA = 100;


template <typename Base>
class ProfiledStack : public StackFixture<Base> {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    StackFixture<Base>::SetUp();
    if (this->HasFatalFailure()) {
      return;
    }
    lumend_ = std::make_unique<lumend::test::LumendProcess>(stack().bus, lumendState_);
    lumend_->start();
    const std::size_t mark = stack().boardMark();
    const auto added = lumend_->call(kLumendBoard1, lumend::test::LumendProcess::management, "AddChargingProfiles",
                                     testtools::parsedTuple(kTenAmperes));
    ASSERT_TRUE(added.ok) << added.errorMessage;
    ASSERT_TRUE(stack().boardReceived("curr_lim", mark));
    ASSERT_TRUE(testtools::eventually([&] { return boardLimit() == kTenAmperes_dA; }, 10s)) << lumend_->output();
  }

  void TearDown() override {
    if (lumend_) {
      EXPECT_EQ(lumend_->stop(), 0) << lumend_->output();
    }
    StackFixture<Base>::TearDown();
  }

  using StackFixture<Base>::stack;
  using StackFixture<Base>::chargerEnabled;
  using StackFixture<Base>::morvend;
  using StackFixture<Base>::morvendReaches;
  using StackFixture<Base>::charge;
  std::uint32_t boardLimit() { return stack().board().state().currentLimit_dA; }

  // Every "curr_lim" the board answered from request `mark` on, in tenths
  // of an ampere.
  std::vector<std::uint32_t> limitsSince(std::size_t mark) {
    std::vector<std::uint32_t> limits;
    for (const auto& request : stack().board().requests()) {
      if (request.index >= mark && request.command == "curr_lim" && request.outcome == kexsim::Outcome::Answered) {
        limits.push_back(static_cast<std::uint32_t>(std::stoul(request.argument)));
      }
    }
    return limits;
  }
  void expectLimitsWithinTheProfileSince(std::size_t mark) {
    for (std::uint32_t limit : limitsSince(mark)) {
      EXPECT_LE(limit, kTenAmperes_dA) << "the board was given more than the profile allows";
    }
  }

  testtools::TempDirectory lumendState_{"lumend-stack"};
  std::unique_ptr<lumend::test::LumendProcess> lumend_;  // on the stack's bus, made with it
};

}  // namespace gatewarden::session
