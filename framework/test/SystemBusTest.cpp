/*
 * Checks that the callers of a process share one system bus connection and that a failure to open
 * it is not remembered. The first test lets two threads ask at once, the second moves from an
 * address without a bus to a bus at that same address.
 */
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/init.h>
#include <gtest/gtest.h>
#include <thread>

// Each test runs in a process of its own (ctest): the shared connection is
// process-wide.

TEST(SystemBusConnection, IsOpenedOnceForAllThreads)
{
    testtools::PrivateBus bus;
    Glib::RefPtr<Gio::DBus::Connection> first, second;
    std::thread a([&] { first = framework::dbus::getSystemBusConnection(); });
    std::thread b([&] { second = framework::dbus::getSystemBusConnection(); });
    a.join();
    b.join();
    // Two null pointers would compare equal as well, so the result is checked first.
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM));
    EXPECT_EQ(framework::dbus::getSystemBusConnection(), first);
}

TEST(SystemBusConnection, RaisesUntilTheBusIsThere)
{
    testtools::TempDirectory directory("system-bus-test");
    const std::string socket = directory.path("bus");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    Gio::init();
    EXPECT_THROW(framework::dbus::getSystemBusConnection(), Glib::Error);
    EXPECT_THROW(framework::dbus::getSystemBusConnection(), Glib::Error);

    // The bus now listens where the two failed calls looked, so the next call has to try again.
    testtools::PrivateBusOptions options;
    options.socketPath = socket;
    {
        testtools::PrivateBus bus(options);
        auto connection = framework::dbus::getSystemBusConnection();
        auto reply = connection->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                           Glib::VariantContainerBase(), "org.freedesktop.DBus");
        EXPECT_EQ(reply.get_type_string(), "(s)");
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
