#pragma once

// The peer objects the energy-management registers read and call. Every
// register addresses power board 1, connector 1: the wallbox has one
// connector.

#include "dbus/Peers.hpp"

#include <string>

namespace ems {

// One D-Bus object and interface of a peer service on the system bus.
struct PeerObject {
    const char* service;
    const char* path;
    const char* interface;
};

namespace peerObjects {

// tessard's connector: PilotState i, ChargerState u, ActualCurrent ai (mA),
// ActualRealPower ai (mW), TotalPowerConsumption i (mW), TotalCharge x (Ws),
// LastCharge x (Ws).
inline constexpr PeerObject tessardConnector{dbus::peers::tessard, dbus::peers::tessardConnector,
                                             dbus::peers::tessardConnectorInterface};
// tessard's power boards: CombinedStaticCurrentLimit i (mA).
inline constexpr PeerObject tessardPowerBoards{dbus::peers::tessard, dbus::peers::tessardPowerBoards,
                                               dbus::peers::tessardPowerBoardInterface};
// morvend's connector: Status u, TransactionStatus u, TransactionStartTime u
// and TransactionStopTime u (s since 1970, 0: none).
inline constexpr PeerObject morvendConnector{dbus::peers::morvend, dbus::peers::morvendConnector,
                                             dbus::peers::morvendChargingInterface};
// morvend's box issues: CombinedIssueCode u.
inline constexpr PeerObject morvendBoxIssues{dbus::peers::morvend, dbus::peers::morvendRoot,
                                             dbus::peers::morvendIssuesBoxInterface};
// gatewarden's power board 1: AuthorizedTag s.
inline constexpr PeerObject gatewardenBoard{dbus::peers::gatewarden, dbus::peers::gatewardenBoard,
                                            dbus::peers::gatewardenStateInterface};
// gatewarden's management: RemoteAuthorization (s), RemoteDeauthorization ().
inline constexpr PeerObject gatewardenManagement{dbus::peers::gatewarden, "/com/kovanta/Gatewarden1",
                                                 "com.kovanta.Authorization1.Management"};
// lumend's station object: AddChargingProfiles.
inline constexpr PeerObject lumendStation{dbus::peers::lumend, dbus::peers::lumendStation,
                                          dbus::peers::lumendInterface};

}  // namespace peerObjects

}  // namespace ems
