/*
 * Checks requests for the charging limit and turns them into calls on the first board, and passes
 * availability changes to one board or to all. The checks stand in functions of their own because
 * they run twice: wishOf uses them while deciding whether a waiting call may be replaced, and
 * onMethodCall runs them again just before it acts. The commands that reach the board are marked
 * Serial; property reads are answered from the first board directly.
 */
#include "dbus/PowerBoardManager2PowerBoard.hpp"

#include "dbus/BoardCommands.hpp"
#include "dbus/Constants.hpp"
#include "dbus/PathTargets.hpp"
#include "dbus/UnitValues.hpp"

#include <map>
#include <stdexcept>

namespace dbus {

namespace {

using Board = Charging::Charging_PowerBoardServices;
using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

// The type must match exactly: a powerLimit sent as "u" or "x" is refused even if its number would
// fit an int32.
template <typename T>
T valueOf(const Glib::VariantBase& value)
{
    // std::bad_cast for another type: no conversion between number types.
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

// The limit a limitation dictionary asks for, checked.
struct Limitation {
    // Selects the unit of value: mW when true, mA when false.
    bool power = false;  // else a current
    std::int32_t value = 0;
};

// Touches no board, so wishOf can call it just to learn whether it throws. A dictionary with
// currentLimit 16000 and no numberPhases gives {false, 16000}, a limit of 16 A.
Limitation limitationOf(const Glib::VariantContainerBase& parameters)
{
    // The null test must come first, as there is no type string to ask for without a variant
    // behind the wrapper.
    if (!parameters.gobj() || parameters.get_type_string() != "(a{sv})")
        throw std::invalid_argument("Parameter format string is not as expected");
    const Glib::VariantBase infos = commands::argument(parameters, 0);
    if (infos.get_type_string() != "a{sv}")
        throw std::invalid_argument("Infos parameter format string \"" + infos.get_type_string() +
                                    "\" is not as expected \"a{sv}\".");
    const Dictionary dictionary = valueOf<Dictionary>(infos);
    const auto power = dictionary.find("powerLimit");
    const auto current = dictionary.find("currentLimit");
    if (power == dictionary.end() && current == dictionary.end())
        throw std::invalid_argument("No limit given. Neither power nor current. Exactly one is needed.");
    if (power != dictionary.end() && current != dictionary.end())
        throw std::invalid_argument("Found both, power and current limit! Only one allowed at a time.");
    const auto phases = dictionary.find("numberPhases");
    // An absent numberPhases is accepted. If present it has to be a "u" of 3; a 3 sent as "i"
    // already fails in valueOf.
    if (phases != dictionary.end() && valueOf<std::uint32_t>(phases->second) != 3)
        throw std::invalid_argument("Number of used phases must be 3.");
    // The two checks above leave exactly one of the iterators valid, so the one chosen here can be
    // dereferenced.
    const bool isPower = power != dictionary.end();
    const std::int32_t limit = valueOf<std::int32_t>((isPower ? power : current)->second);
    // A negative limit has no meaning for the board; it is refused before
    // the core turns it into a command.
    if (limit < 0)
        throw std::invalid_argument("A limit must not be negative.");
    // Zero passes the check and goes to the board as a limit like any other.
    return {isPower, limit};
}

// Checks the limitation dictionary and sets the limit on `board`.
void updateChargingLimitations(Board& board, const Glib::VariantContainerBase& parameters)
{
    // Everything that can be wrong with the arguments throws here, before a setter is called.
    const Limitation limitation = limitationOf(parameters);
    if (limitation.power)
        board.setPowerLimit(Units::Power(limitation.value));
    else
        board.setCurrentLimit(Units::Current(limitation.value));
}

void checkNoParameters(const Glib::VariantContainerBase& parameters)
{
    // A null container counts as no parameters; get_n_children is asked only when there is a
    // variant.
    const gsize given = parameters.gobj() ? parameters.get_n_children() : 0;
    if (given != 0)
        throw std::invalid_argument("RemoveChargingLimitations has no parameters, but " + std::to_string(given) +
                                    "parameters given.");
}

void removeChargingLimitations(Board& board, const Glib::VariantContainerBase& parameters)
{
    checkNoParameters(parameters);
    // The same reset is used whether the limit was given as power or as current.
    board.resetCurrentLimit();
}

}  // namespace

PowerBoardManager2PowerBoard::PowerBoardManager2PowerBoard(const Dependencies& deps)
    : Interface(deps, names::interfacePrefix + ".PowerBoardManager2.PowerBoard",
                "   <method name='ChangeAvailability'>\n"
                "    <arg type='u' name='state' direction='in'/>\n"
                "    <arg type='u' name='executionState' direction='out'/>\n"
                "   </method>\n"
                "   <method name='UpdateChargingLimitations'>\n"
                "    <arg type='a{sv}' name='infos' direction='in'/>\n"
                "   </method>\n"
                "   <method name='RemoveChargingLimitations'/>\n" +
                    readOnlyProperty("CombinedStaticCurrentLimit", "i", ChangeSignal::NotSent) +
                    readOnlyProperty("Temperatures", "ad", ChangeSignal::NotSent))
{
}

Interface::Execution PowerBoardManager2PowerBoard::executionOf(const Glib::ustring& methodName,
                                                               const Glib::VariantContainerBase&) const
{
    // An unknown method stays on the loop, where onMethodCall ends it with an error.
    if (methodName == "ChangeAvailability" || methodName == "UpdateChargingLimitations" ||
        methodName == "RemoveChargingLimitations")
        return Execution::Serial;
    return Execution::OnLoop;
}

std::string PowerBoardManager2PowerBoard::wishOf(const Glib::ustring&, const Glib::ustring& methodName,
                                                const Glib::VariantContainerBase& parameters) const
{
    // Both set the limit of the first board, whatever the path; a call that
    // its checks refuse replaces nothing.
    try {
        // The result is dropped on purpose; what matters is whether the check throws.
        if (methodName == "UpdateChargingLimitations")
            (void)limitationOf(parameters);
        else if (methodName == "RemoveChargingLimitations")
            checkNoParameters(parameters);
        else
            return {};
    } catch (...) {
        // Empty means that the call states no wish. The exception is not lost to the caller,
        // because the same check throws again in onMethodCall.
        return {};
    }
    // One text for both methods lets a waiting removal replace an earlier update and the other way
    // round, since both decide the same limit. ChangeAvailability returns an empty text above and
    // so never joins them.
    return "UpdateChargingLimitations or RemoveChargingLimitations of power board 1";
}

Glib::VariantContainerBase PowerBoardManager2PowerBoard::onMethodCall(const Glib::ustring&,
                                                                      const Glib::ustring& objectPath,
                                                                      const Glib::ustring& methodName,
                                                                      const Glib::VariantContainerBase& parameters)
{
    // Resolved for every method, ChangeAvailability included, so an error from this lookup ends
    // that call too, although it does not use the first board.
    Board& first = existing(dependencies.chargingServices, objectPath);
    if (methodName == "ChangeAvailability") {
        // The argument is checked before changeAvailability starts, so a bad state cannot leave
        // some boards changed and others not.
        const std::uint32_t state = commands::availabilityState(parameters);
        return Glib::VariantContainerBase::create_tuple(
            Glib::Variant<std::uint32_t>::create(changeAvailability(objectPath, state)));
    }
    if (methodName == "UpdateChargingLimitations") {
        updateChargingLimitations(first, parameters);
        return commands::emptyReply();
    }
    if (methodName == "RemoveChargingLimitations") {
        removeChargingLimitations(first, parameters);
        return commands::emptyReply();
    }
    throw unknownMethodError(methodName);
}

std::uint32_t PowerBoardManager2PowerBoard::changeAvailability(const Glib::ustring& objectPath,
                                                               std::uint32_t state) const
{
    if (namesBoard(objectPath))
        return boardEntryOf(dependencies.chargingServicesPerBoard, objectPath).changeAvailability(state);
    // An exception of one board ends the call; the boards before it keep
    // their new state.
    std::uint32_t result = 1;
    // Each board overwrites the result of the one before it, so the reply tells the outcome of the
    // last board that is present. Boards that return 0, are null and return 2 give 2; a list
    // without a board gives the initial 1.
    for (Board* board : dependencies.chargingServicesPerBoard) {
        if (board)
            result = board->changeAvailability(state);
    }
    return result;
}

Glib::VariantBase PowerBoardManager2PowerBoard::onGetProperty(Glib::VariantBase&, const Glib::ustring&,
                                                              const Glib::ustring& objectPath,
                                                              const Glib::ustring& propertyName)
{
    // The path does not select a board here: both properties are read from the first one, even
    // below another board's path.
    Board& first = existing(dependencies.chargingServices, objectPath);
    if (propertyName == "CombinedStaticCurrentLimit")
        return Glib::Variant<std::int32_t>::create(first.getCombinedStaticCurrentLimit().value);
    if (propertyName == "Temperatures")
        return numbersOf(first.getTemperatures());
    throw unknownPropertyError(propertyName);
}

}  // namespace dbus
