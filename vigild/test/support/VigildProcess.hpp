#pragma once

// The vigild test build as a process on the private bus, with a fixture
// root (VIGILD_ROOT), a tick of one second (VIGILD_TICK) and every task due
// on every pass (VIGILD_INTERVAL 0), its log file in a directory of its own.
// It knows the bus by its socket, as on a device, so it finds the bus again
// after PrivateBus::restart(). stop() returns 1 after vigild's clean-up.

#include <string>

#include "DaemonProcess.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

namespace vigildtest {

class VigildProcess : public testtools::DaemonProcess {
public:
    VigildProcess(const testtools::PrivateBus& bus, const std::string& root)
        : DaemonProcess(bus, {})
    {
        options().busName = "com.kovanta.vigild";
        options().argv = {VIGILD_BINARY, "-L", logs.path("logfile")};
        options().environment = {{"VIGILD_ROOT", root},
                                 {"VIGILD_TICK", "1"},
                                 {"VIGILD_INTERVAL", "0"},
                                 {"DBUS_SYSTEM_BUS_ADDRESS", bus.socketAddress()}};
    }
    ~VigildProcess() { kill(); }

    testtools::TempDirectory logs{"vigild-logs"};
};

}  // namespace vigildtest
