#pragma once

#include "dbus/Interface.hpp"

namespace dbus {

// com.kovanta.PowerBoardManager2.PowerBoard on manager 2 + "/PowerBoards"
// (the container) and on every board object below it: the charging limit
// that the charging daemon sends once per second, the operator's
// availability command, and the board's static current limit and
// temperatures.
//
// Every member except ChangeAvailability acts on the first board, whatever
// board object or the container the call names. ChangeAvailability acts on
// the board of the path, or on every board (in board order) on the
// container. The methods run on the call worker (they wait for the board);
// the checks of their arguments all run before the core is called, so a
// refused call changes nothing.
//
// UpdateChargingLimitations(a{sv} infos): exactly one of "powerLimit" (i,
// mW) and "currentLimit" (i, mA), not negative; optionally "numberPhases"
// (u), which must be 3; other keys are ignored.
//
// UpdateChargingLimitations and RemoveChargingLimitations set one wish, the
// limit of the first board: of several that wait on the call worker (a
// tessard that was busy or hung), only the latest is carried out, the
// earlier ones are answered "replaced" (CallWorkers).
class PowerBoardManager2PowerBoard : public Interface {
public:
    explicit PowerBoardManager2PowerBoard(const Dependencies& dependencies);

    Execution executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const override;
    std::string wishOf(const Glib::ustring& objectPath, const Glib::ustring& methodName,
                       const Glib::VariantContainerBase& parameters) const override;
    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;
    Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                    const Glib::ustring& objectPath, const Glib::ustring& propertyName) override;

private:
    // The result of the board of the path, or of the last board (1 for none).
    std::uint32_t changeAvailability(const Glib::ustring& objectPath, std::uint32_t state) const;
};

}  // namespace dbus
