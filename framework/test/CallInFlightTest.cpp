// A call a daemon repeats to a peer that hangs (a stopped process): one call
// at the bus however often it is asked, the caller's time-out reported as a
// call of its own would report it, and the answer that finally comes taken
// by whoever waits for it then.

#include "framework/dbus/CallInFlight.hpp"

#include "DBusCall.hpp"
#include "DaemonProcess.hpp"
#include "Eventually.hpp"
#include "FakeService.hpp"
#include "PrivateBus.hpp"
#include "TestTree.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/error.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace {

using framework::dbus::CallInFlight;
using namespace std::chrono_literals;

Glib::VariantContainerBase text(const std::string& value)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(value));
}

std::string textOf(const Glib::VariantContainerBase& reply)
{
    Glib::Variant<Glib::ustring> value;
    reply.get_child(value, 0);
    return value.get();
}

// The error a call() throws; "" when it answers.
std::string failureOf(CallInFlight& call, const std::string& value, std::chrono::milliseconds timeout)
{
    try {
        call.call(text(value), timeout);
        return "";
    } catch (const Gio::Error& e) {
        return e.code() == Gio::Error::TIMED_OUT ? "timed out: " + e.what() : e.what();
    } catch (const Glib::Error& e) {
        return e.what();
    }
}

class CallInFlightTest : public ::testing::Test {
protected:
    CallInFlightTest()
    {
        testtools::DaemonOptions options;
        options.busName = testBusName;
        options.argv = {FRAMEWORK_TEST_DAEMON};
        options.ready = testtools::DaemonProcess::loggedLine("test daemon serving");
        peer.emplace(bus, options);
        peer->start();
    }

    CallInFlight::Target target(const char* method)
    {
        return {testBusName, "/com/kovanta/Test1", "com.kovanta.Test1", method};
    }

    testtools::PrivateBus bus;
    std::optional<testtools::DaemonProcess> peer;
};

// A peer stopped while it is called again and again, for longer than the bus
// has slots: each call() times out as before, but only the first goes out,
// and the process's connection still calls a healthy peer. A call() with
// other parameters waits for the one in flight instead of going out beside
// it. Continued, the peer's answer goes to the call() that waits then.
TEST_F(CallInFlightTest, CostsOneCallAtTheBusHoweverOftenAStoppedPeerIsCalled)
{
    testtools::FakeService healthy(bus.address(), "com.kovanta.healthy");
    healthy.serve("/", "<node><interface name='com.kovanta.Test.Ping'><method name='Ping'/></interface></node>");
    healthy.onMethod("/", "com.kovanta.Test.Ping", "Ping", [](const testtools::FakeService::Call&) {
        return Glib::VariantContainerBase();
    });
    healthy.ownName();
    CallInFlight echo(target("Echo"));
    ASSERT_EQ(textOf(echo.call(text("a"), 5s)), "a");
    {
        testtools::Hung hung(*peer);
        for (int call = 0; call < 200; ++call)
            ASSERT_EQ(failureOf(echo, "a", 5ms), "timed out: Timeout was reached") << "call " << call;
        EXPECT_EQ(failureOf(echo, "b", 5ms), "timed out: Timeout was reached");
        EXPECT_TRUE(echo.inFlight());
        EXPECT_EQ(echo.counts().sent, 2U);
        EXPECT_EQ(echo.counts().joined, 199U);
        EXPECT_EQ(echo.counts().overdue, 201U);
        const auto ping = testtools::callMethod(framework::dbus::getSystemBusConnection(), "com.kovanta.healthy", "/",
                                                "com.kovanta.Test.Ping", "Ping");
        EXPECT_TRUE(ping.ok) << ping.errorName << ": " << ping.errorMessage;

        auto waiting = std::async(std::launch::async, [&echo] { return textOf(echo.call(text("a"), 20s)); });
        ASSERT_TRUE(testtools::eventually([&] { return echo.counts().joined == 200; }));
        hung.resume();
        EXPECT_EQ(waiting.get(), "a");
    }
    EXPECT_EQ(echo.counts().sent, 2U);
    EXPECT_EQ(echo.counts().late, 1U);
    EXPECT_FALSE(echo.inFlight());
    // The call ended: the next goes out.
    EXPECT_EQ(textOf(echo.call(text("b"), 5s)), "b");
    EXPECT_EQ(echo.counts().sent, 3U);
}

// An answer that comes while nobody waits ends the call in flight: the next
// call() goes out anew, also with the same parameters (the answer came before
// it was asked). An error answer is thrown as it came and ends the call.
TEST_F(CallInFlightTest, SendsAnewOnceTheCallInFlightHasEnded)
{
    CallInFlight echo(target("Echo"));
    {
        testtools::Hung hung(*peer);
        EXPECT_EQ(failureOf(echo, "a", 5ms), "timed out: Timeout was reached");
    }
    // Continued, the peer answers the call in flight before a call of the
    // test's own; once the bus has passed the connection everything before a
    // round trip, that answer has come, and nobody waited for it.
    ASSERT_TRUE(peer->call("/com/kovanta/Test1", "com.kovanta.Test1", "Echo", text("x")).ok);
    testtools::roundTrip(framework::dbus::getSystemBusConnection());
    EXPECT_EQ(textOf(echo.call(text("a"), 5s)), "a");
    EXPECT_EQ(echo.counts().sent, 2U);
    EXPECT_EQ(echo.counts().joined, 0U);
    EXPECT_EQ(echo.counts().late, 1U);

    CallInFlight raise(target("Raise"));
    const std::string refused = failureOf(raise, "argument", 5s);
    EXPECT_NE(refused.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << refused;
    EXPECT_FALSE(raise.inFlight());
    EXPECT_EQ(failureOf(raise, "argument", 5s), refused);
    EXPECT_EQ(raise.counts().sent, 2U);
}

}  // namespace
