// tessard owns its name but answers nothing for a while (SIGSTOP, as a hung
// main loop; SIGCONT ends it) while gatewarden or morvend starts again: the
// real tessard on the board simulator, gatewarden and morvend on a private
// bus. Neither waits for tessard on its main loop, and each reads it once it
// answers.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

constexpr const char* kDriverBeforeInfo = "('CARD-0001', uint32 0, @a{sv} {})";

class TessardHangs : public StackFixture<::testing::Test> {
 protected:
  // gatewarden's running authorisations as it keeps them for a restart.
  std::string storedAuthorizations() { return stack().gatewarden.state.read("gatewarden_authorization.json"); }
};

// gatewarden starts while tessard hangs and owns its name all the same
// (tessard's topology is not waited for beyond its bound), answers, and
// authorises at once: the vehicle check does not wait for tessard, and the
// authorisation waits for its vehicle. Once tessard answers, its reading is
// taken: the car that waits there begins the session, and tessard enables
// the charger.
TEST_F(TessardHangs, GatewardenStartsAndAuthorisesMeanwhileAndTakesTessardsReadingOnceItAnswers) {
  stack().vehicle(1, 0);
  ASSERT_TRUE(stack().morvend.waitUntil([&] { return morvend("ChargingSessionStatus") == 1; }, 10s))
      << stack().morvend.output();
  ASSERT_EQ(stack().gatewarden.end(Ending::Terminated), 0);
  Hung hung(stack().tessard);
  try {
    stack().restartGatewarden();
  } catch (const std::exception& e) {
    FAIL() << "gatewarden did not come while tessard hangs: " << e.what();
  }
  const std::size_t mark = stack().boardMark();
  EXPECT_EQ(stack().authorise(kDriverBefore), "");
  EXPECT_EQ(stack().authStatus(), 1u);
  EXPECT_TRUE(stack().gatewarden.waitForOutput("PB 1: PilotState not read - the authorization waits for its vehicle"))
      << stack().gatewardenOutput();
  EXPECT_EQ(storedAuthorizations().find("\"sessionBegun\" : true"), std::string::npos) << storedAuthorizations();

  hung.resume();
  EXPECT_TRUE(testtools::eventually(
      [&] { return storedAuthorizations().find("\"sessionBegun\" : true") != std::string::npos; }, 20s))
      << storedAuthorizations() << stack().gatewardenOutput();
  EXPECT_TRUE(stack().boardReceived("enable", mark)) << stack().tessard.output();
  stack().vehicle(2, 2);
  EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  EXPECT_EQ(stack().authorizedTag(), kDriverBeforeInfo);
}

// gatewarden starts again under a running charge while tessard hangs: the
// stored authorisation waits for tessard's reading (the name with it),
// tessard is asked again, and once it answers the charge goes on, on the
// same tag and transaction, never switched off.
TEST_F(TessardHangs, AStoredAuthorisationIsDecidedOnceTessardAnswers) {
  const std::uint32_t started = charge(kDriverBefore);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(stack().gatewarden.end(Ending::Terminated), 0);
  const std::size_t mark = stack().boardMark();
  Hung hung(stack().tessard);
  stack().gatewarden.startAgain(false);
  ASSERT_TRUE(stack().gatewarden.waitForOutput(
      "tessard not read for the stored authorizations (round 1 of reads): PB 1 connector 1: its read failed", 20s))
      << stack().gatewardenOutput();
  EXPECT_FALSE(stack().bus.nameOwner(kGatewardenName).has_value()) << "owned before tessard was read";

  hung.resume();
  ASSERT_TRUE(stack().awaitGatewarden()) << stack().gatewardenOutput();
  EXPECT_EQ(stack().gatewarden.countInOutput("PB 1: authorization of tag ****0001 resumed (its session had begun)"), 1u)
      << stack().gatewardenOutput();
  EXPECT_EQ(stack().authStatus(), 1u);
  EXPECT_EQ(stack().authorizedTag(), kDriverBeforeInfo);
  ASSERT_TRUE(stack().tessard.polled(3));
  EXPECT_TRUE(chargerEnabled());
  EXPECT_FALSE(stack().boardReceived("disable", mark, 0ms)) << stack().tessard.output();
  EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("Status") == kStatusCharging; }, 10s))
      << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStartTime"), started);
}

// tessard hangs under a charging car, the car leaves meanwhile, and morvend
// starts again: its reads of tessard go unanswered past their bound and are
// sent anew. Until tessard answers, the stored transaction is neither ended
// nor running (its car may have gone, or charge on). Once tessard answers (it
// reads the board again: no vehicle), morvend ends the transaction at once,
// not at a later try of its reads; the charger is off.
TEST_F(TessardHangs, MorvendEndsTheTransactionOfACarThatLeftOnceTessardAnswers) {
  const std::uint32_t started = charge(kDriverBefore);
  ASSERT_FALSE(HasFailure());
  // A State2.Charging value of morvend's connector; none while morvend does
  // not know it (its read fails).
  const auto known = [&](const char* property) -> std::optional<std::uint32_t> {
    const Glib::VariantBase value = stack().morvend.property(kMorvendConnector, kCharging, property);
    if (!value) {
      return std::nullopt;
    }
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
  };
  Hung hung(stack().tessard);
  stack().vehicle(0, 0);
  stack().morvend.end(Ending::Killed);
  stack().morvend.start();
  ASSERT_TRUE(stack().morvend.waitForOutput("failed: no answer within ", 20s)) << stack().morvend.output();
  EXPECT_EQ(known("TransactionStatus"), std::nullopt) << "told before tessard was read";
  EXPECT_EQ(known("ChargingSessionStatus"), 1u) << "ended before tessard was read";

  hung.resume();
  EXPECT_TRUE(stack().morvend.waitUntil([&] { return known("TransactionStatus") == 0u; }, 5s))
      << stack().morvend.output();
  EXPECT_EQ(known("TransactionStartTime"), started);
  EXPECT_TRUE(testtools::eventually([&] { return !chargerEnabled(); }, 5s)) << stack().tessard.output();
}

}  // namespace
}  // namespace gatewarden::session
