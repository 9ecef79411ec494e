#pragma once

// Names under which quellan reaches its peers and serves itself.

namespace dbus::peers {

inline constexpr const char* tessard = "com.kovanta.tessard";
inline constexpr const char* morvend = "com.kovanta.morvend";
inline constexpr const char* lumend = "com.kovanta.lumend";
inline constexpr const char* gatewarden = "com.kovanta.gatewarden";

// tessard: CombinedStaticCurrentLimit (i, mA) of the station.
inline constexpr const char* tessardPowerBoards = "/com/kovanta/PowerBoardManager2/PowerBoards";
inline constexpr const char* tessardPowerBoardInterface = "com.kovanta.PowerBoardManager2.PowerBoard";
// tessard: PilotState, ChargerState, ActualCurrent, ... of board 1, connector 1.
inline constexpr const char* tessardConnector = "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1";
inline constexpr const char* tessardConnectorInterface = "com.kovanta.PowerBoardManager2.Connector";

// morvend: SystemReady (b) on State2.Box, CombinedIssueCode (u) on
// State2.Issues.Box, GetListing on State2.Issues.Extension.
inline constexpr const char* morvendRoot = "/com/kovanta/Morvend1";
inline constexpr const char* morvendBoxInterface = "com.kovanta.State2.Box";
inline constexpr const char* morvendIssuesBoxInterface = "com.kovanta.State2.Issues.Box";
inline constexpr const char* morvendIssuesExtensionInterface = "com.kovanta.State2.Issues.Extension";
// morvend: Status, TransactionStatus, ... of board 1, connector 1.
inline constexpr const char* morvendConnector = "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1";
inline constexpr const char* morvendChargingInterface = "com.kovanta.State2.Charging";

// gatewarden: AuthorizedTag (s) of board 1.
inline constexpr const char* gatewardenBoard = "/com/kovanta/Gatewarden1/PowerBoards/1";
inline constexpr const char* gatewardenStateInterface = "com.kovanta.Authorization1.State";

// lumend: AddChargingProfiles / RemoveChargingProfiles for the whole station.
inline constexpr const char* lumendStation = "/com/kovanta/ChargingManagement1/PowerBoards";
inline constexpr const char* lumendInterface = "com.kovanta.ChargingManagement1";

// quellan's own object.
inline constexpr const char* quellanBusName = "com.kovanta.quellan";
inline constexpr const char* quellanObject = "/com/kovanta/Hems1/ModBus";
inline constexpr const char* issuesInterface = "com.kovanta.State2.Issues";
inline constexpr const char* config1Interface = "com.kovanta.Config1";

}  // namespace dbus::peers
