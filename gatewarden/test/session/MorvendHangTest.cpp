// morvend owns its name but answers nothing (SIGSTOP, as a hung main loop;
// SIGCONT ends it) while gatewarden starts again: the real daemons on a
// private bus, the back end a fake centrald beside them. However long
// morvend hangs, it costs gatewarden one call per connector at the bus, and
// gatewarden goes on calling its other peers.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"
#include "gatewarden/test/support/Peers.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

class MorvendHangs : public StackFixture<::testing::Test> {};

// gatewarden's read of morvend stays in flight while morvend hangs. Before,
// it was sent anew each time its bound passed (8 s; here, with the reads'
// timings of the test, 10 ms), and the bus kept a slot of gatewarden's
// connection for each: after 128 of them every call of gatewarden got
// LimitsExceeded, its AuthorizeTag to the back end too, and a tap that the
// back end must check was refused until morvend answered. After more than
// 128 such periods the tap is authorised; once morvend answers, its read is
// taken at once.
TEST_F(MorvendHangs, ATapTheBackEndChecksIsAuthorisedHoweverLongMorvendHangs) {
  test::FakeCentrald centrald(stack().bus.address(), 0);
  centrald.replyWith(0);
  ASSERT_EQ(stack().configureGatewarden({{"AuthorizeRemoteTxRequests", Glib::Variant<bool>::create(true)}}), "");
  ASSERT_EQ(stack().gatewarden.end(Ending::Terminated), 0);
  stack().gatewarden.options().environment["WALLBOX_PEER_READS"] = "timeout=10,first=10,longest=10";
  Hung hung(stack().morvend);
  stack().restartGatewarden();
  ASSERT_TRUE(stack().gatewarden.waitForOutput("Back end online (BackendConnectionStatus 0)", 20s))
      << stack().gatewardenOutput();
  const std::string morvendOwner = stack().bus.nameOwner(MorvendProcess::busName).value_or("?");
  ASSERT_TRUE(stack().gatewarden.waitForOutput("Reading morvend (" + morvendOwner + ") of OBJ: ", 20s))
      << stack().gatewardenOutput();
  // 300 of the reads' former bounds.
  testtools::eventually([] { return false; }, 3s);

  EXPECT_EQ(stack().authorise(kDriverBefore), "");
  EXPECT_EQ(stack().authStatus(), 1u) << stack().gatewardenOutput();
  EXPECT_EQ(centrald.authorizeCalls(), 1u);
  EXPECT_EQ(stack().gatewarden.countInOutput("LimitsExceeded"), 0u) << stack().gatewardenOutput();

  hung.resume();
  EXPECT_TRUE(stack().gatewarden.waitForOutput("morvend (" + morvendOwner + ") answered the read of ", 10s))
      << stack().gatewardenOutput();
  EXPECT_EQ(stack().gatewarden.countInOutput("Reading morvend (" + morvendOwner + ") of OBJ: "), 1u)
      << stack().gatewardenOutput();
}

}  // namespace
}  // namespace gatewarden::session
