#pragma once

// dbus::ChargingManagement1: com.kovanta.ChargingManagement1 on the container
// object (the station as a whole, power-board index 0) and on the object of
// every power board (index n).
//
// A thin adapter: it works out the power board from the object path, checks
// the argument types, decodes the arguments (ChargingManagement1Codec.hpp)
// and hands the call to the profile manager (charging::ChargingManager1 of
// the dependency bundle), whose refusals become the error replies.
//
//   AddChargingProfiles (a(uuuu(ua(uia{sv})a{sv})a{sv}) chargingProfile)
//   RemoveChargingProfiles (aa{sv} queries)
//   GetCompositeSchedule (u duration, a{sv} infos)
//       -> (u scheduleStart, u unit, a(uia{sv}) schedulePeriod, a{sv} infos)
//
// Errors (thrown; DBusService answers Failed with the text unless noted):
//   "Powerboard index is out-of-range"              std::out_of_range: board 0 or above N
//   "Parameter format string is not as expected"   std::invalid_argument
//   std::bad_cast                                   `unit` in infos, or a query value, not of type u
//   std::exception                                  a profile that cannot be decoded
//   UNKNOWN_METHOD "method <name> unknown"          any other method
//   whatever the profile manager throws

#include "lumend/src/dbus/Interface.hpp"
#include "lumend/src/util/Clock.hpp"

#include <memory>

namespace dbus {

class ChargingManagement1 : public Interface {
public:
    // `numberOfPowerBoards` is N; `clock` gives the time of a composite
    // schedule request (the system clock when null).
    ChargingManagement1(const ServiceDependencies& dependencies, unsigned numberOfPowerBoards,
                        std::shared_ptr<const charging::Clock> clock = nullptr);

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;

    // GetCompositeSchedule reads the board's maxima from tessard.
    bool waitsForPeer(const Glib::ustring& methodName) const override;

    // The power-board index that `objectPath` names: the digits after the
    // last "/PowerBoards/", or 0 (the station) when there are none. Logs
    // "Got method call for powerboard: %d" (debug) for a board path; throws
    // std::out_of_range "Powerboard index is out-of-range" for 0, for more
    // than `numberOfPowerBoards` and for a number too large to read.
    static unsigned powerBoardIndex(const std::string& objectPath, unsigned numberOfPowerBoards);

    // The introspection body of the interface.
    static std::string introspectionBody();

private:
    Glib::VariantContainerBase getCompositeSchedule(const Glib::VariantContainerBase& parameters, unsigned board);

    const unsigned numberOfPowerBoards_;
    const std::shared_ptr<const charging::Clock> clock_;
};

// Throws std::invalid_argument "Parameter format string is not as expected"
// unless `parameters` is a value of the D-Bus type `format`, e.g. "(aa{sv})".
void requireParameterFormat(const Glib::VariantContainerBase& parameters, const char* format);

}  // namespace dbus
