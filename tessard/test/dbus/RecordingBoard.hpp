#pragma once

// A fake power board for the tests of tessard's clients of other services
// (peer listeners, gatewarden client, Bluetooth watcher): it lists, in
// order, what they ask of the core among the fake board's commands, and
// keeps the charger and com-board state as the core would. Entries:
//   "auth 1", "enable", "disable"        ChargingAuthStatus and its effect
//   "session 0", "status 1"              morvend's session and connector status
//   "add 8", "remove 0"                  com-board flags
//   "bluetooth on", "bluetooth off"      flag 1 through the Bluetooth operations
//   "reset"                              the board's reset (reboot)
// and anything a fake peer notes with record().

#include "FakeCore.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tessardtest {

class RecordingBoard : public FakePowerBoard {
public:
    using Flag = Kovanta_ChargePlatform::ComBoardStatus;

    using FakePowerBoard::FakePowerBoard;

    // Iterates the default main context (where the D-Bus handlers run) until
    // `count` entries have been listed; returns the entries so far.
    std::vector<std::string> waitForEvents(std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Lets handlers already queued on the default main context run, then
    // returns the entries.
    std::vector<std::string> settledEvents();

    bool chargerEnabled() const;
    std::set<Flag> flags() const;
    // Forgets the com-board flags, as a reset of the board does.
    void loseFlags();
    // Runs every setting hook, as the board set-up does after a set-up.
    void runSettingHooks();
    // Makes every recording operation throw std::runtime_error(text) instead
    // of acting; an empty text ends that.
    void failWith(const std::string& text);

    // "auth <status>" (" for <session>" when it is bound to one), then
    // "enable" or "disable" when the status changed; the tag's type is
    // listed apart (authorizerEvents: "tag type <n>").
    void onAuthorisation(const Charging::GatewardenAuthorisation& authorisation) override;
    // "auth wait over", then "disable" unless the authorisation was 0 already.
    void onAuthorisationWaitOver() override;
    // Counted: the board's commands held for an authorisation on its way.
    void holdForAuthorisation() override;
    void releaseForAuthorisation() override;
    // Holds not released yet, after the queued handlers ran.
    int authorisationHolds();
    // Whether the board's commands were held when each authorisation came.
    std::vector<bool> heldAtAuthorisations() const;
    // Listed apart (authorizerEvents): "present", "absent".
    void onAuthorizerPresence(bool present) override;
    // Lets queued handlers run, then returns what the listener told of
    // gatewarden besides its status, in order.
    std::vector<std::string> authorizerEvents();
    void onChargingSessionStatusChanged(std::uint32_t status) override;
    void onConnectorStatusChanged(std::uint32_t status) override;
    void addComBoardStatus(Flag flag) override;
    void removeComBoardStatus(Flag flag) override;
    void setBluetoothConnected() override;
    void setBluetoothDisconnected() override;
    void addSettingHook(std::function<void()> hook) override;
    std::set<Flag> getComBoardStatus() override;
    // Kind 2: "disable" and "reset"; other kinds "reset".
    void reboot(std::uint32_t kind) override;

private:
    void failIfAsked() const;

    mutable std::mutex mutex_;  // guards everything below
    std::optional<std::uint32_t> authStatus_;
    bool enabled_ = false;
    std::set<Flag> flags_;
    std::vector<std::function<void()>> hooks_;
    std::string failure_;
    std::vector<std::string> authorizerEvents_;
    int holds_ = 0;
    std::vector<bool> heldAtAuthorisations_;
};

}  // namespace tessardtest
