#include "dbus/PbProxy.hpp"

#include "framework/ConnectorId.hpp"
#include "fsm/Event.hpp"

namespace morvend::dbus {

namespace {

std::string connectorPath(std::uint32_t board, std::uint32_t connector)
{
    return framework::ConnectorId(board, connector).toObjectPath(PbProxy::managerPath);
}

constexpr std::uint32_t defaultAvailabilityState = 0;
constexpr std::uint32_t defaultChargerState = 0;
constexpr std::int32_t defaultPilotState = -1;  // no read
constexpr std::int32_t defaultCurrentLimit = 0;

}  // namespace

PbProxy::PbProxy() : framework::dbus::Proxy(serviceName) {}

std::uint32_t PbProxy::getNumberOfPowerBoards() const
{
    return getPropertyOrDefault<guint32>("NumberOfPowerBoards", managerPath, "com.kovanta.Info1.Manager.PowerBoard",
                                         1);
}

std::uint32_t PbProxy::getNumberOfConnectors(std::uint32_t powerBoard) const
{
    return getPropertyOrDefault<guint32>("NumberOfConnectors", framework::ConnectorId(powerBoard).toObjectPath(managerPath),
                                         "com.kovanta.Info1.Board.PowerBoard", 1);
}

std::uint32_t PbProxy::getAvailabilityState(std::uint32_t board, std::uint32_t connector) const
{
    return getPropertyOrDefault<guint32>("AvailabilityState", connectorPath(board, connector), connectorInterface,
                                         defaultAvailabilityState);
}

std::uint32_t PbProxy::getChargerState(std::uint32_t board, std::uint32_t connector) const
{
    return getPropertyOrDefault<guint32>("ChargerState", connectorPath(board, connector), connectorInterface,
                                         defaultChargerState);
}

std::int32_t PbProxy::getPilotState(std::uint32_t board, std::uint32_t connector) const
{
    return getPropertyOrDefault<gint32>("PilotState", connectorPath(board, connector), connectorInterface,
                                        defaultPilotState);
}

std::int32_t PbProxy::getCurrentLimit(std::uint32_t board, std::uint32_t connector) const
{
    return getPropertyOrDefault<gint32>("CurrentLimit", connectorPath(board, connector), connectorInterface,
                                        defaultCurrentLimit);
}

void PbProxy::fillEvent(fsm::Event& event) const
{
    const std::uint32_t board = event.connector.powerBoard;
    const std::uint32_t connector = event.connector.connector;
    event.AvailabilityState.set(getAvailabilityState(board, connector));
    event.ChargerState.set(getChargerState(board, connector));
    event.PilotState.set(getPilotState(board, connector));
    // Signed on the bus; the machine keeps its bit pattern.
    event.CurrentLimit.set(static_cast<std::uint32_t>(getCurrentLimit(board, connector)));
}

void PbProxy::fillDefaults(fsm::Event& event)
{
    event.AvailabilityState.set(defaultAvailabilityState);
    event.ChargerState.set(defaultChargerState);
    event.PilotState.set(defaultPilotState);
    event.CurrentLimit.set(static_cast<std::uint32_t>(defaultCurrentLimit));
}

}  // namespace morvend::dbus
