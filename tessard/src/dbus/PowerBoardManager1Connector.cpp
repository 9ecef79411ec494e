/*
 * Presents a connector through the first-generation property set, driven by one table. The table
 * produces the introspection text in the constructor and also decides how each property is read,
 * so declared and readable names stay the same. A row either has its own reader or is passed by
 * name to PowerBoardManager2Connector::readProperty.
 */
#include "dbus/PowerBoardManager1Connector.hpp"

#include "dbus/Constants.hpp"
#include "dbus/PathTargets.hpp"
#include "dbus/PowerBoardManager2Connector.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace dbus {

namespace {

using Connector = PowerBoardManager::ConnectorStatus;

Glib::VariantBase saturated(const Units::Energy& energy)
{
    // Both bounds are 64-bit so that the clamp happens before the narrowing cast: 3,000,000,000 Ws
    // becomes 2,147,483,647 and not a negative number.
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    return Glib::Variant<std::int32_t>::create(static_cast<std::int32_t>(std::clamp(energy.value, low, high)));
}

// One property: its name, its declared type, and how it is read when it is
// not read as the second-generation property of the same name.
struct Property {
    const char* name;
    // Used only for the introspection text and not checked against the value, so it must match
    // what the reader returns.
    const char* type;
    // Left empty for a property that the second generation serves under the same name.
    std::function<Glib::VariantBase(Connector&)> read;
};

const std::vector<Property>& properties()
{
    // Built once, on first use. The row order is the order of the properties in the introspection
    // text.
    static const std::vector<Property> table = {
        {"CurrentLimit", "i", {}},
        {"TotalCharge", "i", [](Connector& c) { return saturated(c.getTotalCharge()); }},
        {"LastCharge", "i", [](Connector& c) { return saturated(c.getLastCharge()); }},
        {"ChargerState", "u", {}},
        {"PilotState", "i", {}},
        {"ActiveCurrentLimit", "i",
         [](Connector& c) { return Glib::Variant<std::int32_t>::create(c.getActiveCurrentLimit().value); }},
        {"ActualVoltage", "ai", {}},
        {"ActualCurrent", "ai", {}},
        {"ActualRealPower", "ai", {}},
        {"TotalPowerConsumption", "i", {}},
        {"Frequency", "u", {}},
        {"AccumulatedEnergy", "i", [](Connector& c) { return saturated(c.getAccumulatedEnergy()); }},
        {"ChargeTime", "t", {}},
        {"UsedNumberOfPhases", "u",
         [](Connector& c) { return PowerBoardManager2Connector::readProperty(c, "NumberPhases"); }},
        {"PlugCycleCounter", "u", {}},
        {"ChargingSessionCounter", "u", {}},
    };
    return table;
}

Glib::ustring introspectionBody()
{
    Glib::ustring body;
    // The first generation announces no change: its clients poll.
    for (const Property& p : properties())
        body += Interface::readOnlyProperty(p.name, p.type, Interface::ChangeSignal::NotSent);
    return body;
}

}  // namespace

PowerBoardManager1Connector::PowerBoardManager1Connector(const Dependencies& deps)
    : PropertiesOnlyInterface(deps, names::interfacePrefix + ".PowerBoardManager1.Connector", introspectionBody())
{
}

Glib::VariantBase PowerBoardManager1Connector::onGetProperty(Glib::VariantBase&, const Glib::ustring&,
                                                             const Glib::ustring& objectPath,
                                                             const Glib::ustring& propertyName)
{
    // Resolved before the name is looked up, so a bad path is reported as an unknown object even
    // if the property is unknown too.
    Connector& connector = connectorOf(dependencies, objectPath);
    const auto& table = properties();
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const Property& p) { return propertyName == p.name; });
    // Refusing here keeps names that only the second generation declares, such as NumberPhases,
    // from being readable through this interface.
    if (found == table.end())
        throw unknownPropertyError(propertyName);
    // An empty std::function tests false, which sends the row to the shared reader below.
    if (found->read)
        return found->read(connector);
    return PowerBoardManager2Connector::readProperty(connector, propertyName);
}

}  // namespace dbus
