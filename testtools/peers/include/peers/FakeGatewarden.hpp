#pragma once

#include <peers/PeerService.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace testtools {

struct FakeGatewardenOptions {
    // Number of power-board objects below /com/kovanta/Gatewarden1 and 2.
    unsigned powerBoards = 1;
    // Own the bus name at the end of the constructor; false: call join().
    bool joinBus = true;
    // The setting FreeCharging. gatewarden's default is on; the fake starts
    // as a device configured without it unless this says so.
    bool freeCharging = false;
};

// A stand-in for the authorisation manager gatewarden
// (com.kovanta.gatewarden) with the interfaces that gatewarden's own classes
// describe, on gatewarden's objects:
//
//   /com/kovanta/Gatewarden1               Config1, Authorization1.Management
//   /com/kovanta/Gatewarden2               Config1, Authorization2.Management
//   /com/kovanta/Gatewarden1/PowerBoards/<n>   Authorization1.State
//   /com/kovanta/Gatewarden2/PowerBoards/<n>   Authorization2.State
//
// The state of a board is published on both versions, each change of a
// property in a PropertiesChanged of its own per version, as gatewarden
// does: ChargingAuthStatus (u), AuthorizedTag (s in version 1, (sua{sv})
// with an empty dictionary in version 2) and AuthorizedSession (s, the
// VehicleSession of tessard that the authorisation belongs to; "" for none
// in particular).
//
// RemoteAuthorization (idTag[, type]) authorises every board with the tag
// for the vehicle session the fake holds for the board (setVehicleSession,
// what gatewarden would have read of tessard; "" until set): in
// gatewarden's order AuthorizedSession, ChargingAuthStatus 1, then
// AuthorizedTag; unless setAuthorizesRemotely (false) makes it refuse the
// tag as gatewarden does: the call is answered all the same, and every
// board goes to ChargingAuthStatus 0, its tag and session as they are.
// RemoteDeauthorization sets every board to 0 and, as gatewarden, leaves the
// tag and the session as they are. Both answer no values. A vehicle session set (setVehicleSession) to
// another value than a running authorisation's (not "") ends that
// authorisation as gatewarden does (ChargingAuthStatus 0, the tag and
// session stay; with FreeCharging on, free charging's authorisation
// follows); a running authorisation for no vehicle in particular that is
// not free charging's takes the vehicle session set; "" is tessard's "not
// read" and changes nothing. What the fake changes by itself (these calls,
// FreeCharging and setVehicleSession) is set and announced, as at
// gatewarden, only where a value differs from the present one; the setters
// below always announce.
//
// GetConfiguration of com.kovanta.Config1 (on both roots) answers the
// settings FreeCharging (b) and FreeChargingID (s, gatewarden's default
// "#FreeCharging"); the fake keeps no others and refuses a call that asks
// for another key with org.freedesktop.DBus.Error.NotSupported. A change of
// FreeCharging goes out as gatewarden sends it: ConfigurationChanged
// {"FreeCharging": b} from /com/kovanta/Gatewarden1, then from .../Gatewarden2;
// then every board follows: on, ChargingAuthStatus 1 and AuthorizedTag
// FreeChargingID (type 5); off, ChargingAuthStatus 0. Other methods answer
// UnknownMethod. LearningMode reads false and, as at gatewarden, a Set of it
// fails with PropertyReadOnly.
//
// Defaults: FreeCharging off, every board ChargingAuthStatus 0,
// AuthorizedTag "" and AuthorizedSession ""; with FreeCharging on, every
// board starts authorised with FreeChargingID (for no vehicle in
// particular, AuthorizedSession "").
class FakeGatewarden : public PeerService {
public:
    static constexpr const char* name = "com.kovanta.gatewarden";
    static constexpr const char* rootPath = "/com/kovanta/Gatewarden1";
    static constexpr const char* rootPath2 = "/com/kovanta/Gatewarden2";
    static constexpr const char* managementInterface = "com.kovanta.Authorization1.Management";
    static constexpr const char* managementInterface2 = "com.kovanta.Authorization2.Management";
    static constexpr const char* stateInterface = "com.kovanta.Authorization1.State";
    static constexpr const char* stateInterface2 = "com.kovanta.Authorization2.State";
    static constexpr const char* configInterface = "com.kovanta.Config1";
    // FreeChargingID as gatewarden has it by default; the AuthorizedTag of
    // every board while FreeCharging is on.
    static constexpr const char* freeChargingId = "#FreeCharging";
    // The AuthorizedTag type of a free-charging authorisation.
    static constexpr std::uint32_t freeChargingTagType = 5;

    explicit FakeGatewarden(const std::string& address, FakeGatewardenOptions options = {});
    ~FakeGatewarden() override;

    // "/com/kovanta/Gatewarden1/PowerBoards/<board>" (version 2: Gatewarden2).
    static std::string boardPath(unsigned board, unsigned version = 1);

    void setChargingAuthStatus(unsigned board, std::uint32_t status);
    void setAuthorizedTag(unsigned board, const std::string& tag, std::uint32_t type = 0);
    void setAuthorizedSession(unsigned board, const std::string& session);
    // What gatewarden would have read of tessard's VehicleSession for the
    // board: later grants belong to it (the last one set that is not ""),
    // and a running authorisation of another vehicle session ends (see
    // above).
    void setVehicleSession(unsigned board, const std::string& session);
    // Whether RemoteAuthorization authorises the boards (default true) or
    // refuses the tag, which withdraws them.
    void setAuthorizesRemotely(bool authorizes);
    // Changes the setting FreeCharging as a SetConfiguration at gatewarden
    // does (see above); nothing happens when it does not change.
    void setFreeCharging(bool on);
    bool freeCharging() const;

    // The idTags of the RemoteAuthorization calls received, in order.
    std::vector<std::string> remoteAuthorizations() const;
    // The number of RemoteDeauthorization calls received.
    std::size_t remoteDeauthorizations() const;

private:
    Glib::VariantContainerBase remoteAuthorization(const PeerCall& call);
    Glib::VariantContainerBase remoteDeauthorization(const PeerCall& call);
    Glib::VariantContainerBase getConfiguration(const PeerCall& call) const;
    // Every board as free charging leaves it.
    void applyFreeCharging(bool on);
    // A board's state as gatewarden changes it itself: set and announced
    // only when it differs from the present value.
    void followChargingAuthStatus(unsigned board, std::uint32_t status);
    void followAuthorizedTag(unsigned board, const std::string& tag, std::uint32_t type);
    void followAuthorizedSession(unsigned board, const std::string& session);
    // Free charging's authorisation of the board, as gatewarden grants it.
    void grantFreeCharging(unsigned board);
    std::uint32_t tagTypeOf(unsigned board) const;
    std::string vehicleSession(unsigned board) const;

    const unsigned powerBoards_;
    std::atomic<bool> authorizesRemotely_{true};
    std::atomic<bool> freeCharging_;
    mutable std::mutex sessionsMutex_;  // guards vehicleSessions_
    std::map<unsigned, std::string> vehicleSessions_;
};

}  // namespace testtools
