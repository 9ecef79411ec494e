#pragma once

#include "framework/dbus/Proxy.hpp"

#include <cstdint>

namespace morvend::fsm {
struct Event;
}

namespace morvend::dbus {

// tessard (com.kovanta.tessard): its topology, the properties of its
// connectors (com.kovanta.PowerBoardManager2.Connector on
// /com/kovanta/PowerBoardManager2/PowerBoards/<n>/Connectors/<m>) and the
// subscriptions to its signals. Every read falls back to its default (logged
// at priority 3) when tessard, the object or the property is missing.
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

    // Of connector (board, connector): AvailabilityState default 0,
    // ChargerState default 0, PilotState default -1, CurrentLimit default 0.
    std::uint32_t getAvailabilityState(std::uint32_t board, std::uint32_t connector) const;
    std::uint32_t getChargerState(std::uint32_t board, std::uint32_t connector) const;
    std::int32_t getPilotState(std::uint32_t board, std::uint32_t connector) const;
    std::int32_t getCurrentLimit(std::uint32_t board, std::uint32_t connector) const;

    // Reads the four connector properties of the event's connector, in this
    // order, into the inputs of the same names; all four become present,
    // defaults included.
    void fillEvent(fsm::Event& event) const;
    // The same inputs with their defaults, read from nowhere (tessard is not
    // on the bus).
    static void fillDefaults(fsm::Event& event);
};

}  // namespace morvend::dbus
