#pragma once

// quellan as the session tests run it: the program on a private bus in HEMS
// mode, with a libmodbus client on 127.0.0.1 as the HEMS.

#include "ServerTestSupport.hpp"

#include "ChildProcess.hpp"
#include "DBusCall.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

#include <glibmm/variant.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace quellansession {

using Settings = std::map<Glib::ustring, Glib::VariantBase>;

inline Glib::VariantBase u32(guint32 value)
{
    return Glib::Variant<guint32>::create(value);
}

inline Glib::VariantContainerBase settings(const Settings& values)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Settings>::create(values));
}

// Config1.SetConfiguration of quellan with `values`.
inline testtools::CallResult configure(const testtools::PrivateBus& bus, const Settings& values)
{
    return testtools::callMethod(bus.connect(), "com.kovanta.quellan", "/com/kovanta/Hems1/ModBus",
                                 "com.kovanta.Config1", "SetConfiguration", settings(values));
}

// Starts quellan into `quellan` with its state in `state`, sets mode 1 on
// `port` of every address and connects `hems`; returns once quellan has read
// that morvend is ready (as a HEMS sees it: EvseState until then, the rest
// of the map from then on). "" when it did, else what failed with quellan's
// output. The server of mode 1 follows the change of mode after 100 ms
// instead of 2 s.
inline std::string startInHemsMode(const testtools::PrivateBus& bus, const testtools::TempDirectory& state,
                                   uint16_t port, servertest::Client& hems,
                                   std::unique_ptr<testtools::ChildProcess>& quellan)
{
    using namespace std::chrono_literals;
    quellan = bus.startDaemon({QUELLAN_EXECUTABLE}, {{"STATE_DIRECTORY", state.path()},
                                                     {"QUELLAN_LOG", "stderr"},
                                                     {"QUELLAN_PASS_PAUSE_MS", "100"}});
    if (!bus.waitForOwner("com.kovanta.quellan", 20s))
        return "quellan owns no name\n" + quellan->output();
    // Port and interface (every address) first, then the mode.
    if (!configure(bus, {{"ModBusConnection", u32(2)}, {"ModBusPort", u32(port)}}).ok ||
        !configure(bus, {{"ModBusMode", u32(1)}}).ok)
        return "quellan refused its settings\n" + quellan->output();
    if (!hems.connect(15s))
        return "no Modbus connection\n" + quellan->output();
    if (!hems.waitForSystemReady())
        return "the system is not ready\n" + quellan->output();
    return "";
}

}  // namespace quellansession
