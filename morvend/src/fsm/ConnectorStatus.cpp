/*
 * Turns a connector status id into its log text by table lookup.
 */
#include "fsm/ConnectorStatus.hpp"

namespace morvend::fsm {

const char* connectorStatusName(std::uint32_t id)
{
    // Indexed by id, so the order must follow ConnectorStatus: 9 gives "Faulted", 10 "UNKNOWN".
    static const char* const names[] = {"Initial",       "Available", "Preparing", "Charging",    "SuspendedEV",
                                        "SuspendedEVSE", "Finishing", "Reserved",  "Unavailable", "Faulted"};
    return id < sizeof(names) / sizeof(names[0]) ? names[id] : "UNKNOWN";
}

}  // namespace morvend::fsm
