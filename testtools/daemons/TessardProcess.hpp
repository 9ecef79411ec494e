#pragma once

// The tessard program under test: started on a private bus with its state
// directory in a temporary directory and its serial port on the power-board
// simulator, which runs in the test's process so the test can change the
// board and read every request the board received.

#include "TessardBusNames.hpp"

#include <DaemonProcess.hpp>
#include <kexsim/PowerBoardSimulator.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace tessardtest {

// A board and the tessard on it.
class TessardProcess : public testtools::DaemonProcess {
public:
    // Short periods (polls every 50 ms), so that a change of the simulated
    // board reaches the bus at once; generous time-outs, so that a loaded
    // machine never looks like a lost link.
    static std::vector<std::string> fastOptions();

    // The simulator (boot time 50 ms), with `board` applied to its factory
    // state; tessard is not started yet.
    explicit TessardProcess(const testtools::PrivateBus& bus,
                            const std::function<void(kexsim::BoardState&)>& board = {});
    ~TessardProcess() { kill(); }

    // Starts `tessard --uart <device> <options>` with STATE_DIRECTORY and
    // RUNTIME_DIRECTORY (where its unit has them: the record of the charge
    // in the runtime one), the
    // log on standard error and its own periods 100 times shorter (the
    // board set-up retries after 50 ms, a failed file write after 300 ms,
    // and without gatewarden's authorisation read the charger counts as not
    // authorised after 600 ms); with
    // `waitForName`, waits until it owns "com.kovanta.tessard"
    // (std::runtime_error with its output otherwise). stop() waits 20 s.
    void start(std::vector<std::string> options = fastOptions(), bool waitForName = true);

    // For a tessard that starts while an authorisation at gatewarden must
    // stay in force (a restart under its peers): from the next start on its
    // own periods are only twice shorter, so that its wait for gatewarden's
    // authorisation lasts 30 s instead of 600 ms, longer than the 20 s a
    // start may take here. What the wait must hold, tessard's start and its
    // first read of gatewarden, takes longer than 600 ms on a loaded
    // machine, and the charger would be switched off in the session.
    void waitForGatewardenLongerThanAStart();

    // The requests the board answered, as "word" or "word,argument", in order.
    std::vector<std::string> answered() const;
    // Waits until the board has answered `request` ("word" or "word,argument")
    // since the test began (counting earlier ones).
    bool received(const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // How many times the board answered `request` from the `first`-th
    // answered request on (an index in answered()).
    std::size_t answeredSince(std::size_t first, const std::string& request) const;
    // The vehicle at the board's connector: its pilot state and the state of
    // its charger, as the board reports them from now on.
    void vehicle(std::int32_t pilot, std::int32_t charger);
    // Whether the board's charger is enabled now.
    bool chargerEnabled() const { return simulator_->state().chargerEnabled; }
    // How many times the board answered `request` so far.
    std::size_t count(const std::string& request) const;
    // Waits until the board has answered `polls` more EVSE status requests:
    // whatever the board showed before has reached tessard's store and its
    // notifications have been started.
    bool polled(std::size_t polls = 3) const;
    // Waits for a quiet point after start(): tessard's set-up writes settings
    // to the board (the soft DIP switches among them) that its store learns
    // only from the next configuration poll, whose change report then goes
    // out as a PropertiesChanged of the connector. Returns true once a
    // configuration poll begun after start() has run to its end (the next
    // one has been answered), `polled()` holds, and whatever tessard emitted
    // until then has passed the bus daemon ahead of a reply to this test; a
    // recorder's settle() then has it. False after `timeout`.
    bool caughtUp(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    kexsim::PowerBoardSimulator& simulator() { return *simulator_; }
    testtools::TempDirectory state{"tessard-state"};
    // The runtime directory: "vehicleSession.json", the record of this boot's charge.
    testtools::TempDirectory runtime{"tessard-runtime"};

private:
    std::unique_ptr<kexsim::PowerBoardSimulator> simulator_;
    std::size_t firstRequestAfterStart_ = 0;  // index in the simulator's request log
};

}  // namespace tessardtest
