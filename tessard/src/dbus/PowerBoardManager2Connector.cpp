/*
 * Serves the state of single connectors from one table of properties, which yields the
 * introspection text, the property reads and the change signals alike. The constructor hooks a
 * callback into the connectors; a report then reaches onChangedKeys, which builds the object path,
 * finds the connector through the same lookup as a bus call and emits one signal. Since the
 * callbacks hold a pointer to this object, guard_ has to be closed before the object goes away.
 */
#include "dbus/PowerBoardManager2Connector.hpp"

#include "dbus/Constants.hpp"
#include "dbus/ExceptionText.hpp"
#include "dbus/PathTargets.hpp"
#include "dbus/SystemBus.hpp"
#include "dbus/UnitValues.hpp"

#include <algorithm>
#include <functional>
#include <glib.h>
#include "framework/Logger.hpp"
#include <map>

namespace dbus {

namespace {

using Connector = PowerBoardManager::ConnectorStatus;

// One property: its name, D-Bus type, how it is read, and whether a change
// of its store key is signalled.
struct Property {
    // Serves both as the D-Bus property name and as the key looked up from change reports, so the
    // two must be spelt alike, including case.
    const char* name;
    // Must agree with the variant that read creates, for instance "i" with int32_t, "x" with
    // gint64 and "ai" with numbersOf over a list. Nothing here compares the two.
    const char* type;
    std::function<Glib::VariantBase(Connector&)> read;
    // Drives both the change annotation in the introspection text and the filter in onChangedKeys,
    // so what is announced and what is sent stay in step.
    bool signalled;
};

const std::vector<Property>& properties()
{
    using std::int32_t;
    using std::int64_t;
    using std::uint32_t;
    using std::uint64_t;
    // Built once, at the first call, and const from then on. C++ makes that initialisation
    // thread-safe, so the loop, the call worker and the notification threads can read the table
    // without a lock. A new property needs just one entry here.
    static const std::vector<Property> table = {
        {"AvailabilityChangeScheduled", "b",
         [](Connector& c) { return Glib::Variant<bool>::create(c.isAvailabilityChangeScheduled()); }, true},
        {"AvailabilityState", "u", [](Connector& c) { return Glib::Variant<uint32_t>::create(c.getAvailabilityState()); },
         true},
        {"CurrentLimit", "i", [](Connector& c) { return Glib::Variant<int32_t>::create(c.getCurrentLimit().value); },
         true},
        {"TotalCharge", "x", [](Connector& c) { return Glib::Variant<gint64>::create(c.getTotalCharge().value); },
         true},
        {"LastCharge", "x", [](Connector& c) { return Glib::Variant<gint64>::create(c.getLastCharge().value); }, true},
        {"ChargerState", "u",
         [](Connector& c) { return Glib::Variant<uint32_t>::create(static_cast<uint32_t>(c.getChargerState())); }, true},
        {"PilotState", "i",
         [](Connector& c) { return Glib::Variant<int32_t>::create(static_cast<int32_t>(c.getPilotState())); }, true},
        {"DeratingMaxAmpere", "i",
         [](Connector& c) { return Glib::Variant<int32_t>::create(c.getDeratingMaxAmpere().value); }, true},
        {"ActualVoltage", "ai", [](Connector& c) { return numbersOf(c.getActualVoltage()); }, true},
        {"ActualCurrent", "ai", [](Connector& c) { return numbersOf(c.getActualCurrent()); }, true},
        {"ActualRealPower", "ai", [](Connector& c) { return numbersOf(c.getActualRealPower()); }, true},
        {"TotalPowerConsumption", "i",
         [](Connector& c) { return Glib::Variant<int32_t>::create(c.getTotalPowerConsumption().value); }, true},
        {"Frequency", "u", [](Connector& c) { return Glib::Variant<uint32_t>::create(c.getFrequency().value); }, true},
        {"AccumulatedEnergy", "x",
         [](Connector& c) { return Glib::Variant<gint64>::create(c.getAccumulatedEnergy().value); }, true},
        {"ChargeTime", "t", [](Connector& c) { return Glib::Variant<guint64>::create(c.getChargeTime().value); }, true},
        {"NumberPhases", "u", [](Connector& c) { return Glib::Variant<uint32_t>::create(c.getNumberOfPhases()); }, true},
        {"VehicleSession", "s",
         [](Connector& c) { return Glib::Variant<Glib::ustring>::create(c.getVehicleSession()); }, true},
        {"PlugCycleCounter", "u", [](Connector& c) { return Glib::Variant<uint32_t>::create(c.getPlugCycleCounter()); },
         false},
        {"ChargingSessionCounter", "u",
         [](Connector& c) { return Glib::Variant<uint32_t>::create(c.getChargingSessionCounter()); }, false},
    };
    return table;
}

// Returns nullptr for a name that is not in the table; callers decide whether that is an error
// (readProperty) or to be skipped (onChangedKeys). The pointer stays valid because the table is
// static and never changes.
const Property* findProperty(const std::string& name)
{
    const auto& table = properties();
    auto found = std::find_if(table.begin(), table.end(), [&](const Property& p) { return name == p.name; });
    return found == table.end() ? nullptr : &*found;
}

Glib::ustring introspectionBody()
{
    Glib::ustring body = "   <method name='Unlock' />\n";
    for (const Property& p : properties())
        body += Interface::readOnlyProperty(p.name, p.type,
                                            p.signalled ? Interface::ChangeSignal::Sent : Interface::ChangeSignal::NotSent);
    return body;
}

// a{sv} with the entries in the order given (GVariant keeps it on the wire).
Glib::VariantBase dictionary(const std::map<std::string, Glib::VariantBase>& entries)
{
    GVariantBuilder builder;
    // Giving the full type here lets an empty map end as a valid empty a{sv}; without it GVariant
    // could not tell the type of an array with no entries.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The "v" in the format boxes the value, so an int32 16000 under CurrentLimit becomes
    // {'CurrentLimit': <16000>}. The cast drops const because the C function takes a plain
    // GVariant pointer; the builder holds its own reference and the map keeps its own.
    for (const auto& [name, value] : entries)
        g_variant_builder_add(&builder, "{sv}", name.c_str(), const_cast<GVariant*>(value.gobj()));
    // The builder returns a floating reference, which the wrapper takes over, so nothing is to be
    // released here.
    return Glib::VariantBase(g_variant_builder_end(&builder));
}

}  // namespace

PowerBoardManager2Connector::PowerBoardManager2Connector(const Dependencies& deps)
    : Interface(deps, names::interfacePrefix + ".PowerBoardManager2.Connector", introspectionBody())
{
    // The lambda captures this, so it is handed out only wrapped by guard_, which can turn the
    // copies held by the core into no-ops later.
    auto callback = guard_.wrap([this](std::uint32_t board, std::uint32_t connector,
                                       const std::vector<std::string>& keys) { onChangedKeys(board, connector, keys); });
    // Once per connector object: the core reports every connector of its
    // board to each callback, so a second registration would double every
    // signal.
    std::vector<Connector*> registered;
    for (const auto& board : dependencies.connectorStatus) {
        for (Connector* connector : board) {
            // Null entries are passed over. A connector list of A, null, B, A leads to two
            // registrations, one for A and one for B.
            if (!connector || std::find(registered.begin(), registered.end(), connector) != registered.end())
                continue;
            connector->registerChangedKeysCallback(callback);
            registered.push_back(connector);
        }
    }
}

PowerBoardManager2Connector::~PowerBoardManager2Connector()
{
    // Has to happen in the destructor body, while the members and the base that onChangedKeys uses
    // still exist.
    guard_.close();
}

// Shared by method calls, property reads and change reports, so all three resolve a path alike.
Connector& PowerBoardManager2Connector::connectorAt(const Glib::ustring& objectPath) const
{
    return connectorOf(dependencies, objectPath);
}

Glib::VariantBase PowerBoardManager2Connector::readProperty(Connector& connector, const Glib::ustring& propertyName)
{
    const Property* property = findProperty(propertyName);
    if (!property)
        throw unknownPropertyError(propertyName);
    return property->read(connector);
}

Interface::Execution PowerBoardManager2Connector::executionOf(const Glib::ustring& methodName,
                                                              const Glib::VariantContainerBase&) const
{
    // Unlock waits for the board's acknowledgement.
    return methodName == "Unlock" ? Execution::Serial : Execution::OnLoop;
}

Glib::VariantContainerBase PowerBoardManager2Connector::onMethodCall(const Glib::ustring&,
                                                                     const Glib::ustring& objectPath,
                                                                     const Glib::ustring& methodName,
                                                                     const Glib::VariantContainerBase&)
{
    // The path is resolved before the method name is checked, so a lookup error wins over an
    // unknown method.
    Connector& connector = connectorAt(objectPath);
    if (methodName != "Unlock")
        throw unknownMethodError(methodName);
    // The reply follows once this returns; an exception from it reaches the caller instead of an
    // empty reply.
    connector.unlockConnector();
    return Glib::VariantContainerBase::create_tuple(std::vector<Glib::VariantBase>{});
}

Glib::VariantBase PowerBoardManager2Connector::onGetProperty(Glib::VariantBase&, const Glib::ustring&,
                                                             const Glib::ustring& objectPath,
                                                             const Glib::ustring& propertyName)
{
    return readProperty(connectorAt(objectPath), propertyName);
}

void PowerBoardManager2Connector::onChangedKeys(std::uint32_t board, std::uint32_t connector,
                                                const std::vector<std::string>& keys) const
{
    // The numbers are turned into the path first because the path is needed twice: to find the
    // connector and as the object the signal is sent from.
    const Glib::ustring objectPath = names::manager2ObjectPath(board, connector);
    // Lookup, reads and sending share one try block, so a value that cannot be read drops the
    // whole signal instead of sending part of the reported keys.
    try {
        Connector& target = connectorAt(objectPath);
        std::map<std::string, Glib::VariantBase> changed;  // byte-wise ascending names
        // Keys without a table entry and unsignalled ones are skipped, and a repeated key is read
        // again and overwrites its entry. The report ChargerState, CurrentLimit, PlugCycleCounter,
        // ChargerState thus gives two entries, ChargerState and CurrentLimit.
        for (const std::string& key : keys) {
            const Property* property = findProperty(key);
            if (property && property->signalled)
                changed[key] = property->read(target);
        }
        // The standard PropertiesChanged arguments (sa{sv}as): the interface name, the changed
        // values and the names of invalidated properties. The last list is empty because the new
        // values are sent along.
        const auto parameters = Glib::VariantContainerBase::create_tuple(
            {Glib::Variant<Glib::ustring>::create(getName()), dictionary(changed),
             Glib::Variant<std::vector<Glib::ustring>>::create({})});
        WALLBOX_LOG(LOG_DEBUG, "signaling PropertiesChanged for object: %s, interface: %s, parameters: %s, ",
                     objectPath.c_str(), getName().c_str(), parameters.print(true).c_str());
        // The signal belongs to the standard Properties interface; getName() therefore travels as
        // the first argument and not as the signal's interface.
        emitOnSystemBus(objectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", parameters);
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Failed to signal PropertiesChanged for object %s: %s", objectPath.c_str(),
                     currentExceptionText().c_str());
    }
}

}  // namespace dbus
