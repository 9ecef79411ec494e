// The board commands of both API generations on the private bus against the
// fake core: limits, availability, reboot, the randomised delay, the board
// properties, and what each refuses without asking the core.

#include "CommandCases.hpp"
#include "DBusErrorMatchers.hpp"
#include "RunningService.hpp"

#include "dbus/PowerBoardManager1Control.hpp"
#include "dbus/PowerBoardManager2.hpp"
#include "dbus/PowerBoardManager2PowerBoard.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tessardtest;

const std::string boards1 = manager1 + "/PowerBoards";
const std::string boards2 = manager2 + "/PowerBoards";

// gtest makes a new fixture for each TEST_F, so bus and journal are not shared between tests.
// Services of one test follow each other on the same bus, each gone before the next starts.
class BoardCommandsTest : public ::testing::Test {
protected:
    // Runs one row against a fresh service: the answer, then exactly the
    // core requests of the row.
    void runCase(const CommandCase& c)
    {
        // Names the row in a failure below. A failed ASSERT here returns from runCase alone, so
        // the remaining rows of the table still run.
        SCOPED_TRACE(c.what);
        RunningService service(bus);
        // A board starts without data and then answers property reads with "Invalid data"; the
        // empty braces give it the default values.
        service.board().setData({});
        const auto result = service.call(c.path, c.interface, c.method, c.parameters);
        if (c.errorName.empty()) {
            ASSERT_TRUE(result.ok) << result.errorName << ": " << result.errorMessage;
            // print(true) writes type annotations, so the text pins the wire type too: a uint32 1
            // prints as "(uint32 1,)", an int32 1 as "(1,)".
            EXPECT_EQ(result.reply.print(true), c.reply);
        } else {
            ASSERT_FALSE(result.ok);
            EXPECT_EQ(result.errorName, c.errorName);
            EXPECT_EQ(result.errorMessage, c.errorText);
        }
        // Compared as a whole list, so a surplus, missing or reordered request fails as well. A
        // row that lists no requests shows that the core was not asked.
        EXPECT_EQ(service.board().commands(), c.coreRequests);
    }

    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

TEST_F(BoardCommandsTest, ChargingLimitationsReachTheBoardOrAreRefusedChangingNothing)
{
    for (const CommandCase& c : chargingLimitationCases())
        runCase(c);
}

TEST_F(BoardCommandsTest, RebootPassesEveryKindToTheBoardAndAnswersWhenItIsDone)
{
    for (const CommandCase& c : rebootCases())
        runCase(c);
}

// Each of the six rows runs on each of the four objects, 24 services in all. A board starts
// available, which is why the refused rows end with availability 1.
TEST_F(BoardCommandsTest, ChangeAvailabilityTakesOnlyZeroAndOne)
{
    const std::string refused = "Either 'unavailable' or 'available' is supported as availability state";
    const std::string preparing = "Availability can not be changed to disabled while in charging status preparing";
    const struct {
        const char* what;
        bool session;
        std::uint32_t connectorStatus;  // morvend's Status, 2 Preparing
        std::uint32_t state;
        std::string error;     // empty: answered
        // 1 when the change took effect at once, 0 when it is scheduled. With a session active,
        // state 0 is answered with "(uint32 0,)", availability stays 1 and the scheduled flag
        // turns true. Rows with an error leave this unread.
        std::uint32_t result;  // second generation's executionState
        std::uint32_t availabilityAfter;
        bool scheduledAfter;
    } cases[] = {
        {"unavailable without a session, at once", false, 1, 0, "", 1, 0, false},
        {"unavailable during a session, scheduled", true, 3, 0, "", 0, 1, true},
        {"available when already available", false, 1, 1, "", 1, 1, false},
        {"unavailable in Preparing", true, 2, 0, preparing, 0, 1, false},
        {"another state", false, 1, 2, refused, 0, 1, false},
        {"the largest state", false, 1, 4294967295u, refused, 0, 1, false},
    };
    const struct {
        const char* generation;
        std::string path;
        std::string interface;
    } objects[] = {
        {"second generation, board", boards2 + "/1", boardInterface2},
        {"second generation, container", boards2, boardInterface2},
        {"first generation, board", boards1 + "/1", controlInterface1},
        {"first generation, container", boards1, controlInterface1},
    };
    for (const auto& object : objects) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(object.generation) + ": " + c.what);
            // No setData here, unlike in runCase: ChangeAvailability has to work before the board
            // has any data.
            RunningService service(bus);
            service.board().setSessionActive(c.session);
            service.board().setConnectorStatus(c.connectorStatus);
            const auto result = service.call(object.path, object.interface, "ChangeAvailability", withUnsigned(c.state));
            if (c.error.empty()) {
                ASSERT_TRUE(result.ok) << result.errorMessage;
                const bool second = object.interface == boardInterface2;
                EXPECT_EQ(result.reply.print(true), second ? "(uint32 " + std::to_string(c.result) + ",)" : "()");
            } else {
                EXPECT_EQ(result.errorName, failed);
                EXPECT_EQ(result.errorMessage, c.error);
            }
            // The refusal in Preparing counts as a request because the core makes that decision;
            // another state, such as 2, is turned down earlier and leaves the list empty.
            const bool reachedCore = c.error != refused;
            EXPECT_EQ(service.board().commands().size(), reachedCore ? 1u : 0u);
            EXPECT_EQ(service.board().getAvailabilityState(), c.availabilityAfter);
            EXPECT_EQ(service.board().isAvailabilityChangeScheduled(), c.scheduledAfter);
        }
    }
}

TEST_F(BoardCommandsTest, AScheduledChangeShowsOnTheConnectorAndHappensAtTheSessionEnd)
{
    RunningService service(bus);
    service.board().setData({});
    service.board().setSessionActive(true);
    // Set up before the first call so that no signal is missed. It needs the unique name behind
    // busName, so the service has to be running first.
    SignalRecorder recorder(bus, *bus.nameOwner(busName), "org.freedesktop.DBus.Properties");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto result = service.call(boards2 + "/1", boardInterface2, "ChangeAvailability", withUnsigned(0));
        ASSERT_TRUE(result.ok) << result.errorMessage;
        EXPECT_EQ(result.reply.print(true), "(uint32 0,)");  // scheduled, also when asked again
    }
    EXPECT_EQ(propertyValue(service.get(connectorPath, connectorInterface, "AvailabilityChangeScheduled")).print(false),
              "true");
    EXPECT_EQ(propertyValue(service.get(connectorPath, connectorInterface, "AvailabilityState")).print(false), "1");

    service.board().setSessionActive(false);
    // The second signal has to be the one of the session end, which leaves just one before it for
    // the two requests: asking again for a change that is already scheduled announces nothing.
    const auto signals = recorder.waitFor(2);
    ASSERT_EQ(signals.size(), 2u);
    // Compared as text, so the order of the entries counts as well. Values inside a variant are
    // printed with their type even with print(false), hence "uint32 0".
    EXPECT_EQ(signals[1].parameters.print(false).raw(),
              "('com.kovanta.PowerBoardManager2.Connector', {'AvailabilityChangeScheduled': <false>, "
              "'AvailabilityState': <uint32 0>}, [])");
}

TEST_F(BoardCommandsTest, SkipRandomDelayActsOnTheBoardOfThePathOrTheFirst)
{
    // The container path carries no board number, so the command goes to the first board.
    for (const std::string& path : {boards1, boards1 + "/1"}) {
        SCOPED_TRACE(path);
        RunningService service(bus);
        const auto result = service.call(path, controlInterface1, "skipRandomDelay");
        ASSERT_TRUE(result.ok) << result.errorMessage;
        EXPECT_EQ(result.reply.print(true), "()");
        EXPECT_EQ(service.board().commands(), std::vector<std::string>{"skipRandomisedDelay"});
    }
}

TEST_F(BoardCommandsTest, FirstGenerationSetPowerLimitationPointsToTheWorkingMethod)
{
    RunningService service(bus);
    // The arguments are a complete tuple of int32, uint32 and dictionary, so the error comes from
    // the method itself and not from a signature mismatch.
    const auto result = service.call(boards1 + "/1", controlInterface1, "SetPowerLimitation",
                                     Glib::VariantContainerBase::create_tuple(
                                         {i32(11000000), u32(0), Glib::Variant<Dictionary>::create({})}));
    EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.NotSupported");
    EXPECT_EQ(result.errorMessage, "SetPowerLimitation is not supported: UpdateChargingLimitations of "
                                   "com.kovanta.PowerBoardManager2.PowerBoard sets limits");
    EXPECT_TRUE(service.board().commands().empty());
}

TEST_F(BoardCommandsTest, BoardPropertiesNeedDataThenHaveTheirWireTypes)
{
    // One service serves both passes, so the second one shows the same running objects recovering
    // once data arrives.
    RunningService service(bus);
    const struct {
        std::string path;
        std::string interface;
        std::string property;
        std::string printed;
    } cases[] = {
        {boards2, boardInterface2, "CombinedStaticCurrentLimit", "32000"},
        {boards2 + "/1", boardInterface2, "CombinedStaticCurrentLimit", "32000"},
        {boards2 + "/1", boardInterface2, "Temperatures", "[31.5, 29.25]"},
        {boards1 + "/1", "com.kovanta.PowerBoardManager1.PowerBoard", "Temperatures", "[31.5, 29.25]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.property);
        const auto before = service.get(c.path, c.interface, c.property);
        EXPECT_EQ(before.errorName, failed);
        EXPECT_EQ(before.errorMessage, "Invalid data");
    }
    service.board().setData({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.property);
        const auto result = service.get(c.path, c.interface, c.property);
        ASSERT_TRUE(result.ok) << result.errorMessage;
        // Checked apart from the text because print(false) leaves out the type: 32000 would look
        // the same as int32 and as uint32.
        EXPECT_EQ(propertyValue(result).get_type_string(), c.property == "Temperatures" ? "ad" : "i");
        EXPECT_EQ(propertyValue(result).print(false), c.printed);
    }
}

// Calls the handlers directly. GDBus itself answers calls to members that are not in the
// registered introspection data, so over a bus these refusals in the handlers would not be
// reached.
TEST(BoardCommandInterfaces, RefuseUnknownMembersAndBoards)
{
    FakePowerBoard fake;
    FakeRouter router;
    const dbus::Dependencies deps = makeDependencies({&fake}, {1}, router);
    dbus::PowerBoardManager2PowerBoard board2(deps);
    dbus::PowerBoardManager2 manager(deps);
    dbus::PowerBoardManager1Control control(deps);
    Glib::VariantBase out;
    const auto unknownMethod = Gio::DBus::Error::UNKNOWN_METHOD;
    const auto unknownProperty = Gio::DBus::Error::UNKNOWN_PROPERTY;
    const auto unknownObject = Gio::DBus::Error::UNKNOWN_OBJECT;
    EXPECT_TRUE(throwsDBusError([&] { board2.onMethodCall("", boards2, "Reboot", withUnsigned(1)); }, unknownMethod,
                                "method Reboot unknown"));
    EXPECT_TRUE(throwsDBusError([&] { board2.onGetProperty(out, "", boards2, "NumberPhases"); }, unknownProperty,
                                "property NumberPhases unknown"));
    EXPECT_TRUE(throwsDBusError([&] { manager.onMethodCall("", manager2, "Shutdown", {}); }, unknownMethod,
                                "method Shutdown unknown"));
    EXPECT_TRUE(throwsDBusError([&] { manager.onGetProperty(out, "", manager2, "Kind"); }, unknownProperty,
                                "property Kind unknown"));
    // A member of the other generation or of a neighbouring interface is as unknown as an invented
    // one: UpdateChargingLimitations belongs to the second generation, and Temperatures is read
    // from com.kovanta.PowerBoardManager1.PowerBoard.
    EXPECT_TRUE(throwsDBusError([&] { control.onMethodCall("", boards1, "UpdateChargingLimitations", {}); },
                                unknownMethod, "method UpdateChargingLimitations unknown"));
    EXPECT_TRUE(throwsDBusError([&] { control.onGetProperty(out, "", boards1, "Temperatures"); }, unknownProperty,
                                "property Temperatures unknown"));
    // A board the dependencies do not hold.
    for (const std::string& path : {boards2 + "/2", boards2 + "/0"}) {
        // Board numbers start at 1. With the single board 1, number 2 lies just past the end and 0
        // just below the start, where number minus one would wrap round in unsigned arithmetic.
        SCOPED_TRACE(path);
        EXPECT_TRUE(throwsDBusError([&] { board2.onMethodCall("", path, "ChangeAvailability", withUnsigned(1)); },
                                    unknownObject, "object " + path + " unknown"));
    }
    EXPECT_TRUE(throwsDBusError([&] { control.onMethodCall("", boards1 + "/2", "skipRandomDelay", {}); },
                                unknownObject, "object " + boards1 + "/2 unknown"));
    // No board at all.
    const dbus::Dependencies none;
    // The manager takes Reboot on its own path, so with no board to act on, the error names that
    // path instead of a board's.
    dbus::PowerBoardManager2 empty(none);
    EXPECT_TRUE(throwsDBusError([&] { empty.onMethodCall("", manager2, "Reboot", withUnsigned(1)); }, unknownObject,
                                "object " + manager2 + " unknown"));
    EXPECT_TRUE(fake.commands().empty());
}

TEST(BoardCommandInterfaces, RunBoardCommandsOffTheLoopAndLongRebootsAlone)
{
    FakePowerBoard fake;
    FakeRouter router;
    const dbus::Dependencies deps = makeDependencies({&fake}, {1}, router);
    using Execution = dbus::Interface::Execution;
    dbus::PowerBoardManager2PowerBoard board2(deps);
    dbus::PowerBoardManager2 manager(deps);
    dbus::PowerBoardManager1Control control(deps);
    // executionOf tells where a call would run without running it. For these methods the name
    // suffices, so the parameters are empty; Reboot below needs its kind.
    EXPECT_EQ(board2.executionOf("UpdateChargingLimitations", {}), Execution::Serial);
    EXPECT_EQ(board2.executionOf("ChangeAvailability", {}), Execution::Serial);
    EXPECT_EQ(board2.executionOf("Introspect", {}), Execution::OnLoop);
    // Kinds 2 and 3 run alone, so that a long reboot does not hold up queued calls. Kind 4 is back
    // to Serial, so the choice is a match on 2 and 3 and not a limit from 2 upwards.
    const struct {
        std::uint32_t kind;
        Execution execution;
    } kinds[] = {{0, Execution::Serial}, {1, Execution::Serial}, {2, Execution::Alone}, {3, Execution::Alone},
                 {4, Execution::Serial}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        EXPECT_EQ(manager.executionOf("Reboot", withUnsigned(k.kind)), k.execution);
        EXPECT_EQ(control.executionOf("Reboot", withUnsigned(k.kind)), k.execution);
    }
    // This method answers NotSupported without asking the core, so it has nothing slow to wait for
    // and can stay on the loop.
    EXPECT_EQ(control.executionOf("SetPowerLimitation", {}), Execution::OnLoop);
}

}  // namespace
