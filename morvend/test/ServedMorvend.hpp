#pragma once

#include "DBusCall.hpp"
#include "DaemonContext.hpp"
#include "MachineFixture.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "dbus/MorvendObjectTree.hpp"
#include "framework/dbus/DBusServer.hpp"
#include "fsm/FsmMap.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

// morvend's objects served on a private bus, for a topology of two boards
// with two connectors each: the framework's DBusServer runs the tree of
// buildObjectTree on a thread of its own; the test steps the timers and posts
// events. The issue interfaces are stand-ins, and the configuration file lies
// in a temporary directory.
class ServedMorvend : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A client's call on the served objects.
    testtools::CallResult call(const std::string& path, const std::string& interface, const std::string& method,
                               const Glib::VariantContainerBase& parameters = {});
    testtools::CallResult get(const std::string& path, const std::string& interface, const std::string& property);

    testtools::PrivateBus bus;
    testtools::TempDirectory directory{"served-morvend"};
    std::unique_ptr<MachineEnvironment> env;
    std::unique_ptr<morvend::fsm::FsmMap> machines;
    morvend::DaemonContext context;
    std::unique_ptr<framework::dbus::DBusServer> server;
    std::thread loop;
    Glib::RefPtr<Gio::DBus::Connection> client;
};
