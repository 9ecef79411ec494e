#pragma once

#include "tessard/src/availability/ChargerSwitch.hpp"

#include <functional>

namespace tessardtest {

// The charger's path as the availability logic uses it, on a communication
// handler and without a current limit: the switch, decided again as it goes
// out, then a read of the EVSE status that the caller waits for. Nothing is
// held. `before` (when given) runs before each switch.
template <typename CommunicationHandlerT>
PowerBoardManager::ChargerSwitch::Path switchPath(CommunicationHandlerT& handler, std::function<void()> before = {})
{
    PowerBoardManager::ChargerSwitch::Path path;
    path.send = [&handler, before = std::move(before)](bool enable, const std::function<bool()>& stillWanted,
                                                       bool& sent) {
        if (before)
            before();
        handler.switchCharger(enable, stillWanted, sent);
        handler.triggerUpdateEvseStatus();
    };
    return path;
}

}  // namespace tessardtest
