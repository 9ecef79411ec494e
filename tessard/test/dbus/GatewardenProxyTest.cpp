// dbus::GatewardenProxy: RemoteDeauthorization on a fake gatewarden, its
// failures, and the core's reboot of kind 2 that uses it.

#include "FakePeers.hpp"
#include "RecordingBoard.hpp"

#include "dbus/GatewardenProxy.hpp"

#include <JournalCapture.hpp>
#include <cstdlib>
#include <giomm/dbuserror.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <optional>

namespace {

using Events = std::vector<std::string>;

// The proxy is given no connection and looks for gatewarden on the system bus, so the private bus
// must stand in for it before a test makes a proxy. Fakes are locals of the test bodies and go
// before the bus.
class GatewardenProxyTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

TEST_F(GatewardenProxyTest, RemoteDeauthorizationReachesGatewardenAndIsLogged)
{
    // The 1 is the authorisation status the fake publishes; it plays no part in this call, which
    // gets the fake's default answer without values.
    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    dbus::GatewardenProxy().remoteDeauthorization();
    const auto calls = gatewarden->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, tessardtest::gatewardenPath);
    EXPECT_EQ(calls[0].interface, tessardtest::authorizationManagement);
    EXPECT_EQ(calls[0].method, "RemoteDeauthorization");
    EXPECT_EQ(calls[0].parameters.get_type_string(), "()");
    // The whole list of debug entries is compared, so an extra entry or another order fails as
    // well. "N/A" stands for the empty parameters and the empty reply.
    EXPECT_EQ(journal.messages(LOG_DEBUG),
              (std::vector<std::string>{"Calling Method: com.kovanta.Authorization1.Management.RemoteDeauthorization "
                                        "(/com/kovanta/Gatewarden1): parameters: N/A",
                                        "Method returned: N/A"}));
    EXPECT_TRUE(journal.messages(LOG_ERR).empty());
}

// Reboot of kind 2 as the core does it: gatewarden first, then the reset;
// without a willing gatewarden the reset still happens.
TEST_F(GatewardenProxyTest, RebootOfKindTwoDeauthorisesBeforeTheResetWhateverGatewardenDoes)
{
    struct Case {
        const char* what;
        bool running;
        bool refuses;
        Events events;
        const char* errorText;  // the second error entry contains this; null: no error
    };
    // A refusal still lists gatewarden's event, because the call did arrive; without gatewarden
    // nothing is recorded before "disable".
    const std::vector<Case> cases = {
        {"gatewarden answers", true, false, {"gatewarden: RemoteDeauthorization", "disable", "reset"}, nullptr},
        {"gatewarden refuses", true, true, {"gatewarden: RemoteDeauthorization", "disable", "reset"}, "not now"},
        {"no gatewarden", false, false, {"disable", "reset"}, "com.kovanta.gatewarden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture lives as long as the fixture, so entries of the previous case would
        // otherwise be counted in this one.
        journal.clear();
        // Declared before gatewarden because the handler below keeps a reference to it: the fake
        // is destroyed first at the end of the round. That also gives up the bus name, which the
        // last case needs unowned.
        tessardtest::RecordingBoard board;
        std::unique_ptr<testtools::FakeService> gatewarden;
        if (c.running) {
            gatewarden = tessardtest::startGatewarden(bus, 1);
            gatewarden->onMethod(tessardtest::gatewardenPath, tessardtest::authorizationManagement,
                                 "RemoteDeauthorization", [&board, &c](const testtools::FakeService::Call&) {
                                     // Recorded before the refusal is thrown, so the order against
                                     // "disable" and "reset" can be checked in that case too.
                                     board.record("gatewarden: RemoteDeauthorization");
                                     if (c.refuses)
                                         throw Gio::DBus::Error(Gio::DBus::Error::ACCESS_DENIED, "not now");
                                     return Glib::VariantContainerBase();
                                 });
        }
        // The commands are read right after this returns, so the call to gatewarden and the reset
        // must both be finished by then.
        board.reboot(2);
        EXPECT_EQ(board.commands(), c.events);
        const auto errors = journal.messages(LOG_ERR);
        if (!c.errorText) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        // A failure is logged as two entries, a fixed heading and then the reason: the peer's own
        // text when it refused, or a message naming the missing service.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "Caught exception while RemoteDeauthorization:");
        EXPECT_NE(errors[1].find(c.errorText), std::string::npos) << errors[1];
    }
}

// Without any system bus the call fails before it is made (not with a D-Bus
// error reply); the reboot must go on all the same.
TEST(GatewardenProxyWithoutBus, LogsAndReturns)
{
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer from getenv. An unset variable is kept
    // apart from an empty one, so that it can be unset again.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    testtools::JournalCapture journal;
    EXPECT_NO_THROW(dbus::GatewardenProxy().remoteDeauthorization());
    // Restored before the fatal assertion below, which would otherwise leave the test early and
    // let later tests in this process inherit the dead address.
    if (saved)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    const auto errors = journal.messages(LOG_ERR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Caught exception while RemoteDeauthorization:");
}

}  // namespace
