/*
 * Turns one configuration signal into state-machine events. The handler first gathers the value it
 * knows into an event without a connector, then walks the topology, merges that value into a fresh
 * event for each connector and posts it.
 */
#include "dbus/AuthSignalHandler.hpp"

#include "framework/ConnectorId.hpp"
#include "framework/ConnectorTopology.hpp"
#include "framework/Logger.hpp"
#include "fsm/FsmMap.hpp"

#include <stdexcept>

namespace morvend::dbus {

void AuthSignalHandler::post(const fsm::Event& event, const Glib::ustring& objectPath) const
{
    try {
        // Caught here for one event at a time, so that a missing machine does not end the caller's
        // loop over the connectors.
        context()->stateMachines->get(event.connector).postEvent(event);
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "No FSM found for %s: %s", objectPath.c_str(), e.what());
    }
}

void AuthSignalHandler::onConfigurationChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                               const Dictionary& configuration)
{
    if (interfaceName != "com.kovanta.Config1")
        return;
    fsm::Event inputs;
    for (const auto& [key, value] : configuration) {
        bool freeCharging = false;
        // A value that extract refuses leaves the event empty, and the signal then ends like one
        // without the key.
        if (key == "FreeCharging" && extract(value, key, objectPath, freeCharging))
            inputs.FreeCharging.set(freeCharging);
    }
    if (!inputs.hasAnyValue()) {
        WALLBOX_LOG(6, "No relevant changes in configuration received from OBJ:%s IF: %s", objectPath.c_str(),
                      interfaceName.c_str());
        return;
    }
    for (const auto& [board, connectors] : context()->topology->getPowerBoards()) {
        for (std::uint32_t connector : connectors) {
            fsm::Event event(framework::ConnectorId(board, connector));
            event.merge(inputs);
            post(event, objectPath);
        }
    }
}

}  // namespace morvend::dbus
