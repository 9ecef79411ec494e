// Info1.Board, Info1.Board.PowerBoard and Info1.Manager.PowerBoard: the
// topology properties, values and wire types, and their errors.

#include "DBusErrorMatchers.hpp"
#include "RunningService.hpp"

#include "dbus/Info1Board.hpp"
#include "dbus/Info1BoardPowerBoard.hpp"
#include "dbus/Info1ManagerPowerBoard.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

namespace {

using tessardtest::manager1;
using tessardtest::manager2;
using tessardtest::RunningService;
using tessardtest::throwsDBusError;

// The board interfaces are asked for under both manager1's and manager2's paths, so a case is
// identified by its path and interface together.
const std::string board = "com.kovanta.Info1.Board";
const std::string powerBoard = "com.kovanta.Info1.Board.PowerBoard";
const std::string manager = "com.kovanta.Info1.Manager.PowerBoard";

// The value of a successful Get, unwrapped from (v).
Glib::VariantBase value(const testtools::CallResult& result)
{
    // The reply to Get is a tuple holding one variant. For a count of 1 it is (<uint32 1>,): the
    // child is the box, and get() gives the uint32 inside. The result must be a successful one,
    // which the callers assert first.
    Glib::Variant<Glib::VariantBase> boxed;
    result.reply.get_child(boxed, 0);
    return boxed.get();
}

class Info1Test : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

TEST_F(Info1Test, TopologyAnswersWithoutBoardData)
{
    // The topology lists the number of connectors of each board. {2, 0} is two boards, so
    // NumberOfPowerBoards is 2; board 1 has 2 connectors and board 2 has none, which must be
    // answered as 0 and not as an unknown object.
    const struct {
        std::vector<unsigned> topology;
        std::string path;
        std::string interface;
        std::string property;
        guint32 expected;
    } cases[] = {
        {{1}, manager2, manager, "NumberOfPowerBoards", 1},
        {{1}, manager2 + "/PowerBoards/1", powerBoard, "NumberOfConnectors", 1},
        {{1}, manager1 + "/PowerBoards/1", powerBoard, "NumberOfConnectors", 1},
        {{2, 0}, manager2, manager, "NumberOfPowerBoards", 2},
        {{2, 0}, manager2 + "/PowerBoards/1", powerBoard, "NumberOfConnectors", 2},
        {{2, 0}, manager1 + "/PowerBoards/2", powerBoard, "NumberOfConnectors", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.property);
        // A service per case, since the topology is fixed when it is built. It is gone at the end
        // of the round, before the next one takes the name. The board is given no data, so the
        // counts must come from the topology alone.
        RunningService service(bus, c.topology);
        const auto result = service.get(c.path, c.interface, c.property);
        ASSERT_TRUE(result.ok) << result.errorMessage;
        // Fatal, because cast_dynamic on the next line throws std::bad_cast when the value has
        // another type.
        ASSERT_EQ(value(result).get_type_string(), "u");
        EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value(result)).get(), c.expected);
    }
}

TEST_F(Info1Test, BoardValuesNeedDataThenHaveTheirWireTypes)
{
    RunningService service(bus);
    // The rows serve two passes: before the board has data, those that need it must fail;
    // afterwards every row must give its type and text. Strings appear in GVariant's text form,
    // with their quotes. The Hmi object under manager1 answers with the same software version as
    // the board itself.
    const struct {
        std::string path;
        std::string interface;
        std::string property;
        std::string type;
        std::string printed;  // GVariant text of the value once the board has data
        bool needsData;
    } cases[] = {
        {manager2 + "/PowerBoards/1", board, "SoftwareVersion", "s", "'1.2.3'", true},
        {manager2 + "/PowerBoards/1", board, "HardwareVersion", "s", "''", false},
        {manager2 + "/PowerBoards/1", board, "SerialNumber", "s", "'SN-0042'", true},
        {manager1 + "/PowerBoards/1/Hmi", board, "SoftwareVersion", "s", "'1.2.3'", true},
        {manager1 + "/PowerBoards/1", board, "SerialNumber", "s", "'SN-0042'", true},
        {manager2 + "/PowerBoards/1", powerBoard, "MaxCurrentLimit", "i", "32000", true},
        {manager2 + "/PowerBoards/1", powerBoard, "MaxNumberPhases", "u", "3", true},
        {manager2 + "/PowerBoards/1", powerBoard, "DipSwitch", "i", "20000", true},
        {manager1 + "/PowerBoards/1", powerBoard, "SystemType", "u", "3", true},
    };
    // This pass has to come before setData, as the state without data can't be reached again on
    // this service.
    for (const auto& c : cases) {
        if (!c.needsData)
            continue;
        SCOPED_TRACE("before data: " + c.path + " " + c.property);
        const auto result = service.get(c.path, c.interface, c.property);
        EXPECT_FALSE(result.ok);
        // A read without data is a general failure, not an unknown property: the property exists,
        // and a client may ask again later.
        EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(result.errorMessage, "Invalid data");
    }
    EXPECT_TRUE(journal.contains(LOG_ERR, "DBus call failed: Invalid data"));

    // Default values; the printed texts in the table depend on them.
    service.board().setData({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.property);
        const auto result = service.get(c.path, c.interface, c.property);
        ASSERT_TRUE(result.ok) << result.errorMessage;
        EXPECT_EQ(value(result).get_type_string(), c.type);
        EXPECT_EQ(value(result).print(false), c.printed);
    }
}

// GDBus refuses unknown members before they reach the service; the
// interfaces' own answers are checked on the objects.
class Info1Interfaces : public ::testing::Test {
protected:
    // Built in the body, when the fake and the router exist, because the dependencies keep
    // pointers to them. Topology {1}: one board with one connector, so board 2 is out of range in
    // the tests below.
    Info1Interfaces() { deps = tessardtest::makeDependencies({&fake}, {1}, router); }
    tessardtest::FakePowerBoard fake;
    tessardtest::FakeRouter router;
    dbus::Dependencies deps;
    // Receives the value of a successful read; the tests below expect errors and never look at it.
    Glib::VariantBase out;
};

TEST_F(Info1Interfaces, RefuseObjectsThatNameNoBoard)
{
    dbus::Info1Board info(deps);
    dbus::Info1BoardPowerBoard limits(deps);
    dbus::Info1ManagerPowerBoard count(deps);
    // Ends before the board number, so no board can be taken from it; secondBoard has a
    // well-formed number that is past the end of the list.
    const std::string noBoard = manager2 + "/PowerBoards";
    const std::string secondBoard = manager2 + "/PowerBoards/2";

    EXPECT_TRUE(throwsDBusError([&] { info.onGetProperty(out, "", noBoard, "SerialNumber"); },
                                Gio::DBus::Error::UNKNOWN_OBJECT, "object " + noBoard + " unknown"));
    // Both the object and the property are wrong here, and the object must be the one reported:
    // the path is judged before the property name.
    EXPECT_TRUE(throwsDBusError([&] { info.onGetProperty(out, "", secondBoard, "Nonsense"); },
                                Gio::DBus::Error::UNKNOWN_OBJECT, "object " + secondBoard + " unknown"));
    EXPECT_TRUE(throwsDBusError([&] { limits.onGetProperty(out, "", noBoard, "DipSwitch"); },
                                Gio::DBus::Error::UNKNOWN_OBJECT, "object " + noBoard + " unknown"));
    // A board number beyond the list is a range failure, not an unknown object.
    EXPECT_THROW(limits.onGetProperty(out, "", secondBoard, "DipSwitch"), std::out_of_range);
    // The board count is served on manager2's object; the first generation's root must be refused
    // even though the property name is right.
    EXPECT_TRUE(throwsDBusError([&] { count.onGetProperty(out, "", manager1, "NumberOfPowerBoards"); },
                                Gio::DBus::Error::UNKNOWN_OBJECT, "object " + manager1 + " unknown"));
}

TEST_F(Info1Interfaces, RefuseUnknownPropertiesAndAllMethods)
{
    dbus::Info1Board info(deps);
    dbus::Info1BoardPowerBoard limits(deps);
    dbus::Info1ManagerPowerBoard count(deps);
    const std::string path = manager2 + "/PowerBoards/1";
    // The three are handled through their common base, so a new interface with the same refusals
    // needs just an entry here and a valid path below.
    for (dbus::Interface* interface : std::initializer_list<dbus::Interface*>{&info, &limits, &count}) {
        SCOPED_TRACE(interface->getName());
        // Each interface gets a path it accepts, the manager's root for the count and board 1 for
        // the others. With a wrong path the unknown object would be reported first and the member
        // never looked at.
        const std::string at = interface == &count ? manager2 : path;
        EXPECT_TRUE(throwsDBusError([&] { interface->onGetProperty(out, "", at, "Colour"); },
                                    Gio::DBus::Error::UNKNOWN_PROPERTY, "property Colour unknown"));
        EXPECT_TRUE(throwsDBusError([&] { interface->onMethodCall("", at, "Reboot", {}); },
                                    Gio::DBus::Error::UNKNOWN_METHOD, "method Reboot unknown"));
    }
}

}  // namespace
