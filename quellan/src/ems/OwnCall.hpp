#pragma once

#include "ems/PeerObjects.hpp"
#include "framework/dbus/CallInFlight.hpp"

#include <memory>
#include <string>

namespace ems {

// A register's own call of one method of a peer object (lumend's station
// object's AddChargingProfiles for CurrentLimit), a framework CallInFlight:
// empty at construction, made on first use, kept until the register goes or
// reset() empties the handle after a call that ended in a failure (the next
// use makes it again). A call past its time-out is still in flight: the
// handle stays, so that the next use waits for that call instead of sending
// another beside it.
//
// Used only by the thread of the Modbus server loop; no lock.
class OwnCall {
public:
    // `peerName` names the peer in the creation log line ("lumend").
    OwnCall(const PeerObject& object, std::string method, std::string peerName);
    ~OwnCall() = default;
    OwnCall(const OwnCall&) = delete;
    OwnCall& operator=(const OwnCall&) = delete;

    // The call; made first when the handle is empty, logging "Create new bus
    // connection for <peer>" (priority 6).
    framework::dbus::CallInFlight& get();

    // Empties the handle unless its call is still in flight; whether it did.
    bool reset();
    bool holdsCall() const { return static_cast<bool>(call_); }

private:
    const PeerObject object_;
    const std::string method_;
    const std::string peerName_;
    std::unique_ptr<framework::dbus::CallInFlight> call_;
};

}  // namespace ems
