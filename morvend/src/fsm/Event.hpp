#pragma once

#include "framework/ConnectorId.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morvend::fsm {

// One optional input: present once a peer reported it (a read or a signal);
// absent when it never came, or its read failed. The rules read an absent
// input as 0 (false); what rests on a peer's value (the start-up decision,
// the transaction conditions) asks whether it is present.
template <class T> struct Input {
    T value{};
    bool present = false;

    void set(T v)
    {
        value = v;
        present = true;
    }
    // Sets what a read gave (converted to T); leaves the input as it is when
    // the read gave nothing. Whether it gave a value.
    template <class U> bool setIfRead(const std::optional<U>& read)
    {
        if (read)
            set(static_cast<T>(*read));
        return read.has_value();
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
    // tessard's PilotState.
    Input<std::int32_t> PilotState;
    // tessard's UpdateChargerLockedByError: a non-empty code list.
    Input<bool> LockedByError;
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
    // The connector the event is meant for; (0, 0) when none.
    framework::ConnectorId connector{0, 0};

    // Takes every input that this event lacks from `other`; inputs that this
    // event carries win. Neither the flags (TimeToAuthorizeExpired,
    // PresentValues, StoredSessionWaitOver) nor the connector are merged.
    void merge(const Event& other);

    // True when an input is present, TimeToAuthorizeExpired or
    // StoredSessionWaitOver is set.
    bool hasAnyValue() const;
    // Whether tessard's inputs are known: AvailabilityState, ChargerState,
    // PilotState and CurrentLimit are present.
    bool knowsTessard() const;
    // Whether gatewarden's inputs are known: ChargingAuthStatus and
    // FreeCharging are present.
    bool knowsGatewarden() const;
    // Whether tessard reported a vehicle at the connector: PilotState 1 or 2.
    bool vehicleConnected() const;

    // The present inputs for logs: "{ 'AvailabilityState': 1 'PilotState':
    // -1 }"; "{ }" without inputs. Booleans as 0/1; the flags only when set
    // (" 'TimeToAuthorizeExpired': 1", " 'PresentValues': 1",
    // " 'StoredSessionWaitOver': 1").
    std::string toString() const;
};

}  // namespace morvend::fsm
