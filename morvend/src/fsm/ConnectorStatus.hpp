#pragma once

#include <cstdint>

namespace morvend::fsm {

// The OCPP 1.6 connector status: the id of a connector machine's state and
// the value of Status on com.kovanta.State2.Charging.
enum class ConnectorStatus : std::uint32_t {
    Initial = 0,
    Available = 1,
    Preparing = 2,
    Charging = 3,
    SuspendedEV = 4,
    SuspendedEVSE = 5,
    Finishing = 6,
    Reserved = 7,  // never entered
    Unavailable = 8,
    Faulted = 9,
};

// The name of a status id in log lines ("Initial" ... "Faulted"); "UNKNOWN"
// for any other id.
const char* connectorStatusName(std::uint32_t id);

}  // namespace morvend::fsm
