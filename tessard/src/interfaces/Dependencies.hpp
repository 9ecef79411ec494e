#pragma once

#include "interfaces/Charging_PowerBoardServices.hpp"
#include "interfaces/ComBoardStatus.hpp"
#include "interfaces/Configuration.hpp"
#include "interfaces/ConnectorStatus.hpp"
#include "interfaces/OCPP_ChargingServices.hpp"
#include "interfaces/OCPP_PowerBoardServices.hpp"
#include "interfaces/PowerBoardStatus.hpp"
#include "interfaces/Reboot_ChargingServices.hpp"
#include "interfaces/Reboot_PowerBoardServices.hpp"
#include "interfaces/State2Issues.hpp"

#include <vector>

namespace dbus {

// Everything through which tessard's D-Bus side reaches the core. Start-up
// fills it before it creates the D-Bus service; every interface object keeps
// a copy. All pointers are non-owning: the core owns the objects and
// outlives the D-Bus service.
//
// Levels: a system field serves object paths without a power-board number;
// a per-board list is indexed by power-board number - 1; a per-connector
// list by power-board number - 1, then connector number - 1. The number of
// power boards is the length of powerBoardStatus, the number of connectors
// of a board the length of its row in connectorStatus; both must agree with
// the connectors-per-board list given to DBusServices::create.
//
// tessard fills it for one board with one connector: every power-board field
// points at the power-board facade (through the named base), every charging
// field (the OCPP and reboot charging services and the charging
// configurations) at the charging signal router; lists have one entry.
struct Dependencies {
    Interfaces::Explicit::OCPP_ChargingServices* ocppChargingServices = nullptr;
    Interfaces::Explicit::OCPP_PowerBoardServices* ocppPowerBoardServices = nullptr;
    Interfaces::Explicit::Reboot_ChargingServices* rebootChargingServices = nullptr;
    Interfaces::Explicit::Reboot_PowerBoardServices* rebootPowerBoardServices = nullptr;
    PowerBoardManager::ComBoardStatus* comBoardStatus = nullptr;
    std::vector<PowerBoardManager::PowerBoardStatus*> powerBoardStatus;
    std::vector<std::vector<PowerBoardManager::ConnectorStatus*>> connectorStatus;
    // The power board's configuration, at system, container, board and
    // connector level.
    configuring::Configuration* systemConfiguration = nullptr;
    configuring::Configuration* powerBoardsConfiguration = nullptr;
    std::vector<configuring::Configuration*> powerBoardConfigurations;
    std::vector<std::vector<configuring::Configuration*>> connectorConfigurations;
    // The charging configuration, at the same levels.
    configuring::Configuration* chargingSystemConfiguration = nullptr;
    configuring::Configuration* chargingPowerBoardsConfiguration = nullptr;
    std::vector<configuring::Configuration*> chargingConfigurations;
    std::vector<std::vector<configuring::Configuration*>> chargingConnectorConfigurations;
    Charging::Charging_PowerBoardServices* chargingServices = nullptr;
    std::vector<Charging::Charging_PowerBoardServices*> chargingServicesPerBoard;
    PowerBoardManager::State2Issues* state2Issues = nullptr;
    std::vector<PowerBoardManager::State2Issues*> state2IssuesPerBoard;
    std::vector<std::vector<PowerBoardManager::State2Issues*>> state2IssuesPerConnector;
};

}  // namespace dbus
