// gatewarden or morvend ends (a stop of its unit, SIGTERM, or a crash or
// power cut, SIGKILL) while the others run on, and starts again: the real
// tessard on the board simulator, gatewarden and morvend on a private bus.
// An authorisation lasts as long as its session, whatever restarts, and no
// longer.
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"
#include "Window.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

constexpr const char* kTag = "CARD-0001";
constexpr const char* kTagInfo = "('CARD-0001', uint32 0, @a{sv} {})";
constexpr const char* kManagement2 = "com.kovanta.Authorization2.Management";
// The ConnectionTimeOut that must hold a daemon's restart: short enough to
// see it pass, and longer (up to kLongestTimeOut) where the machine took
// longer for the restart.
constexpr auto kConnectionTimeOut = std::chrono::seconds(5);
constexpr auto kLongestTimeOut = std::chrono::seconds(40);
constexpr const char* kWithdrawn = "No vehicle connected to PB 1 in time - authorization withdrawn";
constexpr const char* kWaitsForItsVehicle =
    "PB 1: morvend reports no session - the authorization waits for its vehicle";

std::string nameOf(Ending ending) { return ending == Ending::Killed ? "SIGKILL" : "SIGTERM"; }

Glib::VariantBase u32(guint32 value) { return Glib::Variant<guint32>::create(value); }
Glib::VariantBase boolean(bool value) { return Glib::Variant<bool>::create(value); }

class Restart : public StackFixture<::testing::Test> {
 protected:
  std::uint32_t morvendSession() { return stack_->morvend.getU(kMorvendConnector, kCharging, "ChargingSessionStatus"); }
  std::uint32_t morvendTransaction() { return stack_->morvend.getU(kMorvendConnector, kCharging, "TransactionStatus"); }

  // Plugged in, authorised (the board enabled) and charging: a transaction
  // runs.
  void chargeWithAuthorisation() {
    stack_->vehicle(1, 0);
    ASSERT_TRUE(stack_->morvend.waitUntil([&] { return morvendSession() == 1; }, 10s)) << stack_->morvend.output();
    const std::size_t mark = stack_->boardMark();
    ASSERT_EQ(stack_->authorise(kTag), "");
    ASSERT_TRUE(stack_->boardReceived("enable", mark)) << stack_->tessard.output();
    stack_->vehicle(2, 2);
    ASSERT_TRUE(stack_->morvend.waitUntil([&] { return morvendTransaction() == 1; }, 10s)) << stack_->morvend.output();
  }

  bool gatewardenLogged(const std::string& text) { return stack_->gatewarden.waitForOutput(text, 10s); }

  // Whether the ConnectionTimeOut `window` of an authorisation given at
  // `given` has not passed yet, asked after the test's last look at what it
  // must see inside it. When it has passed, the attempt proves nothing: this
  // waits until the authorisation has been withdrawn (by its time-out, or
  // not resumed), as the next attempt needs it, and returns false.
  bool windowHeld(std::chrono::steady_clock::time_point given, std::chrono::seconds window) {
    if (std::chrono::steady_clock::now() < given + window) {
      return true;
    }
    EXPECT_TRUE(testtools::eventually([&] { return stack_->authStatus() == 0u; }, window + 10s))
        << stack_->gatewardenOutput();
    return false;
  }

  // Lines of gatewarden's output (since its last start) that contain `text`,
  // and a wait until there are more than `before`.
  std::size_t gatewardenCount(const std::string& text) { return stack_->gatewarden.countInOutput(text); }
  bool gatewardenLoggedAgain(const std::string& text, std::size_t before, std::chrono::milliseconds timeout) {
    return testtools::eventually([&] { return gatewardenCount(text) > before; }, timeout);
  }
  // The same within the window `window` begun at `given`: no wait past its
  // end.
  bool gatewardenLoggedWithin(const std::string& text, std::size_t before, std::chrono::steady_clock::time_point given,
                              std::chrono::seconds window) {
    testtools::eventually(
        [&] { return gatewardenCount(text) > before || std::chrono::steady_clock::now() >= given + window; },
        window + 10s);
    return gatewardenCount(text) > before;
  }
};

// gatewarden ends during a session and starts again: the driver's
// authorisation goes on with its tag and the charger is never disabled;
// the session's end still withdraws it. The tag was accepted without a
// check, or by the local list (centrald is not there: the back end is
// offline).
class GatewardenRestartInSession : public Restart, public ::testing::WithParamInterface<std::tuple<Ending, bool>> {};

TEST_P(GatewardenRestartInSession, KeepsTheAuthorisationOfTheSession) {
  const auto [ending, byLocalList] = GetParam();
  if (byLocalList) {
    ASSERT_EQ(stack_->configureGatewarden(
                  {{"AuthorizeRemoteTxRequests", boolean(true)}, {"LocalAuthListEnabled", boolean(true)}}),
              "");
    using Element = std::tuple<Glib::ustring, std::vector<std::tuple<guint32, std::map<Glib::ustring, Glib::VariantBase>>>>;
    const auto update = stack_->callGatewarden(
        kGatewarden2, kManagement2, "UpdateLocalAuthList",
        Glib::VariantContainerBase::create_tuple(
            {Glib::Variant<gint32>::create(1), u32(1),
             Glib::Variant<std::vector<Element>>::create({Element(kTag, {std::make_tuple(0u, std::map<Glib::ustring, Glib::VariantBase>{})})})}));
    ASSERT_TRUE(update.ok) << update.errorMessage;
  }
  chargeWithAuthorisation();
  if (byLocalList) {
    ASSERT_TRUE(gatewardenLogged("Tag ****0001 accepted (local list)")) << stack_->gatewardenOutput();
  }
  ASSERT_EQ(stack_->authorizedTag(), kTagInfo);

  const std::size_t mark = stack_->boardMark();
  stack_->gatewarden.end(ending);
  stack_->restartGatewarden();
  EXPECT_EQ(stack_->authStatus(), 1u);
  EXPECT_EQ(stack_->authorizedTag(), kTagInfo);
  EXPECT_TRUE(gatewardenLogged("PB 1: authorization of tag ****0001 resumed (its session had begun)"))
      << stack_->gatewardenOutput();
  EXPECT_TRUE(gatewardenLogged("PB 1: morvend reports the session in progress")) << stack_->gatewardenOutput();
  ASSERT_TRUE(stack_->tessard.polled(3));
  EXPECT_FALSE(stack_->boardReceived("disable", mark, 0ms)) << stack_->tessard.output();
  EXPECT_TRUE(stack_->board().state().chargerEnabled);
  EXPECT_EQ(morvendTransaction(), 1u);

  // The car leaves: the session ends, and with it the authorisation.
  stack_->vehicle(0, 0);
  EXPECT_TRUE(testtools::eventually([&] { return stack_->authStatus() == 0u; }, 10s)) << stack_->gatewardenOutput();
  EXPECT_TRUE(stack_->boardReceived("disable", mark)) << stack_->tessard.output();
  EXPECT_EQ(stack_->authorizedTag(), kTagInfo);
}

INSTANTIATE_TEST_SUITE_P(StopAndCrash, GatewardenRestartInSession,
                         ::testing::Combine(::testing::Values(Ending::Terminated, Ending::Killed),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Ending, bool>>& param) {
                           return nameOf(std::get<0>(param.param)) +
                                  (std::get<1>(param.param) ? "_LocalList" : "_Unchecked");
                         });

class GatewardenRestart : public Restart, public ::testing::WithParamInterface<Ending> {};

// An authorisation given before the car came keeps waiting for it through a
// restart, for the rest of its ConnectionTimeOut, and no longer.
TEST_P(GatewardenRestart, AnAuthorisationWaitingForItsVehicleKeepsItsTimeOut) {
  const bool held = testtools::inGrowingWindows(kConnectionTimeOut, kLongestTimeOut, [&](std::chrono::seconds window) {
    EXPECT_EQ(stack_->configureGatewarden({{"ConnectionTimeOut", u32(static_cast<guint32>(window.count()))}}), "");
    const auto given = std::chrono::steady_clock::now();
    EXPECT_EQ(stack_->authorise(kTag), "");
    stack_->gatewarden.end(GetParam());
    stack_->restartGatewarden();
    // What gatewarden holds within the window once it is back.
    const auto status = stack_->authStatus();
    const std::string tag = stack_->authorizedTag();
    const bool waits = gatewardenLoggedWithin(kWaitsForItsVehicle, 0, given, window);
    if (!windowHeld(given, window)) {
      return false;
    }
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(tag, kTagInfo);
    EXPECT_EQ(gatewardenCount("PB 1: authorization of tag ****0001 resumed (waiting for the vehicle)"), 1u)
        << stack_->gatewardenOutput();
    EXPECT_TRUE(waits) << stack_->gatewardenOutput();
    // The rest of the window passes.
    EXPECT_TRUE(gatewardenLoggedAgain(kWithdrawn, 0, window + 10s)) << stack_->gatewardenOutput();
    EXPECT_EQ(stack_->authStatus(), 0u);
    return true;
  });
  EXPECT_TRUE(held) << "even a ConnectionTimeOut of " << kLongestTimeOut.count() << " s passed before gatewarden was back";
}

INSTANTIATE_TEST_SUITE_P(StopAndCrash, GatewardenRestart, ::testing::Values(Ending::Terminated, Ending::Killed),
                         [](const ::testing::TestParamInfo<Ending>& param) { return nameOf(param.param); });

// morvend ends while gatewarden and tessard run on, and starts again.
class MorvendRestart : public Restart, public ::testing::WithParamInterface<Ending> {};

// The car leaves while morvend is away: morvend cannot tell the end of the
// session, but the connector then awaits another vehicle (tessard's
// VehicleSession moves on), so gatewarden ends the authorisation bound to
// the car that left, and the next car waits for its own; morvend, back,
// reports no session.
TEST_P(MorvendRestart, EndsTheAuthorisationOfASessionThatEndedMeanwhile) {
  chargeWithAuthorisation();
  const std::string charged = stack_->vehicleSession();
  ASSERT_EQ(stack_->authorizedSession(), charged);
  stack_->morvend.end(GetParam());
  ASSERT_TRUE(gatewardenLogged("morvend has left the bus")) << stack_->gatewardenOutput();
  const std::size_t mark = stack_->boardMark();
  stack_->vehicle(0, 0);
  EXPECT_TRUE(testtools::eventually([&] { return stack_->authStatus() == 0u; }, 10s)) << stack_->gatewardenOutput();
  EXPECT_NE(stack_->vehicleSession(), charged);
  EXPECT_EQ(stack_->authorizedSession(), charged) << "the binding stays with the ended authorisation";
  EXPECT_TRUE(stack_->boardReceived("disable", mark)) << stack_->tessard.output();

  // Another car while morvend is still away: it does not charge.
  stack_->vehicle(1, 0);
  ASSERT_TRUE(stack_->tessard.polled(3));
  EXPECT_FALSE(stack_->board().state().chargerEnabled);

  stack_->morvend.start();
  EXPECT_TRUE(gatewardenLogged("morvend has a new owner: reading the session status of every connector"))
      << stack_->gatewardenOutput();
  EXPECT_TRUE(stack_->morvend.waitUntil([&] { return morvendTransaction() == 0; }, 10s)) << stack_->morvend.output();
  EXPECT_EQ(stack_->authStatus(), 0u);
  EXPECT_FALSE(stack_->board().state().chargerEnabled);
}

// No session yet: an authorisation that waits for its car keeps waiting,
// with its time-out, through morvend's restart.
TEST_P(MorvendRestart, KeepsAnAuthorisationWaitingForItsVehicle) {
  const bool held = testtools::inGrowingWindows(kConnectionTimeOut, kLongestTimeOut, [&](std::chrono::seconds window) {
    EXPECT_EQ(stack_->configureGatewarden({{"ConnectionTimeOut", u32(static_cast<guint32>(window.count()))}}), "");
    const std::size_t waitedBefore = gatewardenCount(kWaitsForItsVehicle);
    const std::size_t withdrawnBefore = gatewardenCount(kWithdrawn);
    const auto given = std::chrono::steady_clock::now();
    EXPECT_EQ(stack_->authorise(kTag), "");
    stack_->morvend.end(GetParam());
    stack_->morvend.start();
    // What gatewarden holds within the window once morvend is back.
    const bool waits = gatewardenLoggedWithin(kWaitsForItsVehicle, waitedBefore, given, window);
    const auto status = stack_->authStatus();
    if (!windowHeld(given, window)) {
      return false;
    }
    EXPECT_TRUE(waits) << stack_->gatewardenOutput();
    EXPECT_EQ(status, 1u);
    // The rest of the window passes.
    EXPECT_TRUE(gatewardenLoggedAgain(kWithdrawn, withdrawnBefore, window + 10s)) << stack_->gatewardenOutput();
    EXPECT_EQ(stack_->authStatus(), 0u);
    return true;
  });
  EXPECT_TRUE(held) << "even a ConnectionTimeOut of " << kLongestTimeOut.count() << " s passed before morvend was back";
}

INSTANTIATE_TEST_SUITE_P(StopAndCrash, MorvendRestart, ::testing::Values(Ending::Terminated, Ending::Killed),
                         [](const ::testing::TestParamInfo<Ending>& param) { return nameOf(param.param); });

}  // namespace
}  // namespace gatewarden::session
