/*
 * Turns one list of errors into a locked flag and posts it to the state machine of each connector
 * in the topology.
 */
#include "dbus/PbSignalHandler.hpp"

#include "framework/ConnectorId.hpp"
#include "framework/ConnectorTopology.hpp"
#include "framework/Logger.hpp"
#include "fsm/Event.hpp"
#include "fsm/FsmMap.hpp"

#include <stdexcept>

namespace morvend::dbus {

void PbSignalHandler::onUpdateChargerLockedByError(const Glib::ustring&, const Glib::ustring& interfaceName,
                                                   const std::vector<std::uint32_t>& errors)
{
    if (interfaceName != "com.kovanta.tessard.EvseStateObserver")
        return;
    // Only emptiness counts: {7} and {7, 9} both give true, an empty list gives false.
    const bool locked = !errors.empty();
    for (const auto& [board, connectors] : context()->topology->getPowerBoards()) {
        for (std::uint32_t connector : connectors) {
            fsm::Event event(framework::ConnectorId(board, connector));
            event.LockedByError.set(locked);
            // Caught inside the loop, so that a missing machine does not end the round for the
            // connectors after it.
            try {
                context()->stateMachines->get(event.connector).postEvent(event);
            } catch (const std::out_of_range& e) {
                WALLBOX_LOG(3, "No FSM found: %s", e.what());
            }
        }
    }
}

}  // namespace morvend::dbus
