#pragma once

#include <memory>
#include <vector>

namespace dbus {
class Tessard;
class Morvend;
}  // namespace dbus

namespace charging {

// The daemon's clients of its peers. One instance lives for the whole run;
// the profile manager keeps a reference and reads it at each use.
struct PeerClients {
    // The power-board manager.
    std::shared_ptr<dbus::Tessard> tessardClient;
    // Wallbox state clients: index board - 1, then connector - 1. Each board's
    // list holds only the client of connector 1.
    std::vector<std::vector<std::shared_ptr<dbus::Morvend>>> morvendClients;
};

}  // namespace charging
