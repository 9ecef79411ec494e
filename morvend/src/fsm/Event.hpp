#pragma once

#include "framework/ConnectorId.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morvend::fsm {

// One optional input: present once a peer reported it (a read or a signal);
// absent when it never came, its read failed, or it became unknown since
// (forget). The rules read an absent input as 0 (false); what rests on a
// peer's value (the start-up decision, the transaction conditions) asks
// whether it is present.
template <class T> struct Input {
    T value{};
    bool present = false;
    // Made unknown by this event (its peer left the bus, or said it has no
    // reading): the merge does not take the last value.
    bool forgotten = false;

    void set(T v)
    {
        value = v;
        present = true;
        forgotten = false;
    }
    void forget()
    {
        value = T{};
        present = false;
        forgotten = true;
    }
    // Sets what a read gave (converted to T), or makes the input unknown when
    // it gave nothing.
    template <class U> void setOrForget(const std::optional<U>& read)
    {
        if (read)
            set(static_cast<T>(*read));
        else
            forget();
    }
};

// One set of inputs for one connector's machine, copied by value. Filled by
// the code that turns peer values into events (proxies, signal handlers, the
// authorisation timer), which sets the inputs directly.
struct Event {
    Event() = default;
    explicit Event(framework::ConnectorId id) : connector(id) {}

    // tessard's connector AvailabilityState (1 operative, 0 inoperative).
    Input<std::uint32_t> AvailabilityState;
    // tessard's connector ChargerState.
    Input<std::uint32_t> ChargerState;
    // gatewarden's ChargingAuthStatus of the connector's board (1 authorised).
    Input<std::uint32_t> ChargingAuthStatus;
    // tessard's CurrentLimit (signed on the bus, kept as its bit pattern;
    // only compared with 0).
    Input<std::uint32_t> CurrentLimit;
    // gatewarden's configuration item FreeCharging.
    Input<bool> FreeCharging;
    // tessard's PilotState (0 no vehicle, 1 connected, 2 ready). A value
    // below 0 is tessard's own "no reading of the board": it is never set
    // as a value, the input is unknown (setPilotState).
    Input<std::int32_t> PilotState;
    // tessard's UpdateChargerLockedByError: a non-empty code list.
    Input<bool> LockedByError;
    // tessard's VehicleSession of the connector: the identity of the vehicle
    // at it (of the plug-in it awaits while none is there); another value
    // is another vehicle. "" is tessard's "no reading of the board": it is
    // never set as a value, the input is unknown (setVehicleSession).
    Input<std::string> VehicleSession;
    // gatewarden's AuthorizedSession of the connector's board: the
    // VehicleSession that its authorisation belongs to; "" for none in
    // particular (free charging, or given before gatewarden read tessard).
    Input<std::string> AuthorizedSession;
    // Set only by Preparing's authorisation timer; never merged, so it holds
    // for exactly one cycle.
    bool TimeToAuthorizeExpired = false;
    // The inputs are the peers' present values, read after morvend or the
    // peer started, not a change that a peer signalled: a vehicle that is
    // connected may be in a session that began unseen. Never merged.
    bool PresentValues = false;
    // Set only by the timer that bounds the wait for the peers' values of a
    // stored session; never merged.
    bool StoredSessionWaitOver = false;
    // Set only by the daemon once the first reads of its peers at the start
    // are done (answered, failed, or past the start's bound): what a peer
    // did not give by then is not waited for to leave Initial. Never merged.
    bool FirstReadsDone = false;
    // gatewarden withdrew the authorisation that the session had (or that a
    // running transaction counted on while gatewarden was not known): set
    // by the machine's start-up decision for the cycle whose rules see it,
    // never by a peer; never merged.
    bool AuthorisationWithdrawn = false;
    // The connector the event is meant for; (0, 0) when none.
    framework::ConnectorId connector{0, 0};

    // Takes every input that this event lacks (and has not forgotten) from
    // `other`; inputs that this event carries win. Neither the flags
    // (TimeToAuthorizeExpired, PresentValues, StoredSessionWaitOver,
    // FirstReadsDone, AuthorisationWithdrawn) nor the connector are merged.
    void merge(const Event& other);

    // Sets PilotState as tessard reports it: a value below 0 (tessard has
    // no reading of the board) makes it unknown.
    void setPilotState(std::int32_t pilot);
    // Sets VehicleSession as tessard reports it: "" makes it unknown.
    void setVehicleSession(const std::string& session);
    // Makes tessard's connector inputs (AvailabilityState, ChargerState,
    // PilotState, CurrentLimit, VehicleSession) unknown: its owner left the
    // bus, or another owner that has not been read took the name.
    void forgetTessard();
    // Makes gatewarden's inputs (ChargingAuthStatus, AuthorizedSession,
    // FreeCharging) unknown.
    void forgetGatewarden();

    // True when an input is present or forgotten, TimeToAuthorizeExpired,
    // StoredSessionWaitOver or FirstReadsDone is set.
    bool hasAnyValue() const;
    // Whether tessard's inputs are known: AvailabilityState, ChargerState,
    // PilotState, CurrentLimit and VehicleSession are present.
    bool knowsTessard() const;
    // gatewarden's ChargingAuthStatus 1 belongs to another vehicle than the
    // one at the connector: its AuthorizedSession is not "" and differs from
    // tessard's VehicleSession (both known).
    bool authorisedForAnotherVehicle() const;
    // gatewarden's ChargingAuthStatus 1 counts for the vehicle at the
    // connector now: it is 1 and not for another vehicle (an
    // AuthorizedSession or a VehicleSession that is not known does not
    // tell another vehicle).
    bool authorisationCounts() const;
    // What gatewarden reported of the authorisation of the vehicle at the
    // connector now: true when it is authorised (authorisationCounts(), or
    // FreeCharging true), false when it is not (ChargingAuthStatus other
    // than 1 or for another vehicle, and FreeCharging false), none while
    // that is not known. One of the two suffices for a yes.
    std::optional<bool> authorised() const;
    bool knowsAuthorisation() const { return authorised().has_value(); }
    // Whether tessard reported a vehicle at the connector: PilotState 1 or 2.
    bool vehicleConnected() const;

    // The present inputs for logs: "{ 'AvailabilityState': 1 'PilotState':
    // 2 'VehicleSession': 'a1...' }"; "{ }" without inputs. Booleans as 0/1,
    // texts quoted, a forgotten input as "unknown"; the flags only when set
    // (" 'TimeToAuthorizeExpired': 1", " 'PresentValues': 1",
    // " 'StoredSessionWaitOver': 1", " 'FirstReadsDone': 1",
    // " 'AuthorisationWithdrawn': 1").
    std::string toString() const;
};

}  // namespace morvend::fsm
