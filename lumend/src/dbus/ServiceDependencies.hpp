#pragma once

#include <memory>

namespace charging {
class Configuration;
class ChargingManager1;
class PowerBoardStatus;
}  // namespace charging

namespace dbus {

// What the D-Bus service, its interfaces and the wallbox state clients use of
// the daemon's core. Built once at start-up and copied by value;
// `chargingManager` and `powerBoardStatus` point into the one profile
// manager and share its ownership.
struct ServiceDependencies {
    std::shared_ptr<charging::Configuration> configStore;
    std::shared_ptr<charging::ChargingManager1> chargingManager;
    std::shared_ptr<charging::PowerBoardStatus> powerBoardStatus;
};

}  // namespace dbus
