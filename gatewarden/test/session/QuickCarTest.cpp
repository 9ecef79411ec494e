// A car quicker than tessard's reading of the board: between two readings it
// goes on from one state to a later one (drawing as soon as the charger went
// on again), so morvend never sees the state in between. The real tessard on the board simulator, gatewarden and
// morvend: the car's energy belongs to a session and a transaction all the
// same, under the tag that authorised it.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;

class QuickCar : public StackFixture<::testing::Test> {
 protected:
  // morvend's connector Status.
  enum Status : std::uint32_t { Available = 1, Charging = 3, Finishing = 6 };

  // Within 10 s.
  bool morvendReaches(std::uint32_t status) {
    return stack_->morvend.waitUntil([&] { return morvend("Status") == status; }, 10s);
  }
  std::string tagOf(const std::string& tag) { return "('" + tag + "', uint32 0, @a{sv} {})"; }
  std::string context() { return stack_->morvend.output() + "\n" + stack_->tessard.output(); }

  // The charger is on for `tag`, and the car draws at once: pilot and
  // charger state change within one reading. The session and a transaction
  // run then; its start time.
  std::uint32_t drawsAtOnceAfterAuthorising(const std::string& tag) {
    EXPECT_EQ(stack_->authorise(tag), "");
    return drawsAtOnce(tag);
  }
  std::uint32_t drawsAtOnce(const std::string& tag) {
    EXPECT_TRUE(testtools::eventually([&] { return chargerEnabled(); }, 10s)) << context();
    stack_->vehicle(2, 2);
    EXPECT_TRUE(morvendReaches(Charging)) << context();
    EXPECT_EQ(morvend("ChargingSessionStatus"), 1u);
    EXPECT_EQ(morvend("TransactionStatus"), 1u);
    EXPECT_EQ(stack_->authorizedTag(), tagOf(tag));
    return morvend("TransactionStartTime");
  }
};

TEST_F(QuickCar, ChargesInATransactionUnderTheTagInForceThoughAReadingSkippedAState) {
  // Authorised before the car came: morvend waits, Available, and so does
  // the charger, for the count of the plug-in the tap was for. The car
  // plugs in, is counted, and draws once the charger is on.
  const std::size_t mark = stack_->boardMark();
  ASSERT_TRUE(stack_->tessard.polled(2));
  EXPECT_EQ(morvend("Status"), Available);
  ASSERT_EQ(stack_->authorise("TAG-A"), "");
  ASSERT_TRUE(stack_->tessard.polled(3));
  EXPECT_FALSE(chargerEnabled()) << context();
  stack_->vehicle(1, 0);
  const std::uint32_t first = drawsAtOnce("TAG-A");
  EXPECT_NE(first, 0u);
  EXPECT_TRUE(stack_->boardReceived("enable", mark));

  // Withdrawn: tessard switches the charger off, the car waits plugged in;
  // the transaction ends with the energy transfer.
  ASSERT_TRUE(stack_->callGatewarden(kGatewarden1, kManagement1, "RemoteDeauthorization").ok);
  ASSERT_TRUE(testtools::eventually([&] { return !chargerEnabled(); }, 10s)) << context();
  stack_->vehicle(2, 0);
  ASSERT_TRUE(morvendReaches(Finishing)) << context();
  EXPECT_EQ(morvend("TransactionStatus"), 0u);

  // Authorised again in Finishing: the car draws as soon as the charger is
  // on, a new transaction under the new tag.
  const std::uint32_t second = drawsAtOnceAfterAuthorising("TAG-A2");
  EXPECT_GE(second, first);

  stack_->vehicle(0, 0);
  ASSERT_TRUE(morvendReaches(Available)) << context();
  EXPECT_EQ(morvend("ChargingSessionStatus"), 0u);
  EXPECT_EQ(morvend("TransactionStatus"), 0u);
}

}  // namespace
}  // namespace gatewarden::session
