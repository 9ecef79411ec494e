/*
 * Answers the D-Bus calls for adding and removing charging profiles and for reading a composite
 * schedule. onMethodCall derives the board from the object path, then picks the method, checks the
 * parameter types and passes the decoded arguments to the profile manager. The type check has to
 * come before any child is taken out of the parameters. Failures leave as exceptions, and no state
 * is changed here between calls.
 */
#include "lumend/src/dbus/ChargingManagement1.hpp"

#include "framework/Logger.hpp"
#include "lumend/src/dbus/ChargingManagement1Codec.hpp"

#include <glib.h>

#include <cctype>
#include <map>
#include <stdexcept>

namespace dbus {

namespace {

// The parameters of a D-Bus call form a tuple, hence the outer parentheses around the argument
// types. The signatures in introspectionBody must agree: "aa{sv}" there is "(aa{sv})" here.
const char* const addFormat = "(a(uuuu(ua(uia{sv})a{sv})a{sv}))";
const char* const removeFormat = "(aa{sv})";
const char* const scheduleFormat = "(ua{sv})";

// Rate unit of a composite schedule when the request names none: current.
constexpr std::uint32_t defaultUnit = 1;

// A missing manager becomes an exception, so the call fails and no null pointer is dereferenced.
charging::ChargingManager1& managerOf(const ServiceDependencies& dependencies)
{
    if (!dependencies.chargingManager)
        throw std::logic_error("No charging profile manager");
    return *dependencies.chargingManager;
}

// The digits after the last "/PowerBoards/" that is followed by a digit
// (what the search of ".*/PowerBoards/(\d+)" captures); empty when there is
// none.
std::string boardDigits(const std::string& objectPath)
{
    static const std::string marker = "/PowerBoards/";
    // The search runs from the end to the front. In "/PowerBoards/2/PowerBoards/x" the last marker
    // has no digit behind it, so the loop moves on to the earlier one and returns "2".
    std::size_t position = objectPath.rfind(marker);
    while (position != std::string::npos) {
        const std::size_t first = position + marker.size();
        std::size_t last = first;
        // std::isdigit is undefined for negative values, which a plain char can have, hence the
        // cast.
        while (last < objectPath.size() && std::isdigit(static_cast<unsigned char>(objectPath[last])))
            ++last;
        if (last > first)
            return objectPath.substr(first, last - first);
        // At position 0 the subtraction below would wrap to npos; rfind would then start at the
        // end again and the loop would not finish.
        if (position == 0)
            break;
        position = objectPath.rfind(marker, position - 1);
    }
    return {};
}

Glib::VariantContainerBase firstChild(const Glib::VariantContainerBase& parameters)
{
    // Both methods that use this take a single argument, and their format check has already
    // passed, so child 0 exists.
    Glib::VariantContainerBase child;
    parameters.get_child(child, 0);
    return child;
}

}  // namespace

void requireParameterFormat(const Glib::VariantContainerBase& parameters, const char* format)
{
    // A default-constructed container wraps a null pointer, which must be ruled out before the
    // GLib call. That call takes a non-const pointer, hence the cast.
    if (!parameters.gobj() || !g_variant_check_format_string(const_cast<GVariant*>(parameters.gobj()), format, FALSE))
        throw std::invalid_argument("Parameter format string is not as expected");
}

ChargingManagement1::ChargingManagement1(const ServiceDependencies& dependencies, unsigned numberOfPowerBoards,
                                         std::shared_ptr<const charging::Clock> clock)
    : Interface(dependencies, fullName("ChargingManagement1"), introspectionBody()),
      numberOfPowerBoards_(numberOfPowerBoards),
      clock_(clock ? std::move(clock) : std::make_shared<charging::SystemClock>())
{
}

std::string ChargingManagement1::introspectionBody()
{
    // The out arguments must keep the order and types of the tuple that compositeScheduleVariant
    // builds, since that tuple is the reply.
    return methodXml("AddChargingProfiles", {{"a(uuuu(ua(uia{sv})a{sv})a{sv})", "chargingProfile", "in"}}) +
           methodXml("RemoveChargingProfiles", {{"aa{sv}", "queries", "in"}}) +
           methodXml("GetCompositeSchedule", {{"u", "duration", "in"},
                                              {"a{sv}", "infos", "in"},
                                              {"u", "scheduleStart", "out"},
                                              {"u", "unit", "out"},
                                              {"a(uia{sv})", "schedulePeriod", "out"},
                                              {"a{sv}", "infos", "out"}});
}

bool ChargingManagement1::waitsForPeer(const Glib::ustring& methodName) const
{
    // The spelling must match the branch in onMethodCall, or the call would be reported as one
    // that does not wait.
    return methodName == "GetCompositeSchedule";
}

unsigned ChargingManagement1::powerBoardIndex(const std::string& objectPath, unsigned numberOfPowerBoards)
{
    const std::string digits = boardDigits(objectPath);
    // A path without a board number means the station and gives 0, whereas an explicit
    // "/PowerBoards/0" is refused further down.
    if (digits.empty())
        return 0;
    // A number too large to convert is refused like every other number
    // outside 1..N.
    unsigned long board = 0;
    try {
        // The text is non-empty and holds digits alone, so overflow is the one conversion failure
        // that can occur.
        board = std::stoul(digits);
    } catch (const std::out_of_range&) {
        board = 0;
    }
    WALLBOX_LOG(LOG_DEBUG, "Got method call for powerboard: %d", static_cast<int>(board));
    // With two boards, 1 and 2 pass while 0 and 3 throw. The comparison is made on the unsigned
    // long, so where that type is wider a huge number cannot wrap into the valid range through the
    // cast below.
    if (board == 0 || board > numberOfPowerBoards)
        throw std::out_of_range("Powerboard index is out-of-range");
    return static_cast<unsigned>(board);
}

Glib::VariantContainerBase ChargingManagement1::onMethodCall(const Glib::ustring&, const Glib::ustring& objectPath,
                                                             const Glib::ustring& methodName,
                                                             const Glib::VariantContainerBase& parameters)
{
    // The board comes first: a call on a board that does not exist fails so
    // whatever its method.
    const unsigned board = powerBoardIndex(objectPath, numberOfPowerBoards_);
    if (methodName == "AddChargingProfiles") {
        requireParameterFormat(parameters, addFormat);
        addChargingProfiles(managerOf(dependencies_), firstChild(parameters), board);
        // The method has no out arguments, so an empty container is returned.
        return {};
    }
    if (methodName == "RemoveChargingProfiles") {
        requireParameterFormat(parameters, removeFormat);
        removeChargingProfiles(managerOf(dependencies_), firstChild(parameters), board);
        return {};
    }
    // The format check for this method sits in getCompositeSchedule, after the clock has been
    // read.
    if (methodName == "GetCompositeSchedule")
        return getCompositeSchedule(parameters, board);
    throw unknownMethodError(methodName);
}

Glib::VariantContainerBase ChargingManagement1::getCompositeSchedule(const Glib::VariantContainerBase& parameters,
                                                                     unsigned board)
{
    // The time of the request is taken before anything else.
    const charging::EpochSeconds now = clock_->now();
    requireParameterFormat(parameters, scheduleFormat);
    Glib::Variant<guint32> duration;
    parameters.get_child(duration, 0);
    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> infos;
    parameters.get_child(infos, 1);

    std::uint32_t unit = defaultUnit;
    const auto requested = infos.get();
    // Just "unit" is looked up and other keys are ignored. Without it the unit is 1; a value of
    // another integer type is refused by the cast, not converted.
    const auto found = requested.find("unit");
    if (found != requested.end())
        unit = Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(found->second).get();

    // The board's schedule is computed for the time taken at the top, however long the manager
    // needs to answer.
    return compositeScheduleVariant(managerOf(dependencies_).getCompositeSchedule(now, duration.get(), unit, board));
}

}  // namespace dbus
