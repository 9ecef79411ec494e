#include "dbus/PbSignalHandler.hpp"

#include "framework/ConnectorId.hpp"
#include "framework/ConnectorTopology.hpp"
#include "framework/Logger.hpp"
#include "fsm/Event.hpp"
#include "fsm/FsmMap.hpp"

#include <stdexcept>

namespace morvend::dbus {

void PbSignalHandler::onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                          const Dictionary& properties)
{
    if (interfaceName != "com.kovanta.PowerBoardManager2.Connector")
        return;
    const framework::ConnectorId connector = framework::ConnectorId::fromObjectPath(objectPath);
    fsm::Event event(connector);
    for (const auto& [key, value] : properties) {
        guint32 u = 0;
        gint32 i = 0;
        if (key == "AvailabilityState" && extract(value, key, objectPath, u))
            event.AvailabilityState.set(u);
        else if (key == "ChargerState" && extract(value, key, objectPath, u))
            event.ChargerState.set(u);
        else if (key == "CurrentLimit" && extract(value, key, objectPath, i))
            event.CurrentLimit.set(static_cast<std::uint32_t>(i));
        else if (key == "PilotState" && extract(value, key, objectPath, i))
            event.setPilotState(i);
    }
    if (!event.hasAnyValue()) {
        WALLBOX_LOG(6, "No relevant changes in properties received from IF: %s", interfaceName.c_str());
        return;
    }
    try {
        context()->stateMachines->get(connector).postEvent(event);
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "No FSM found for %s: %s", objectPath.c_str(), e.what());
    }
}

void PbSignalHandler::onUpdateChargerLockedByError(const Glib::ustring&, const Glib::ustring& interfaceName,
                                                   const std::vector<std::uint32_t>& errors)
{
    if (interfaceName != "com.kovanta.tessard.EvseStateObserver")
        return;
    const bool locked = !errors.empty();
    for (const auto& [board, connectors] : context()->topology->getPowerBoards()) {
        for (std::uint32_t connector : connectors) {
            fsm::Event event(framework::ConnectorId(board, connector));
            event.LockedByError.set(locked);
            try {
                context()->stateMachines->get(event.connector).postEvent(event);
            } catch (const std::out_of_range& e) {
                WALLBOX_LOG(3, "No FSM found: %s", e.what());
            }
        }
    }
}

}  // namespace morvend::dbus
