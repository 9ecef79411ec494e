#pragma once

#include "framework/dbus/Proxy.hpp"

#include <cstdint>
#include <optional>

namespace morvend::fsm {
struct Event;
}

namespace morvend::dbus {

// tessard (com.kovanta.tessard): its topology, the properties of its
// connectors (com.kovanta.PowerBoardManager2.Connector on
// /com/kovanta/PowerBoardManager2/PowerBoards/<n>/Connectors/<m>) and the
// subscriptions to its signals. Every failed read is logged at priority 3:
// the topology then falls back to its default (one board, one connector),
// a connector's property gives no value (unknown, never a default).
class PbProxy : public framework::dbus::Proxy {
public:
    static constexpr const char* serviceName = "com.kovanta.tessard";
    static constexpr const char* managerPath = "/com/kovanta/PowerBoardManager2";
    static constexpr const char* connectorInterface = "com.kovanta.PowerBoardManager2.Connector";

    PbProxy();

    // NumberOfPowerBoards, default 1.
    std::uint32_t getNumberOfPowerBoards() const;
    // NumberOfConnectors of board `powerBoard`, default 1.
    std::uint32_t getNumberOfConnectors(std::uint32_t powerBoard) const;

    // AvailabilityState, ChargerState, PilotState and CurrentLimit of
    // connector (board, connector); none when not read.
    std::optional<std::uint32_t> getAvailabilityState(std::uint32_t board, std::uint32_t connector) const;
    std::optional<std::uint32_t> getChargerState(std::uint32_t board, std::uint32_t connector) const;
    std::optional<std::int32_t> getPilotState(std::uint32_t board, std::uint32_t connector) const;
    std::optional<std::int32_t> getCurrentLimit(std::uint32_t board, std::uint32_t connector) const;

    // Reads the four connector properties of the event's connector, in this
    // order, into the inputs of the same names; an input whose read fails
    // stays absent. True when all four were read.
    bool fillEvent(fsm::Event& event) const;
};

}  // namespace morvend::dbus
