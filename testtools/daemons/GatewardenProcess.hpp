#pragma once

// The gatewarden program under test: started on a private bus with its state
// directory, and the configuration stored there, in a temporary directory.

#include <DaemonProcess.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>

class GatewardenProcess : public testtools::DaemonProcess {
public:
    static constexpr const char* busName = "com.kovanta.gatewarden";

    explicit GatewardenProcess(const testtools::PrivateBus& bus);
    ~GatewardenProcess() { kill(); }

    // Stores FreeCharging `freeCharging` (the other keys keep their
    // defaults), then starts `gatewarden -p` and waits until it owns its
    // name and follows its peers (std::runtime_error with its output
    // otherwise). Again after stop(): a restart with the new setting.
    void start(bool freeCharging);
    // Starts it again with its state directory as it is, stored settings
    // included (a restart under its peers), and with `waitForName` waits as
    // start(bool) does (without: it may wait for its peers before it asks
    // for its name; options().ready tells when it follows them).
    void startAgain(bool waitForName = true);

    testtools::TempDirectory state{"gatewarden-state"};
};
