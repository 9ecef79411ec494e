#pragma once

// quellan's D-Bus server in this process, on a private bus with fake
// tessard, morvend and lumend; its main loop runs on a thread of its own,
// as in the daemon, started and stopped by a DaemonProcess.

#include "dbus/DBusServer.hpp"

#include "DaemonProcess.hpp"
#include "Eventually.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "peers/FakeLumend.hpp"
#include "peers/FakeMorvend.hpp"
#include "peers/FakeTessard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quellantest {

using testtools::eventually;

class QuellanOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<dbus::DBusServer>(dir.path());
        quellan.start();
        // Its first reads of the peers are in before a test begins.
        ASSERT_TRUE(eventually([this] {
            return proxies()
                       .value("com.kovanta.morvend", "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1",
                              "com.kovanta.State2.Charging", "Status")
                       .has_value() &&
                   proxies()
                       .value("com.kovanta.morvend", "/com/kovanta/Morvend1", "com.kovanta.State2.Issues.Extension",
                              dbus::ProxyContainer::issueListing)
                       .has_value() &&
                   proxies()
                       .value("com.kovanta.tessard", "/com/kovanta/PowerBoardManager2/PowerBoards",
                              "com.kovanta.PowerBoardManager2.PowerBoard", "CombinedStaticCurrentLimit")
                       .has_value();
        }));
    }
    void TearDown() override
    {
        quellan.stop();
        server.reset();
    }

    nmstate::QuellanState& state() { return server->getState(); }

    // CombinedStaticCurrentLimit changed as tessard changes it (DIP switch,
    // operator limit): without PropertiesChanged. The container reads it at
    // its next refresh (every 2 s).
    void changeStaticLimitUnannounced(int32_t limit_mA)
    {
        tessard.setProperty(testtools::FakeTessard::boardPath(0), testtools::FakeTessard::powerBoardInterface,
                            "CombinedStaticCurrentLimit", Glib::Variant<gint32>::create(limit_mA), false);
    }
    dbus::ProxyContainer& proxies() { return server->getProxyContainer(); }
    // Whether the container holds tessard's CombinedStaticCurrentLimit as
    // `limit_mA` (none: not read) within the deadline.
    bool staticLimitReadAs(std::optional<int32_t> limit_mA)
    {
        return eventually([&] {
            const auto value = proxies().value("com.kovanta.tessard", "/com/kovanta/PowerBoardManager2/PowerBoards",
                                               "com.kovanta.PowerBoardManager2.PowerBoard",
                                               "CombinedStaticCurrentLimit");
            if (!value || !limit_mA)
                return !value && !limit_mA;
            return value->equal(Glib::Variant<gint32>::create(*limit_mA));
        });
    }

    // A call of quellan's object as an outside client.
    testtools::CallResult call(const std::string& interface, const std::string& method,
                               const Glib::VariantContainerBase& parameters = {},
                               const std::string& path = "/com/kovanta/Hems1/ModBus")
    {
        return quellan.call(path, interface, method, parameters);
    }

    testtools::PrivateBus bus;
    testtools::TempDirectory dir{"quellan-bus"};
    testtools::FakeTessard tessard{bus.address()};
    testtools::FakeMorvend morvend{bus.address()};
    testtools::FakeLumend lumend{bus.address()};
    std::unique_ptr<dbus::DBusServer> server;
    testtools::DaemonProcess quellan{bus, inProcess()};

private:
    testtools::DaemonOptions inProcess()
    {
        testtools::DaemonOptions options;
        options.busName = "com.kovanta.quellan";
        options.run = [this] {
            server->run();
            return 0;
        };
        options.quit = [this] { server->stop(); };
        return options;
    }
};

}  // namespace quellantest
