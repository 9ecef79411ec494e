// PowerBoardManager2.Connector: values and wire types, Unlock, the
// PropertiesChanged that each change report of the core gives, and errors.

#include "DBusErrorMatchers.hpp"
#include "RunningService.hpp"

#include "dbus/PowerBoardManager2Connector.hpp"

#include <gtest/gtest.h>
#include <map>
#include <syslog.h>

namespace {

using tessardtest::connectorInterface;
using tessardtest::connectorPath;
using tessardtest::RunningService;
using tessardtest::throwsDBusError;

// Unwraps the reply of Properties.Get, a tuple whose single child is a variant holding the value.
// The result is the inner value, so its type string is the property's own, for example "ai", and
// not "v".
Glib::VariantBase value(const testtools::CallResult& result)
{
    Glib::Variant<Glib::VariantBase> boxed;
    result.reply.get_child(boxed, 0);
    return boxed.get();
}

// Property name to (wire type, GVariant text) as the fake board's defaults give them.
const std::vector<std::tuple<std::string, std::string, std::string>> properties = {
    {"AvailabilityChangeScheduled", "b", "false"},
    {"AvailabilityState", "u", "1"},
    {"CurrentLimit", "i", "16000"},
    {"TotalCharge", "x", "90000000000"},
    {"LastCharge", "x", "7000000"},
    {"ChargerState", "u", "1"},
    {"PilotState", "i", "1"},
    {"DeratingMaxAmpere", "i", "32000"},
    {"ActualVoltage", "ai", "[230100, 230200, 230300]"},
    {"ActualCurrent", "ai", "[16001, 16002, 16003]"},
    {"ActualRealPower", "ai", "[3680001, 3680002, 3680003]"},
    {"TotalPowerConsumption", "i", "11040000"},
    {"Frequency", "u", "50000"},
    {"AccumulatedEnergy", "x", "5000000000"},
    {"ChargeTime", "t", "3600"},
    {"NumberPhases", "u", "3"},
    {"PlugCycleCounter", "u", "0"},
    {"ChargingSessionCounter", "u", "0"},
    {"VehicleSession", "s", "'0123456789abcdef0123456789abcdef'"},
};

// The (s a{sv} as) of a PropertiesChanged: interface and changed entries in wire order.
std::pair<std::string, std::vector<std::pair<std::string, Glib::VariantBase>>>
changed(const tessardtest::ReceivedSignal& signal)
{
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(signal.parameters.get_type_string(), "(sa{sv}as)");
    Glib::Variant<Glib::ustring> interface;
    signal.parameters.get_child(interface, 0);
    Glib::VariantContainerBase dictionary;
    signal.parameters.get_child(dictionary, 1);
    // Entries go into a vector one at a time. Reading the dictionary into a map would sort the
    // names and merge repeated ones, and the tests could then check neither the order nor that a
    // property appears once.
    std::vector<std::pair<std::string, Glib::VariantBase>> entries;
    for (gsize i = 0; i < dictionary.get_n_children(); ++i) {
        Glib::Variant<std::tuple<Glib::ustring, Glib::VariantBase>> entry;
        dictionary.get_child(entry, i);
        entries.emplace_back(std::get<0>(entry.get()), std::get<1>(entry.get()));
    }
    Glib::Variant<std::vector<Glib::ustring>> invalidated;
    signal.parameters.get_child(invalidated, 2);
    // Changed properties are sent with their new values, so the list of names that a client would
    // have to read again stays empty.
    EXPECT_TRUE(invalidated.get().empty());
    return {interface.get(), entries};
}

// Tests that use a bus share this set-up; the one for refused objects further down calls the
// interface directly and does without it.
class ConnectorTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

// Reads all 19 properties twice, before and after the board has data. Before, four have values and
// VehicleSession is empty; the other 14 fail.
TEST_F(ConnectorTest, StoreValuesNeedDataThenHaveTheirWireTypes)
{
    RunningService service(bus);
    // These four can be read before the board has delivered data. A new property that does not
    // depend on that data belongs in this map as well as in the table above.
    const std::map<std::string, bool> alwaysThere = {{"AvailabilityChangeScheduled", true},
                                                     {"AvailabilityState", true},
                                                     {"PlugCycleCounter", true},
                                                     {"ChargingSessionCounter", true}};
    for (const auto& [name, type, text] : properties) {
        SCOPED_TRACE("before data: " + name);
        const auto result = service.get(connectorPath, connectorInterface, name);
        // The identity is "" (not read yet) rather than an error.
        EXPECT_EQ(result.ok, alwaysThere.count(name) == 1 || name == "VehicleSession");
        if (name == "VehicleSession") {
            EXPECT_EQ(value(result).print(false), "''");
        }
        if (!result.ok) {
            EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.Failed");
            // The text tells a client that the value is not there yet, so no default such as 0 is
            // passed off as a reading.
            EXPECT_EQ(result.errorMessage, "Invalid data");
        }
    }
    // From here on the board has data, with the fake's default values, and no property may fail
    // any more.
    service.board().setData({});
    for (const auto& [name, type, text] : properties) {
        SCOPED_TRACE(name);
        const auto result = service.get(connectorPath, connectorInterface, name);
        ASSERT_TRUE(result.ok) << result.errorMessage;
        EXPECT_EQ(value(result).get_type_string(), type);
        // print(false) leaves out type annotations, so an int64 prints as plain 90000000000. That
        // is why the type string is compared separately on the line before.
        EXPECT_EQ(value(result).print(false), text);
    }
    // GetAll reads every property the same way.
    const auto all = service.call(connectorPath, "org.freedesktop.DBus.Properties", "GetAll",
                                  Glib::VariantContainerBase::create_tuple(
                                      Glib::Variant<Glib::ustring>::create(connectorInterface)));
    ASSERT_TRUE(all.ok) << all.errorMessage;
    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> dictionary;
    all.reply.get_child(dictionary, 0);
    // Only the count is compared, since the values were checked one by one above. A property left
    // out of GetAll, or one missing from the table, makes the sizes differ.
    EXPECT_EQ(dictionary.get().size(), properties.size());
}

TEST_F(ConnectorTest, UnlockRunsTheCoreCommand)
{
    RunningService service(bus);
    const auto result = service.call(connectorPath, connectorInterface, "Unlock");
    ASSERT_TRUE(result.ok) << result.errorMessage;
    EXPECT_EQ(result.reply.get_type_string(), "()");
    EXPECT_EQ(service.board().unlockCount(), 1);
}

// Sends reports one after another through the same service and checks that each gives exactly one
// signal, with the right names, types and values.
TEST_F(ConnectorTest, EachChangeReportGivesOnePropertiesChangedWithOnlyChangedProperties)
{
    // The last row shows the rules together: five reported keys become three entries, sorted by
    // name, with ActualCurrent once although it is reported twice and PlugCycleCounter dropped
    // because its changes are not signalled. The row before it shows that a report without any
    // signalled property still sends a signal, with an empty dictionary.
    const struct {
        const char* what;
        std::vector<std::string> keys;
        std::vector<std::string> names;  // in wire order
    } cases[] = {
        {"a property and a store-only key", {"ChargerState", "FaultCode"}, {"ChargerState"}},
        {"no property", {"ConfigStatusExtended.comTimeout"}, {}},
        {"several, repeated and unsignalled",
         {"NumberPhases", "ActualCurrent", "PlugCycleCounter", "AvailabilityState", "ActualCurrent"},
         {"ActualCurrent", "AvailabilityState", "NumberPhases"}},
    };
    RunningService service(bus);
    // Needed before the first report: without data ChargerState cannot be read, and the report
    // would be logged as an error instead of being signalled.
    service.board().setData({});
    tessardtest::SignalRecorder recorder(bus, *bus.nameOwner(tessardtest::busName), "org.freedesktop.DBus.Properties");
    // The recorder keeps the signals of earlier cases, so each case waits for one more than were
    // seen so far and then looks at that last one.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.board().notifyChangedKeys(c.keys);
        auto signals = recorder.waitFor(seen + 1);
        // waitFor() is satisfied once enough signals have arrived; this second look catches a
        // surplus one, such as a separate signal for each property.
        ASSERT_EQ(recorder.settle().size(), seen + 1);
        const auto& signal = signals[seen++];
        EXPECT_EQ(signal.path, connectorPath);
        EXPECT_EQ(signal.member, "PropertiesChanged");
        const auto [interface, entries] = changed(signal);
        EXPECT_EQ(interface, connectorInterface);
        std::vector<std::string> names;
        for (const auto& [name, v] : entries) {
            names.push_back(name);
            // Looks up the expected type and text by name. A name that is not in the table passes
            // through this loop unchecked, but fails the comparison of names below.
            for (const auto& [property, type, text] : properties) {
                if (property == name) {
                    EXPECT_EQ(v.get_type_string(), type) << name;
                    EXPECT_EQ(v.print(false), text) << name;
                }
            }
        }
        EXPECT_EQ(names, c.names);
    }
}

// One board with two connectors. A report for connector 2 has to carry that connector's path,
// which would go unnoticed with one connector, where all reports end up on the same object.
TEST_F(ConnectorTest, SignalsOnTheConnectorThatChanged)
{
    RunningService service(bus, {2});
    service.board().setData({});
    tessardtest::SignalRecorder recorder(bus, *bus.nameOwner(tessardtest::busName), "org.freedesktop.DBus.Properties");
    // The second argument is the connector's number, counted from 1 as in the object path. The
    // other tests leave it out and get connector 1.
    service.board().notifyChangedKeys({"CurrentLimit"}, 2);
    const auto signals = recorder.waitFor(1);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].path, tessardtest::manager2 + "/PowerBoards/1/Connectors/2");
    EXPECT_TRUE(service.get(tessardtest::manager2 + "/PowerBoards/1/Connectors/2", connectorInterface, "CurrentLimit").ok);
}

// A report that cannot be turned into a signal must neither send a partial one nor disturb the
// service; each gives one line in the error log.
TEST_F(ConnectorTest, AReportItCannotServeIsLoggedAndSendsNothing)
{
    RunningService service(bus);
    tessardtest::SignalRecorder recorder(bus, *bus.nameOwner(tessardtest::busName), "org.freedesktop.DBus.Properties");
    // No data yet (the value cannot be read), and a connector the board does not have.
    service.board().notifyChangedKeys({"ChargerState"});
    // The board was created with a single connector, so number 5 has no object to signal on.
    service.board().notifyChangedKeys({"ChargerState"}, 5);
    EXPECT_TRUE(recorder.settle().empty());
    // One error for each of the two reports. The text is checked for the first one only, where the
    // reason is the missing data.
    EXPECT_EQ(journal.messages(LOG_ERR).size(), 2u);
    EXPECT_TRUE(journal.contains(LOG_ERR, "Failed to signal PropertiesChanged for object " + connectorPath +
                                              ": Invalid data"));
}

// Calls the interface without a bus, because the bus library would refuse unknown paths and
// members before this code is reached.
TEST(ConnectorInterface, RefusesOtherObjectsMethodsAndProperties)
{
    tessardtest::FakePowerBoard fake;
    tessardtest::FakeRouter router;
    dbus::PowerBoardManager2Connector connector(tessardtest::makeDependencies({&fake}, {1}, router));
    Glib::VariantBase out;
    // The board's own path has no connector part, connector 2 and board 2 exceed what was set up,
    // and connector 0 is below the first valid number. Zero matters because paths count from 1,
    // and turning it into an index by subtracting 1 would leave the valid range.
    for (const std::string& path : {tessardtest::manager2 + "/PowerBoards/1", tessardtest::manager2 + "/PowerBoards/1/Connectors/2",
                                    tessardtest::manager2 + "/PowerBoards/2/Connectors/1",
                                    tessardtest::manager2 + "/PowerBoards/1/Connectors/0"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(throwsDBusError([&] { connector.onGetProperty(out, "", path, "ChargerState"); },
                                    Gio::DBus::Error::UNKNOWN_OBJECT, "object " + path + " unknown"));
        EXPECT_TRUE(throwsDBusError([&] { connector.onMethodCall("", path, "Unlock", {}); },
                                    Gio::DBus::Error::UNKNOWN_OBJECT, "object " + path + " unknown"));
    }
    EXPECT_TRUE(throwsDBusError([&] { connector.onGetProperty(out, "", connectorPath, "ActiveCurrentLimit"); },
                                Gio::DBus::Error::UNKNOWN_PROPERTY, "property ActiveCurrentLimit unknown"));
    EXPECT_TRUE(throwsDBusError([&] { connector.onMethodCall("", connectorPath, "Lock", {}); },
                                Gio::DBus::Error::UNKNOWN_METHOD, "method Lock unknown"));
    // None of the refused Unlock calls, nor the unknown Lock, may have reached the board before
    // the error was thrown.
    EXPECT_EQ(fake.unlockCount(), 0);
}

}  // namespace
