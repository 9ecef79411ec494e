// com.kovanta.Config1: round trips on every object that serves it, refused
// entries, and how the object path picks the configuration store.

#include "DBusErrorMatchers.hpp"
#include "Requests.hpp"
#include "RunningService.hpp"

#include "dbus/Config1.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

namespace {

using namespace tessardtest;

// Used both as the interface name in calls and as the shared name of the tests' subject; the paths
// that serve it are in configObjects below.
const std::string config = "com.kovanta.Config1";
// The objects that carry Config1 in a tree of one board with one connector. The round trip sets on
// one and reads on all of them, so a path added here adds a service start and one more read for
// every other path. Manager 2's own board object is not listed because it does not carry the
// interface.
const std::vector<std::string> configObjects = {
    manager1,
    manager1 + "/PowerBoards",
    manager1 + "/PowerBoards/1",
    manager1 + "/PowerBoards/1/Connectors/1",
    manager2,
    manager2 + "/PowerBoards",
};

// One valid value of every key of the board's configuration, as a client
// sends it, and the reply text that reads it back.
struct KeyValue {
    // Plain std::string, so that it can index both the request dictionary and the map of expected
    // replies; keysOf() converts it for a key list.
    std::string key;
    // Carries the exact wire type the store takes; a current sent as u32 instead of i32 would be
    // refused.
    Glib::VariantBase value;
    // Type letter, a space, then the value text, which is the form printed() gives: i32(6000)
    // reads back as "i 6000".
    std::string readBack;
};

// All fourteen entries travel in a single SetConfiguration, so they have to be valid together and
// not just one by one. The tolerances in particular are checked against the region, so a change to
// InstallationRegion may need new tolerance values.
std::vector<KeyValue> boardValues()
{
    return {
        {"CommunicationTimeout", u32(120000), "u 120000"},
        {"UponLostComState", u32(0), "u 0"},
        {"UponLostComCurrentLimit", i32(6000), "i 6000"},
        {"UponEvDisconnectDisabled", boolean(true), "b true"},
        {"DimmingFactor", f64(55.5), "d 55.5"},
        {"OperatorCurrentLimit", i32(16000), "i 16000"},
        {"AsymmetricCurrentLimit", i32(20000), "i 20000"},
        {"GridType", u32(1), "u 1"},
        {"InstallationRegion", u32(2), "u 2"},
        {"RandomisedDelay", u32(600), "u 600"},
        {"SkipRandomisedDelay", boolean(false), "b false"},
        {"VoltageTolerancesActive", boolean(true), "b true"},
        {"PositiveTolerance", f64(10.0), "d 10.0"},
        {"NegativeTolerance", f64(10.0), "d 10.0"},
    };
}

// Keeps the order of the entries and turns each key into the Glib::ustring that withKeys() takes.
std::vector<Glib::ustring> keysOf(const std::vector<KeyValue>& values)
{
    std::vector<Glib::ustring> keys;
    for (const KeyValue& v : values)
        keys.push_back(v.key);
    return keys;
}

// The bus is a fixture member and the services are locals of the tests, so a service is destroyed
// before the bus it is connected to.
class Config1Test : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

// For each of the six objects, sets all values there and reads them back on all six, which makes
// 36 reads. A path wired to another store would return an empty or partial dictionary and fail the
// comparison.
TEST_F(Config1Test, RoundTripsEveryKeyOnEveryObject)
{
    const auto values = boardValues();
    for (const std::string& setOn : configObjects) {
        SCOPED_TRACE("set on " + setOn);
        // Started afresh in each round. With one service for the whole test, the values of the
        // round before would still be stored and the check for an empty reply would fail from the
        // second object on.
        RunningService service(bus);
        // Nothing is configured yet: every key is left out.
        const auto empty = service.call(setOn, config, "GetConfiguration", withKeys(keysOf(values)));
        // Asking for unset keys succeeds; the reply is an empty dictionary and not an error.
        ASSERT_TRUE(empty.ok) << empty.errorMessage;
        EXPECT_TRUE(printed(replyValue(empty)).empty());

        Dictionary request;
        for (const KeyValue& v : values)
            request[v.key] = v.value;
        const auto set = service.call(setOn, config, "SetConfiguration", withDictionary(request));
        ASSERT_TRUE(set.ok) << set.errorMessage;
        // SetConfiguration returns no values, so its reply is the empty tuple.
        EXPECT_EQ(set.reply.print(true), "()");

        // tessard wires every Config1 object to the board's configuration.
        for (const std::string& readOn : configObjects) {
            SCOPED_TRACE("read on " + readOn);
            const auto read = service.call(readOn, config, "GetConfiguration", withKeys(keysOf(values)));
            ASSERT_TRUE(read.ok) << read.errorMessage;
            // A map, so the comparison covers keys, types and values but not the order in which
            // the reply lists them.
            std::map<std::string, std::string> expected;
            for (const KeyValue& v : values)
                expected[v.key] = v.readBack;
            EXPECT_EQ(printed(replyValue(read)), expected);
        }
    }
}

// A key without a value, whether unknown or merely unset, is left out of the reply without an
// error, unlike in SetConfiguration, where an unknown key is refused.
TEST_F(Config1Test, LeavesOutKeysWithoutValue)
{
    RunningService service(bus);
    ASSERT_TRUE(
        service.call(manager2, config, "SetConfiguration", withDictionary({{"OperatorCurrentLimit", i32(10000)}})).ok);
    // An empty key list asks for nothing and does not mean everything. In the second row GridType
    // is a real key that was never set and NoSuchKey does not exist; both are dropped, and only
    // the stored 10000 mA comes back.
    const struct {
        std::vector<Glib::ustring> keys;
        std::map<std::string, std::string> reply;
    } cases[] = {
        {{}, {}},
        {{"OperatorCurrentLimit", "NoSuchKey", "GridType"}, {{"OperatorCurrentLimit", "i 10000"}}},
        {{"NoSuchKey"}, {}},
    };
    for (const auto& c : cases) {
        // The list sizes 0, 3 and 1 differ, so the number is enough to tell which case failed.
        SCOPED_TRACE(c.keys.size());
        const auto result = service.call(manager2, config, "GetConfiguration", withKeys(c.keys));
        ASSERT_TRUE(result.ok) << result.errorMessage;
        // Checked apart from the contents, because an empty dictionary must still have the
        // declared reply type.
        EXPECT_EQ(replyValue(result).get_type_string(), "a{sv}");
        EXPECT_EQ(printed(replyValue(result)), c.reply);
    }
}

// A refused entry must leave the whole request without effect. Each case stores one known value,
// sends a request that has to fail, and compares the store before and after it.
TEST_F(Config1Test, RefusedEntryIsInvalidArgsAndChangesNothing)
{
    // The cases cover an unknown key, a wrong wire type, a value outside its range and a mixed
    // request. In the last one GridType 0 is valid but UponLostComCurrentLimit 0 is not, and the
    // error names the refused key.
    const struct {
        const char* what;
        Dictionary entries;
        std::string text;
    } cases[] = {
        {"an unknown key", {{"NoSuchKey", u32(1)}}, "Unknown configuration key NoSuchKey"},
        {"a current as u", {{"OperatorCurrentLimit", u32(16000)}}, "Configuration OperatorCurrentLimit takes type i, not u"},
        {"a dimming factor as i", {{"DimmingFactor", i32(50)}}, "Configuration DimmingFactor takes type d, not i"},
        {"a current below its range", {{"OperatorCurrentLimit", i32(5999)}}, "Value for OperatorCurrentLimit is out of range."},
        {"a grid type above its range", {{"GridType", u32(3)}}, "Value for GridType is out of range."},
        {"a dimming factor above 100 %", {{"DimmingFactor", f64(100.5)}}, "Value for DimmingFactor is out of range."},
        {"a tolerance other than the region's", {{"PositiveTolerance", f64(12.0)}},
         "Value for PositiveTolerance is out of range."},
        {"a valid entry beside a refused one", {{"GridType", u32(0)}, {"UponLostComCurrentLimit", i32(0)}},
         "Value for UponLostComCurrentLimit is out of range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunningService service(bus);
        // GridType starts at 1 so that the mixed case, which asks for 0, would show if the valid
        // entry were stored before the other was refused. It also makes the first and sole update
        // that is counted below.
        ASSERT_TRUE(service.call(manager1, config, "SetConfiguration", withDictionary({{"GridType", u32(1)}})).ok);
        const auto before = service.board().configuration().printedValues();
        // Sent to the board's path although the baseline went to manager 1; both reach the same
        // store in the running service.
        const auto result = service.call(manager1 + "/PowerBoards/1", config, "SetConfiguration", withDictionary(c.entries));
        EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_EQ(result.errorMessage, c.text);
        EXPECT_EQ(service.board().configuration().printedValues(), before);
        // Still 1, the baseline. Equal values alone would not reveal a store that wrote and then
        // restored them.
        EXPECT_EQ(service.board().configuration().updateCount(), 1);
    }
}

// GetConfiguration is given a bare string instead of a list of keys, and SetConfiguration a list
// of keys instead of a dictionary. Both answers are InvalidArgs, and the update count of 0 shows
// that nothing was written.
TEST_F(Config1Test, ArgumentsOfAnotherSignatureNeverReachTheStore)
{
    RunningService service(bus);
    const auto result = service.call(manager2, config, "GetConfiguration",
                                     Glib::VariantContainerBase::create_tuple(text("GridType")));
    EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    const auto set = service.call(manager2, config, "SetConfiguration", withKeys({"GridType"}));
    EXPECT_EQ(set.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(service.board().configuration().updateCount(), 0);
}

// Distinct stores at every level show which one a path picks.
class Config1Paths : public ::testing::Test {
protected:
    // The board gets two connectors, and the configuration pointers are then replaced by one fake
    // store per level. The connector list is nested, board first: connector 2 of board 1 is
    // connectorConfigurations[0][1].
    Config1Paths()
    {
        deps = makeDependencies({&board}, {2}, router);
        deps.powerBoardsConfiguration = &system;
        deps.powerBoardConfigurations = {&boardStore};
        deps.connectorConfigurations = {{&connector1, &connector2}};
    }

    // The store that a SetConfiguration on `path` changes.
    std::string storeSetBy(dbus::Config1& interface, const std::string& path)
    {
        // Counts updates in all stores before and after the call and returns the names of those
        // whose count moved. Two changed stores would give "board, connector 1", which matches no
        // expected name, so a write that reaches too many stores fails as well.
        std::map<std::string, int> before;
        for (const auto& [name, store] : stores())
            before[name] = store->updateCount();
        // Called directly on the interface object, without a bus, so the path is tested apart from
        // any object registration.
        interface.onMethodCall("", path, "SetConfiguration", withDictionary({{"Marker", u32(1)}}));
        std::string changed = "none";
        for (const auto& [name, store] : stores()) {
            if (store->updateCount() != before[name])
                changed = changed == "none" ? name : changed + ", " + name;
        }
        return changed;
    }

    // The pointers refer to members of the fixture and are valid as long as it is. The names are
    // the ones the expected column of the path test uses.
    std::vector<std::pair<std::string, FakeConfiguration*>> stores()
    {
        return {{"system", &system}, {"board", &boardStore}, {"connector 1", &connector1}, {"connector 2", &connector2}};
    }

    // One key of type u whose check accepts any value. With it a write cannot be refused for its
    // contents, so the path alone decides the outcome.
    static std::map<std::string, FakeConfiguration::Key> markerKey()
    {
        return {{"Marker", {"u", [](const Glib::VariantBase&, const FakeConfiguration::Lookup&) { return true; }}}};
    }

    FakePowerBoard board;
    FakeRouter router;
    // Declared before deps, which holds pointers to them; they are therefore built earlier and
    // destroyed later than deps.
    FakeConfiguration system{markerKey()}, boardStore{markerKey()}, connector1{markerKey()}, connector2{markerKey()};
    dbus::Dependencies deps;
    testtools::JournalCapture journal;
};

// Both the manager and its PowerBoards container use the system store, a board path uses the
// board's store, and a connector path its own connector's store.
TEST_F(Config1Paths, PickTheStoreOfTheirLevel)
{
    // Paths count from 1 and the logged indices from 0, so Connectors/2 is logged as ConnectorId
    // 1. A level that the path lacks is logged as 0 too, which is why the log line alone cannot
    // tell a manager from its first board and the store is checked as well.
    const struct {
        std::string path;
        std::string store;
        std::string logged;  // the indices line of manager 1, empty for manager 2
    } cases[] = {
        {manager2, "system", ""},
        {manager2 + "/PowerBoards", "system", ""},
        {manager1, "system", "PowerboardId: 0, ConnectorId: 0"},
        {manager1 + "/PowerBoards", "system", "PowerboardId: 0, ConnectorId: 0"},
        {manager1 + "/PowerBoards/1", "board", "PowerboardId: 0, ConnectorId: 0"},
        {manager1 + "/PowerBoards/1/Connectors/1", "connector 1", "PowerboardId: 0, ConnectorId: 0"},
        {manager1 + "/PowerBoards/1/Connectors/2", "connector 2", "PowerboardId: 0, ConnectorId: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Otherwise a line logged for an earlier path could satisfy the checks of this one.
        journal.clear();
        dbus::Config1 interface(deps);
        EXPECT_EQ(storeSetBy(interface, c.path), c.store);
        // rfind with position 0 matches only at the start of the path, so this is a prefix test.
        const int manager = c.path.rfind(manager1, 0) == 0 ? 1 : 2;
        EXPECT_TRUE(journal.contains(LOG_DEBUG, "Method call for PowerBoardManager: " + std::to_string(manager)));
        if (!c.logged.empty()) {
            EXPECT_TRUE(journal.contains(LOG_DEBUG, c.logged));
        }
    }
}

// A path without a store is answered as an unknown object, an unknown method or property with its
// own error code. None of them may fall back to another level's store.
TEST_F(Config1Paths, RefuseObjectsWithoutAStoreAndOtherMembers)
{
    dbus::Config1 interface(deps);
    // Besides a missing board, connector and manager, the list has a manager path without its
    // number and a board number too large for 32 bits, which must give the same answer as any
    // missing board and not a conversion error. The literals are wrapped in std::string because a
    // braced list in a range-for needs a single element type.
    for (const std::string& path : {manager1 + "/PowerBoards/2/Connectors/1", manager1 + "/PowerBoards/1/Connectors/3",
                                    manager1 + "/PowerBoards/2", std::string("/com/kovanta/PowerBoardManager3"),
                                    std::string("/com/kovanta/charging"), std::string("/com/kovanta/PowerBoardManager"),
                                    manager1 + "/PowerBoards/99999999999"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(throwsDBusError([&] { interface.onMethodCall("", path, "GetConfiguration", withKeys({})); },
                                    Gio::DBus::Error::UNKNOWN_OBJECT, "object " + path + " unknown"));
    }
    Glib::VariantBase out;
    EXPECT_TRUE(throwsDBusError([&] { interface.onMethodCall("", manager2, "Reset", {}); },
                                Gio::DBus::Error::UNKNOWN_METHOD, "method Reset unknown"));
    EXPECT_TRUE(throwsDBusError([&] { interface.onGetProperty(out, "", manager2, "Keys"); },
                                Gio::DBus::Error::UNKNOWN_PROPERTY, "property Keys unknown"));
    // The execution mode depends on the method: writing the configuration is Serial, reading it is
    // OnLoop. No arguments are needed to decide it.
    EXPECT_EQ(interface.executionOf("SetConfiguration", {}), dbus::Interface::Execution::Serial);
    EXPECT_EQ(interface.executionOf("GetConfiguration", {}), dbus::Interface::Execution::OnLoop);
}

// A store whose change callbacks fail after it has stored the values.
class FailingStore : public configuring::Configuration {
public:
    // Present because the interface demands it; the test below only writes.
    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>&) override { return {}; }
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>&) override
    {
        // A std::runtime_error and not a D-Bus error, so the test can see whether Config1
        // translates it on the way out.
        throw std::runtime_error("No acknowledge received");
    }
};

TEST(Config1Failures, OtherFailuresOfTheStoreAreFailed)
{
    FailingStore store;
    dbus::Dependencies deps;
    // The one dependency that is set. It is enough because manager 2's path resolves to the system
    // store.
    deps.powerBoardsConfiguration = &store;
    dbus::Config1 interface(deps);
    // It passes unchanged; the dispatcher answers it as Failed with its text.
    try {
        interface.onMethodCall("", manager2, "SetConfiguration", withDictionary({{"GridType", u32(1)}}));
        // Reached only if the call returns normally, which would mean the client is told of
        // success although the store failed.
        ADD_FAILURE() << "no failure";
    } catch (const Gio::DBus::Error& e) {
        // A D-Bus error here would mean that Config1 had given the failure a code of its own, such
        // as the InvalidArgs it uses for refused entries.
        ADD_FAILURE() << "answered as a D-Bus error of its own: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No acknowledge received");
    }
}

}  // namespace
