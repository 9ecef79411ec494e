#pragma once

// A test fixture around a WallboxStack: started and settled before each
// test (no vehicle, morvend has published the connector Available), and
// every daemon stopped cleanly after it. `Base` is ::testing::Test or a
// ::testing::TestWithParam.

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "WallboxStack.hpp"

namespace gatewarden::session {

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

  std::unique_ptr<WallboxStack> stack_;
};

}  // namespace gatewarden::session
