#pragma once

#include "DaemonContext.hpp"
#include "framework/Backoff.hpp"
#include "framework/dbus/PeerReader.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace morvend::fsm {
struct Event;
}

namespace morvend::dbus {

// The connectors' inputs that tessard and gatewarden publish, read with one
// framework::dbus::PeerReader per peer and handed to the machines:
// - tessard: AvailabilityState, ChargerState, PilotState, CurrentLimit and
//   VehicleSession of com.kovanta.PowerBoardManager2.Connector on every
//   connector of the topology (a PilotState below 0 and a VehicleSession ""
//   are tessard's "no reading of the board": not read, asked again);
// - gatewarden: "FreeCharging" of its Config1, and ChargingAuthStatus and
//   AuthorizedSession of com.kovanta.Authorization1.State on every board
//   (in one read, so that the two belong together).
// Each answer goes to the machines of its connectors as one event of
// present values (Event::PresentValues): a value read is set, one that the
// answer lacked is unknown. The readers follow the present owner's
// PropertiesChanged of the same objects and interfaces
// (PeerReaderSettings::followChanges): a signal that changes a declared
// value goes to the same machines as one event of the source's values as
// the reader holds them then (not present values), so that the machines
// know what the reader knows. A read that failed or lacked a value is asked
// again by the reader's back-off. Another owner, or none, makes every input
// that the peer published unknown in every machine ("Service '%s' has a new
// owner %s - reading the connectors' inputs again", "Service '%s' has left
// the bus - the connectors' inputs it published are unknown until it comes
// again", priority 6); a peer absent at the start is told once ("Service
// '%s' is not on the bus yet - ...", priority 6).
//
// The peers' other signals (tessard's UpdateChargerLockedByError,
// gatewarden's ConfigurationChanged of FreeCharging) stay with the daemon,
// which subscribes to them before start().
//
// Main-loop thread only (the readers report on the constructing thread's
// main context).
class PeerInputs {
public:
    struct Settings {
        std::chrono::milliseconds timeout{5000};  // of one read
        framework::Backoff::Settings retry;       // of a read that was not complete
    };

    // `context` (topology, machines) outlives the object.
    PeerInputs(DaemonContext* context, Settings settings);
    ~PeerInputs();
    PeerInputs(const PeerInputs&) = delete;
    PeerInputs& operator=(const PeerInputs&) = delete;

    // Follows both peers and reads their first owners; `firstReadsDone`
    // runs once both first reads are done (see firstReadsDone()). Throws
    // Glib::Error when the bus cannot be reached.
    void start(std::function<void()> firstReadsDone);
    // Whether each peer has been found absent, or every source of its first
    // owner has been answered or has failed once.
    bool firstReadsDone() const;

private:
    struct Peer;
    void onReport(Peer& peer, const framework::dbus::PeerReader::Report& report);
    // Hands what `peer` holds of `source` to the machines of its connectors,
    // as present values when it was read (not signalled).
    void post(const Peer& peer, std::size_t source, bool presentValues) const;
    // Makes the inputs of `peer` unknown in every machine.
    void forget(const Peer& peer) const;
    // Posts an event (of present values, or not) to every machine, filled
    // by `fill`; one that `fill` leaves without a value is not posted.
    void postToEveryConnector(bool presentValues, const std::function<void(fsm::Event&)>& fill) const;
    // Posts `event` to the machine of its connector.
    void postTo(const fsm::Event& event) const;

    DaemonContext* context_;
    Settings settings_;
    std::unique_ptr<Peer> tessard_;
    std::unique_ptr<Peer> gatewarden_;
    std::function<void()> firstReadsDone_;
};

}  // namespace morvend::dbus
