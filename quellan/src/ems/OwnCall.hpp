#pragma once

#include "ems/PeerObjects.hpp"
#include "framework/dbus/PeerLane.hpp"

#include <glibmm/variant.h>

#include <chrono>
#include <memory>
#include <string>

namespace ems {

// A register's own call of one method of a peer object (lumend's station
// object's AddChargingProfiles for CurrentLimit): a handle of quellan's
// framework PeerLane to the peer, empty at construction, taken on first use
// and kept until the register goes or reset() empties it after a call that
// ended in a failure (the next use takes it again). A call past its time-out
// stays in the lane: the handle stays too.
//
// Used only by the thread of the Modbus server loop; no lock.
class OwnCall {
public:
    // `peerName` names the peer in the log line of a new handle ("lumend").
    OwnCall(const PeerObject& object, std::string method, std::string peerName);
    ~OwnCall() = default;
    OwnCall(const OwnCall&) = delete;
    OwnCall& operator=(const OwnCall&) = delete;

    // Calls the method with `parameters` as a wish of `key` and waits up to
    // `timeout`; the handle is taken first when it is empty, logging "Create
    // new bus connection for <peer>" (priority 6). Throws the lane's
    // Glib::Error.
    Glib::VariantContainerBase call(const Glib::VariantContainerBase& parameters, const std::string& key,
                                    std::chrono::milliseconds timeout);

    // Empties the handle unless the last call is still in the lane (its
    // time-out passed); whether it did.
    bool reset();
    bool holdsCall() const { return static_cast<bool>(lane_); }

private:
    const PeerObject object_;
    const std::string method_;
    const std::string peerName_;
    std::shared_ptr<framework::dbus::PeerLane> lane_;
    bool overdue_ = false;  // the last call passed its time-out
};

}  // namespace ems
