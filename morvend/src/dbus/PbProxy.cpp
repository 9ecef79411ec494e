#include "dbus/PbProxy.hpp"

#include "framework/ConnectorId.hpp"
#include "fsm/Event.hpp"

namespace morvend::dbus {

namespace {

std::string connectorPath(std::uint32_t board, std::uint32_t connector)
{
    return framework::ConnectorId(board, connector).toObjectPath(PbProxy::managerPath);
}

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

std::optional<std::uint32_t> PbProxy::getAvailabilityState(std::uint32_t board, std::uint32_t connector) const
{
    return getProperty<guint32>("AvailabilityState", connectorPath(board, connector), connectorInterface);
}

std::optional<std::uint32_t> PbProxy::getChargerState(std::uint32_t board, std::uint32_t connector) const
{
    return getProperty<guint32>("ChargerState", connectorPath(board, connector), connectorInterface);
}

std::optional<std::int32_t> PbProxy::getPilotState(std::uint32_t board, std::uint32_t connector) const
{
    return getProperty<gint32>("PilotState", connectorPath(board, connector), connectorInterface);
}

std::optional<std::int32_t> PbProxy::getCurrentLimit(std::uint32_t board, std::uint32_t connector) const
{
    return getProperty<gint32>("CurrentLimit", connectorPath(board, connector), connectorInterface);
}

bool PbProxy::fillEvent(fsm::Event& event) const
{
    const std::uint32_t board = event.connector.powerBoard;
    const std::uint32_t connector = event.connector.connector;
    const bool availability = event.AvailabilityState.setIfRead(getAvailabilityState(board, connector));
    const bool charger = event.ChargerState.setIfRead(getChargerState(board, connector));
    const auto pilotRead = getPilotState(board, connector);
    if (pilotRead)
        event.setPilotState(*pilotRead);
    const bool pilot = event.PilotState.present;
    // Signed on the bus; the machine keeps its bit pattern.
    const bool limit = event.CurrentLimit.setIfRead(getCurrentLimit(board, connector));
    return availability && charger && pilot && limit;
}

}  // namespace morvend::dbus
