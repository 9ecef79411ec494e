#pragma once

#include "lumend/src/manager/PowerBoardManagerClient.hpp"
#include "lumend/src/manager/SessionStateReader.hpp"

#include <memory>
#include <vector>

namespace charging {

// The daemon's clients of its peers. One instance lives for the whole run;
// the profile manager keeps a reference and reads it at each use.
//
// The members are held through the interfaces the manager uses, so that the
// manager runs in-process against fakes; the daemon stores a dbus::Tessard
// and dbus::Morvend clients here.
struct PeerClients {
    // The power-board manager (a dbus::Tessard in the daemon).
    std::shared_ptr<PowerBoardManagerClient> tessardClient;
    // Wallbox state clients (dbus::Morvend in the daemon): index board - 1,
    // then connector - 1. Each board's list holds only the client of
    // connector 1.
    std::vector<std::vector<std::shared_ptr<SessionStateReader>>> morvendClients;
};

}  // namespace charging
