#pragma once

// The vigild test build as a process on the private bus, with a fixture
// root (VIGILD_ROOT), a tick of one second (VIGILD_TICK) and every task due
// on every pass (VIGILD_INTERVAL 0), its log file in a directory of its own.
// It knows the bus by its socket, as on a device, so it finds the bus again
// after PrivateBus::restart().

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "ChildProcess.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

namespace vigildtest {

class VigildProcess {
public:
    VigildProcess(const testtools::PrivateBus& bus, std::string root) : bus_(bus), root_(std::move(root)) {}
    ~VigildProcess()
    {
        if (daemon_)
            daemon_->stop();
    }

    // Starts it and waits until it owns its name.
    void start()
    {
        daemon_ = bus_.startDaemon({VIGILD_BINARY, "-L", logs.path("logfile")},
                                   {{"VIGILD_ROOT", root_},
                                    {"VIGILD_TICK", "1"},
                                    {"VIGILD_INTERVAL", "0"},
                                    {"DBUS_SYSTEM_BUS_ADDRESS", bus_.socketAddress()}});
        if (!bus_.waitForOwner("com.kovanta.vigild"))
            throw std::runtime_error("vigild did not take its name:\n" + daemon_->output());
    }
    // SIGTERM; the exit status (1 after vigild's clean-up).
    int stop() { return daemon_ ? daemon_->stop() : -1; }
    std::string output() const { return daemon_ ? daemon_->output() : std::string(); }

    testtools::TempDirectory logs{"vigild-logs"};

private:
    const testtools::PrivateBus& bus_;
    const std::string root_;
    std::unique_ptr<testtools::ChildProcess> daemon_;
};

}  // namespace vigildtest
