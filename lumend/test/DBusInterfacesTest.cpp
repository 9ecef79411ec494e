// The served interfaces in this process, without a bus: ChargingManagement1
// and its Extension against a mocked profile manager, Config1 against the
// real configuration store with fixture files. GDBus answers unknown
// methods, wrong signatures and property reads on the bus before lumend
// sees them, so these cases are checked here.

#include "MockChargingManager.hpp"
#include "VariantBuilders.hpp"

#include "lumend/src/configuration/Configuration.hpp"
#include "lumend/src/dbus/ChargingManagement1.hpp"
#include "lumend/src/dbus/ChargingManagement1Extension.hpp"
#include "lumend/src/dbus/Config1.hpp"
#include "lumend/src/dbus/Names.hpp"

#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <giomm/dbusintrospection.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace lumend::test {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::StrictMock;
using ::testing::Throw;
using testtools::parsedTuple;

// The path without a board number addresses the whole station, which the handlers pass on as board
// 0.
const std::string container = dbus::powerBoardsObjectPath;
const std::string badFormat = "Parameter format string is not as expected";
const std::string outOfRange = "Powerboard index is out-of-range";

// Stands in for the real clock and stays at the given time, so the start of a composite schedule
// can be compared exactly.
class FixedClock final : public charging::Clock {
public:
    explicit FixedClock(charging::EpochSeconds time) : time_(time) {}
    charging::EpochSeconds now() const override { return time_; }

private:
    charging::EpochSeconds time_;
};

// What a handler threw: the D-Bus error code (-1 for other exceptions), the
// type of a standard exception and the text.
struct Failure {
    int code = -1;
    std::string type;
    std::string text;
};

// Runs the call and turns what it throws into comparable values. The type names the handler that
// matched, not the exact class: anything derived from std::bad_cast is reported as
// "std::bad_cast", and a standard exception without a handler of its own as "std::exception". An
// exception outside these types passes through to GoogleTest.
Failure failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Gio::DBus::Error& e) {
        return {e.code(), "Gio::DBus::Error", e.what()};
    } catch (const std::out_of_range& e) {
        return {-1, "std::out_of_range", e.what()};
    } catch (const std::invalid_argument& e) {
        return {-1, "std::invalid_argument", e.what()};
    } catch (const std::bad_cast& e) {
        // The specific handlers have to stand before std::exception, which would otherwise catch
        // these types first and hide the difference the tests check.
        return {-1, "std::bad_cast", e.what()};
    } catch (const std::exception& e) {
        return {-1, "std::exception", e.what()};
    }
    // This failure does not end the test. The caller gets an empty type and text and goes on with
    // its own comparisons.
    ADD_FAILURE() << "nothing thrown";
    return {};
}

std::string boardPath(unsigned board) { return dbus::powerBoardObjectPath(board); }

TEST(LumendIntrospection, DescribesEveryMethodWithItsArgumentsIndentedAsTheDaemonWritesThem)
{
    // Empty dependencies are enough here, because describing an interface uses neither the manager
    // nor the store.
    const dbus::ServiceDependencies none;
    // The text is compared with its whitespace, so a change of indentation, argument name or
    // argument order breaks this test even if the XML means the same.
    EXPECT_EQ(dbus::Config1(none).getXml(),
              "  <interface name='com.kovanta.Config1'>\n"
              "    <method name='SetConfiguration'>\n"
              "      <arg type='a{sv}' name='configuration' direction='in'/>\n"
              "    </method>\n"
              "    <method name='GetConfiguration'>\n"
              "      <arg type='as' name='keys' direction='in'/>\n"
              "      <arg type='a{sv}' name='configuration' direction='out'/>\n"
              "    </method>\n"
              "  </interface>\n");
    // The second argument is the number of boards; the description does not depend on it.
    EXPECT_EQ(dbus::ChargingManagement1(none, 1).getXml(),
              "  <interface name='com.kovanta.ChargingManagement1'>\n"
              "    <method name='AddChargingProfiles'>\n"
              "      <arg type='a(uuuu(ua(uia{sv})a{sv})a{sv})' name='chargingProfile' direction='in'/>\n"
              "    </method>\n"
              "    <method name='RemoveChargingProfiles'>\n"
              "      <arg type='aa{sv}' name='queries' direction='in'/>\n"
              "    </method>\n"
              "    <method name='GetCompositeSchedule'>\n"
              "      <arg type='u' name='duration' direction='in'/>\n"
              "      <arg type='a{sv}' name='infos' direction='in'/>\n"
              "      <arg type='u' name='scheduleStart' direction='out'/>\n"
              "      <arg type='u' name='unit' direction='out'/>\n"
              "      <arg type='a(uia{sv})' name='schedulePeriod' direction='out'/>\n"
              "      <arg type='a{sv}' name='infos' direction='out'/>\n"
              "    </method>\n"
              "  </interface>\n");
    EXPECT_EQ(dbus::ChargingManagement1Extension(none, 1).getXml(),
              "  <interface name='com.kovanta.ChargingManagement1.Extension'>\n"
              "    <method name='RemoveChargingProfilesOverall'>\n"
              "      <arg type='aa{sv}' name='queries' direction='in'/>\n"
              "    </method>\n"
              "  </interface>\n");
}

// "name(type name direction, ...)" per method of an interface description.
std::vector<std::string> signatures(const Glib::RefPtr<Gio::DBus::InterfaceInfo>& interface)
{
    // The methods keep the order of the description, so two interfaces with the same methods in
    // another order compare as different. SetConfiguration, for example, becomes
    // "SetConfiguration(a{sv} configuration in, )"; the comma after the last argument stays, which
    // does no harm as both sides are built in the same way.
    std::vector<std::string> methods;
    // GIO ends these arrays with a null pointer and may leave the array pointer itself null when
    // there are no elements, so both are tested before anything is read.
    for (GDBusMethodInfo** method = interface->gobj()->methods; method && *method; ++method) {
        std::string text = std::string((*method)->name) + "(";
        for (GDBusArgInfo** arg = (*method)->in_args; arg && *arg; ++arg)
            text += std::string((*arg)->signature) + " " + (*arg)->name + " in, ";
        for (GDBusArgInfo** arg = (*method)->out_args; arg && *arg; ++arg)
            text += std::string((*arg)->signature) + " " + (*arg)->name + " out, ";
        methods.push_back(text + ")");
    }
    return methods;
}

// Compares the methods the code serves with those in the description file, so changing one side
// without the other fails. Properties, signals and annotations take no part in the comparison.
TEST(LumendIntrospection, IsDocumentedInTheShippedInterfaceDescription)
{
    std::ifstream file(LUMEND_INTERFACE_FILE);
    // If the file cannot be opened this is an empty string, which is no XML document, so parsing
    // it on the next line throws and the test fails.
    const std::string documented{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto documentation = Gio::DBus::NodeInfo::create_for_xml(documented);
    const dbus::ServiceDependencies none;
    const dbus::Config1 config(none);
    const dbus::ChargingManagement1 management(none, 1);
    const dbus::ChargingManagement1Extension extension(none, 1);
    // The vector type is spelled out because the three addresses have different pointer types,
    // from which a plain braced list could not deduce a common one.
    for (const framework::dbus::Interface* served : std::vector<const framework::dbus::Interface*>{&config, &management, &extension}) {
        SCOPED_TRACE(served->getName());
        // getXml() returns the interface element alone, whereas the GIO parser requires a node
        // element as the root.
        const auto ours = Gio::DBus::NodeInfo::create_for_xml("<node>" + served->getXml() + "</node>");
        const auto described = documentation->lookup_interface(served->getName());
        // The lookup gives null for an interface that is absent from the file, and signatures()
        // would dereference it, so the test has to stop here.
        ASSERT_TRUE(described);
        EXPECT_EQ(signatures(described), signatures(ours->lookup_interface(served->getName())));
    }
}

// The station is addressed by leaving the number out: the container gives 0, but an explicit board
// 0 is refused. Valid numbers run from 1 to the number of boards inclusive, so with no boards even
// board 1 is refused. A last component that is no number falls back to the board number before it,
// as in ".../2/PowerBoards/x", which gives 2. A number too large for the integer type ends in the
// same refusal as board 3 of 2.
TEST(PowerBoardIndex, ComesFromTheLastBoardNumberOfThePathAndMustNameABoard)
{
    struct Case {
        std::string path;
        unsigned boards;
        int index;  // -1: refused with "Powerboard index is out-of-range"
        // Whether the path held a board number at all. It is written to the journal ahead of the
        // range check, so refused numbers are logged too.
        bool logged;
    } cases[] = {
        {container, 2, 0, false},
        {container + "/", 2, 0, false},
        {boardPath(1), 2, 1, true},
        {boardPath(2), 2, 2, true},
        {boardPath(12), 12, 12, true},
        {boardPath(0), 2, -1, true},
        {boardPath(3), 2, -1, true},
        {boardPath(1), 0, -1, true},
        {"/x/PowerBoards/1/PowerBoards/2", 2, 2, true},
        {"/x/PowerBoards/2/PowerBoards/x", 2, 2, true},
        {container + "/99999999999999999999999", 2, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " of " + std::to_string(c.boards));
        testtools::JournalCapture journal;
        // The index is signed so that -1 can mark a refusal. It is converted to unsigned below
        // only where it is known not to be negative.
        if (c.index < 0) {
            const Failure failure = failureOf([&] { dbus::ChargingManagement1::powerBoardIndex(c.path, c.boards); });
            EXPECT_EQ(failure.type, "std::out_of_range");
            EXPECT_EQ(failure.text, outOfRange);
        } else {
            EXPECT_EQ(dbus::ChargingManagement1::powerBoardIndex(c.path, c.boards), static_cast<unsigned>(c.index));
        }
        const auto lines = journal.messages(LOG_DEBUG);
        // Checks that the line is the first debug message and how it begins. The number in it is
        // compared separately, and just for the boards that were accepted.
        const bool logged = !lines.empty() && lines.front().rfind("Got method call for powerboard: ", 0) == 0;
        EXPECT_EQ(logged, c.logged);
        if (c.index > 0) {
            EXPECT_TRUE(journal.contains(LOG_DEBUG, "Got method call for powerboard: " + std::to_string(c.index)));
        }
    }
}

// ChargingManagement1 and its Extension on a station of two boards.
class ChargingManagementTest : public ::testing::Test {
protected:
    Glib::VariantContainerBase call(const std::string& path, const std::string& method, const std::string& arguments)
    {
        // Calls the handler directly with a made-up sender, so GDBus has not checked the signature
        // and the handler must do so itself. The arguments are GVariant text, in which a tuple of
        // one value needs its trailing comma, as in "([...],)".
        return interface.onMethodCall(":1.1", path, method, parsedTuple(arguments));
    }

    // A strict mock turns a call without an expectation into a failure. Tests that set none
    // thereby prove that the manager was not reached. Its place matters too: dependencies is built
    // from it, and the two interfaces from dependencies, in the order of declaration.
    std::shared_ptr<StrictMock<MockChargingManager>> manager = std::make_shared<StrictMock<MockChargingManager>>();
    dbus::ServiceDependencies dependencies{nullptr, manager, nullptr};
    // The time lies above the signed 32-bit limit of 2147483647 but below 4294967296, so it still
    // fits the unsigned 32-bit start time of the reply, while a signed conversion on the way would
    // show.
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(4102444800);  // 2100-01-01
    dbus::ChargingManagement1 interface{dependencies, 2, clock};
    dbus::ChargingManagement1Extension extension{dependencies, 2};
};

// The profile of txDefaultProfileArgument(id, limit).
testing::Matcher<const std::vector<charging::ChargingProfile>&> txDefaultProfile(std::uint32_t id, std::int32_t limit)
{
    using charging::ChargingProfile;
    using testing::AllOf;
    using testing::ElementsAre;
    using testing::Field;
    // ElementsAre demands exactly one profile, and within it one schedule period with the given
    // limit. Fields that are not named here may have any value.
    return ElementsAre(AllOf(
        Field(&ChargingProfile::chargingProfileId, id), Field(&ChargingProfile::stackLevel, 1u),
        Field(&ChargingProfile::chargingProfilePurpose, charging::ChargingProfilePurpose::TxDefaultProfile),
        Field(&ChargingProfile::chargingSchedule,
              Field(&charging::ChargingSchedule::chargingSchedulePeriod,
                    ElementsAre(Field(&charging::ChargingSchedulePeriod::limit, limit))))));
}

// The query with exactly these criteria.
testing::Matcher<const charging::ProfileQuery&> query(std::optional<std::uint32_t> id,
                                                      std::optional<std::uint32_t> purpose,
                                                      std::optional<std::uint32_t> stackLevel)
{
    using charging::ProfileQuery;
    // An empty optional is compared as well: it demands that the criterion is absent from the
    // query, not that its value does not matter.
    return testing::AllOf(testing::Field(&ProfileQuery::chargingProfileId, id),
                          testing::Field(&ProfileQuery::chargingProfilePurpose, purpose),
                          testing::Field(&ProfileQuery::stackLevel, stackLevel));
}

TEST_F(ChargingManagementTest, HandsProfilesAndQueriesToTheManagerWithTheBoardOfThePath)
{
    const std::string profiles = txDefaultProfileArgument(7, 16000);
    // The second query carries an id and a stackLevel of the wrong integer type, yet is expected
    // with the id alone: next to an id the stackLevel is not evaluated. The third has just an
    // unknown key and still goes over, as a query without criteria.
    const std::string queries = "([{'chargingProfilePurpose': <uint32 3>}, "
                                "{'chargingProfileId': <uint32 4>, 'stackLevel': <int32 1>}, {'other': <1>}],)";
    {
        // Fixes the order of the four calls: add and remove for board 0, then add and remove for
        // board 2. The loop below has to visit the paths in the same order.
        InSequence inOrder;
        for (const unsigned board : {0u, 2u}) {
            EXPECT_CALL(*manager, addChargingProfile(txDefaultProfile(7, 16000), board));
            EXPECT_CALL(*manager, removeChargingProfiles(testing::ElementsAre(query({}, 3, {}), query(4, {}, {}),
                                                                              query({}, {}, {})),
                                                         board));
        }
    }
    for (const std::string& path : {container, boardPath(2)}) {
        SCOPED_TRACE(path);
        // The handler returns an empty container, not a tuple without elements, hence the check
        // for a null pointer.
        EXPECT_EQ(call(path, "AddChargingProfiles", profiles).gobj(), nullptr) << "a reply without values";
        EXPECT_EQ(call(path, "RemoveChargingProfiles", queries).gobj(), nullptr);
    }
}

TEST_F(ChargingManagementTest, HandsOverWhatCameBeforeAnUndecodableElementThenFails)
{
    // Both elements have the signature, but the second holds a value of
    // another type in a dictionary.
    const std::string badProfile = "(uint32 8, uint32 1, uint32 2, uint32 0, (uint32 1, [(uint32 0, 6000, @a{sv} {})], "
                                   "@a{sv} {}), {'validFrom': <int32 5>})";
    // Without an id the stackLevel is read, and the signed integer then ends in std::bad_cast.
    const std::string badQuery = "{'stackLevel': <int32 1>}";
    {
        // Three calls, and all for board 1: the good profile, the good query, and the same query
        // once more from the Extension. Board 2 has no expectation, so the strict mock would
        // report it if the Extension went on after the failure.
        InSequence inOrder;
        EXPECT_CALL(*manager, addChargingProfile(txDefaultProfile(7, 16000), 1u));
        EXPECT_CALL(*manager, removeChargingProfiles(testing::ElementsAre(query(4, {}, {})), 1u));
        EXPECT_CALL(*manager, removeChargingProfiles(testing::ElementsAre(query(4, {}, {})), 1u));
    }
    const std::string profileArray = "[" + profileElement(7, 1, TxDefault, Current_mA, 16000) + ", " + badProfile + "]";
    const Failure added = failureOf([&] { call(boardPath(1), "AddChargingProfiles", "(" + profileArray + ",)"); });
    // This name means that none of the more specific handlers in failureOf matched, so a profile
    // that cannot be decoded fails with another type than a query.
    EXPECT_EQ(added.type, "std::exception");
    const std::string queries = "([{'chargingProfileId': <uint32 4>}, " + badQuery + "],)";
    EXPECT_EQ(failureOf([&] { call(boardPath(1), "RemoveChargingProfiles", queries); }).type, "std::bad_cast");
    // RemoveChargingProfilesOverall stops at board 1 as well.
    EXPECT_EQ(failureOf([&] {
                  extension.onMethodCall(":1.1", container, "RemoveChargingProfilesOverall", parsedTuple(queries));
              }).type,
              "std::bad_cast");
}

// No expectation is set on the strict mock, so in every case here the refusal has to come before
// the manager is called.
TEST_F(ChargingManagementTest, RefusesWhatItCannotHandBeforeTheManagerSeesIt)
{
    // The signature is checked before anything is decoded. In GVariant text a bare 60 is a signed
    // integer, so that call fails with the format message. The signed unit <1> is wrapped in a
    // variant, matches a{sv} and fails later, when its value is read. The path comes first of all:
    // "Unknown" on board 3 of 2 reports the board, not the method.
    struct Case {
        const char* name;
        std::string path;
        std::string method;
        std::string arguments;
        Failure expected;
    } cases[] = {
        {"add with a query array", container, "AddChargingProfiles", "([{'stackLevel': <uint32 1>}],)",
         {-1, "std::invalid_argument", badFormat}},
        {"add with two arguments", container, "AddChargingProfiles", "(@a(uuuu(ua(uia{sv})a{sv})a{sv}) [], 1)",
         {-1, "std::invalid_argument", badFormat}},
        {"remove with a dictionary", boardPath(1), "RemoveChargingProfiles", "({'stackLevel': <uint32 1>},)",
         {-1, "std::invalid_argument", badFormat}},
        {"schedule with a signed duration", container, "GetCompositeSchedule", "(60, @a{sv} {})",
         {-1, "std::invalid_argument", badFormat}},
        {"schedule with a signed unit", boardPath(1), "GetCompositeSchedule", "(uint32 60, {'unit': <1>})",
         {-1, "std::bad_cast", "std::bad_cast"}},
        {"unknown method on the container", container, "SetConfiguration", "()",
         {Gio::DBus::Error::UNKNOWN_METHOD, "Gio::DBus::Error", "method SetConfiguration unknown"}},
        {"unknown method on a board", boardPath(2), "RemoveChargingProfilesOverall", "(@aa{sv} [],)",
         {Gio::DBus::Error::UNKNOWN_METHOD, "Gio::DBus::Error", "method RemoveChargingProfilesOverall unknown"}},
        {"board 3 of 2, before the method", boardPath(3), "Unknown", "()",
         {-1, "std::out_of_range", outOfRange}},
        {"board 0", boardPath(0), "AddChargingProfiles", txDefaultProfileArgument(1, 6000),
         {-1, "std::out_of_range", outOfRange}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Failure failure = failureOf([&] { call(c.path, c.method, c.arguments); });
        // A D-Bus error must carry its own code, so that a client can tell an unknown method from
        // a failed one; for the other exceptions both sides hold -1.
        EXPECT_EQ(failure.code, c.expected.code);
        EXPECT_EQ(failure.type, c.expected.type);
        EXPECT_EQ(failure.text, c.expected.text);
    }
    // The unknown method on a board has its board worked out first.
    testtools::JournalCapture journal;
    // The exception is expected here and its content is of no interest; the call is made for its
    // journal line.
    failureOf([&] { call(boardPath(2), "Other", "()"); });
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Got method call for powerboard: 2"));
}

// The handler adds nothing to the text and does not change the exception type. The mock refuses
// whatever profile it gets, so the profile sent here need not be the kind the message speaks of.
TEST_F(ChargingManagementTest, PassesTheManagersRefusalOnUnchanged)
{
    EXPECT_CALL(*manager, addChargingProfile(_, 0u))
        .WillOnce(Throw(std::invalid_argument("No specific powerboard given. Can't add this TxProfile profile.")));
    const Failure failure = failureOf([&] { call(container, "AddChargingProfiles", txDefaultProfileArgument(1, 1)); });
    EXPECT_EQ(failure.type, "std::invalid_argument");
    EXPECT_EQ(failure.text, "No specific powerboard given. Can't add this TxProfile profile.");
}

TEST_F(ChargingManagementTest, AsksForTheCompositeScheduleAtTheTimeOfTheCallInTheRequestedUnit)
{
    // Unit 1 is expected in the first case although the call names none, so that is the default.
    // The unknown key in the third is ignored, and a duration of 0 reaches the manager as it is.
    struct Case {
        std::string path;
        std::string arguments;
        unsigned board;
        std::uint32_t duration;
        std::uint32_t unit;
    } cases[] = {
        {container, "(uint32 60, @a{sv} {})", 0, 60, 1},
        {boardPath(1), "(uint32 3600, {'unit': <uint32 0>})", 1, 3600, 0},
        {boardPath(2), "(uint32 0, {'unit': <uint32 1>, 'other': <'x'>})", 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The first argument must be the fixed time of the clock, which shows that the handler
        // asks its own clock and not the system. The expectation is cleared at the end of each
        // round, so every case is verified by itself.
        EXPECT_CALL(*manager, getCompositeSchedule(charging::EpochSeconds{4102444800}, c.duration, c.unit, c.board))
            .WillOnce(Invoke([](charging::EpochSeconds now, std::uint32_t duration, std::uint32_t unit, unsigned) {
                // Builds the schedule from the arguments it receives, so the values in the reply
                // show what was handed over. The 16000 does not appear in the reply; the period's
                // own limit of 6000 does.
                charging::CompositeSchedule schedule(now, unit, 16000);
                schedule.addPeriod(0, 6000, 1);
                // The second info is empty and must be left out of the dictionary, not sent with a
                // substitute value.
                schedule.setInfos({duration, std::nullopt});
                return schedule;
            }));
        const auto reply = call(c.path, "GetCompositeSchedule", c.arguments);
        // Printing without type annotations leaves the outer numbers bare, but values inside a
        // variant keep theirs. The first case reads (4102444800, 1, [(0, 6000, {'numberPhases':
        // <uint32 1>})], {'duration': <uint32 60>}).
        EXPECT_EQ(reply.print(false), "(" + std::to_string(static_cast<std::uint32_t>(4102444800)) + ", " +
                                          std::to_string(c.unit) + ", [(0, 6000, {'numberPhases': <uint32 1>})], " +
                                          "{'duration': <uint32 " + std::to_string(c.duration) + ">})");
        ::testing::Mock::VerifyAndClearExpectations(manager.get());
    }
}

TEST_F(ChargingManagementTest, RemovesOverallOnEveryBoardInOrderButNeverOnTheStation)
{
    const std::string purposeTx = "([{'chargingProfilePurpose': <uint32 3>}],)";
    {
        // The calls are expected for boards 1 and 2 in this order. There is no expectation for
        // board 0, so touching the profiles of the station would fail the test, even though the
        // call comes in on the container path.
        InSequence inOrder;
        EXPECT_CALL(*manager, removeChargingProfiles(_, 1u));
        EXPECT_CALL(*manager, removeChargingProfiles(_, 2u));
    }
    EXPECT_EQ(extension.onMethodCall(":1.1", container, "RemoveChargingProfilesOverall", parsedTuple(purposeTx)).gobj(),
              nullptr);
    ::testing::Mock::VerifyAndClearExpectations(manager.get());

    // A refusal on board 1 leaves board 2 alone.
    const std::string refusal = "ChargingStationMaxProfile profiles need to be powerboard unspecific.";
    // The verification above has cleared the earlier expectations; otherwise the one for board 2
    // would still be known to the mock.
    EXPECT_CALL(*manager, removeChargingProfiles(_, 1u)).WillOnce(Throw(std::invalid_argument(refusal)));
    const Failure failure = failureOf([&] {
        extension.onMethodCall(":1.1", container, "RemoveChargingProfilesOverall",
                               parsedTuple("([{'chargingProfilePurpose': <uint32 1>}],)"));
    });
    EXPECT_EQ(failure.text, refusal);
    ::testing::Mock::VerifyAndClearExpectations(manager.get());

    // The method name is checked before the arguments.
    EXPECT_EQ(failureOf([&] { extension.onMethodCall(":1.1", container, "AddChargingProfiles", parsedTuple("(1,)")); })
                  .text,
              "method AddChargingProfiles unknown");
    // The same arguments as in the check before, now with the right method name, get as far as the
    // format check.
    EXPECT_EQ(failureOf([&] {
                  extension.onMethodCall(":1.1", container, "RemoveChargingProfilesOverall", parsedTuple("(1,)"));
              }).text,
              badFormat);

    // Without boards nothing is called.
    dbus::ChargingManagement1Extension noBoards{dependencies, 0};
    // With no boards the method still succeeds with an empty reply and does not report an index
    // out of range.
    EXPECT_EQ(noBoards.onMethodCall(":1.1", container, "RemoveChargingProfilesOverall", parsedTuple(purposeTx)).gobj(),
              nullptr);
}

TEST_F(ChargingManagementTest, ServesNoProperty)
{
    // Both handlers are called through their common base class, and the explicit element type lets
    // pointers to two different classes share one list.
    for (framework::dbus::Interface* served : std::vector<framework::dbus::Interface*>{&interface, &extension}) {
        const Failure failure = failureOf([&] { served->onGetProperty(":1.1", container, "Limit"); });
        EXPECT_EQ(failure.code, Gio::DBus::Error::UNKNOWN_PROPERTY);
        EXPECT_EQ(failure.text, "property Limit unknown");
    }
}

// Config1 on the shipped definitions or on a fixture of its own.
class Config1Test : public ::testing::Test {
protected:
    // Serves the definitions in `definitions` (JSON text); the shipped file
    // when empty.
    std::unique_ptr<dbus::Config1> config1(const std::string& definitions = {})
    {
        // The fixture file has to be written before the store is constructed, because the store
        // reads its files at that moment.
        const std::string path =
            definitions.empty() ? std::string(LUMEND_ENTRY_DEFINITION_FILE) : dir.write("definitions.json", definitions);
        // Each call replaces the store with a new one. These tests write no entries.json, so the
        // entries hold the defaults of their definitions.
        dependencies.configStore = std::make_shared<charging::Configuration>(path, dir.path("entries.json"));
        return std::make_unique<dbus::Config1>(dependencies);
    }

    std::string get(dbus::Config1& config, const std::string& keys)
    {
        // Printing with type annotations makes an empty reply read "(@a{sv} {},)", so the text
        // still carries its type and the test can parse it again.
        return config.onMethodCall(":1.1", dbus::rootObjectPath, "GetConfiguration", parsedTuple(keys)).print(true);
    }

    testtools::TempDirectory dir{"lumend-config1"};
    dbus::ServiceDependencies dependencies;
};

// An empty key list asks for every entry. An unknown key costs one warning and is left out,
// wherever it stands in the list, and if no key is known the reply is an empty dictionary, not an
// error. A key named twice appears once.
TEST_F(Config1Test, AnswersEveryEntryOrTheNamedOnesAndGoesOnAfterAnUnknownKey)
{
    auto config = config1();
    // The reply is compared as text, so the order of the keys counts as well as their values.
    const std::string all = "({'ChargeProfileMaxStackLevel': <42>, 'ChargingScheduleAllowedChargingRateUnit': "
                            "<['Current', 'Power']>, 'ChargingScheduleMaxPeriods': <42>, "
                            "'MaxChargingProfilesInstalled': <42>},)";
    struct Case {
        const char* keys;
        std::string reply;
        std::vector<std::string> warnings;
    } cases[] = {
        {"(@as [],)", all, {}},
        {"(['ChargeProfileMaxStackLevel', 'Absent', 'ChargingScheduleMaxPeriods'],)",
         "({'ChargeProfileMaxStackLevel': <42>, 'ChargingScheduleMaxPeriods': <42>},)",
         {"Unkown configuration key: Absent"}},
        {"(['Absent', 'ChargingScheduleMaxPeriods'],)", "({'ChargingScheduleMaxPeriods': <42>},)",
         {"Unkown configuration key: Absent"}},
        {"(['ChargingScheduleMaxPeriods', 'ChargingScheduleMaxPeriods'],)", "({'ChargingScheduleMaxPeriods': <42>},)",
         {}},
        {"(['chargingschedulemaxperiods'],)", "(@a{sv} {},)", {"Unkown configuration key: chargingschedulemaxperiods"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        testtools::JournalCapture journal;
        EXPECT_EQ(get(*config, c.keys), c.reply);
        // Compares the complete list, so a key that is found must not cause any warning.
        EXPECT_EQ(journal.messages(LOG_WARNING), c.warnings);
        // The journal shows the dictionary without the tuple around it and without type
        // annotations, so the expected text is derived from the reply by taking its first child.
        EXPECT_TRUE(journal.contains(LOG_DEBUG, "returning configuration:\n" + parsedTuple(c.reply).get_child(0).print(false)));
    }
}

TEST_F(Config1Test, LeavesOutABrokenEntryAndAnswersTheOthers)
{
    // A definition of an unknown type and an "as" entry without any value
    // stand between two good entries.
    auto config = config1(R"([
        {"name": "First", "type": "i", "description": "", "readonly": true, "defaultValue": 1},
        {"name": "Odd", "type": "b", "description": "", "readonly": true, "defaultValue": 1},
        {"name": "Empty", "type": "as", "description": "", "readonly": true},
        {"name": "Last", "type": "s", "description": "", "readonly": true, "defaultValue": "word"}
    ])");
    // Asking for everything and naming each entry must give the same result: the two entries that
    // cannot be converted are missing, and "Last", which comes after them, is still answered.
    for (const char* keys : {"(@as [],)", "(['First', 'Odd', 'Empty', 'Last'],)"}) {
        SCOPED_TRACE(keys);
        testtools::JournalCapture journal;
        EXPECT_EQ(get(*config, keys), "({'First': <1>, 'Last': <'word'>},)");
        const auto warnings = journal.messages(LOG_WARNING);
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "ConfigEntry Odd has unknown type string b"), 2)
            << "once by the conversion, once by GetConfiguration";
        // The entry has its type but no value, so the conversion fails on the cast. That becomes a
        // warning and does not abort the reply.
        EXPECT_TRUE(journal.contains(LOG_WARNING, "ConfigEntry Empty has no value of its type: bad any_cast"));
    }
}

TEST_F(Config1Test, SetConfigurationChangesNothingAndSaysWhyForEveryKey)
{
    auto config = config1(R"([
        {"name": "Fixed", "type": "i", "description": "", "readonly": true, "defaultValue": 1},
        {"name": "Open", "type": "i", "description": "", "readonly": false, "defaultValue": 2}
    ])");
    const auto set = [&](const std::string& arguments) {
        return config->onMethodCall(":1.1", dbus::rootObjectPath, "SetConfiguration", parsedTuple(arguments));
    };
    {
        // Each block has a capture of its own, so the lists compared hold the messages of one
        // call.
        testtools::JournalCapture journal;
        EXPECT_EQ(set("(@a{sv} {},)").gobj(), nullptr) << "an empty dictionary succeeds";
        EXPECT_EQ(journal.messages(LOG_WARNING), std::vector<std::string>{"No configuration data given."});
    }
    {
        testtools::JournalCapture journal;
        // A call without any argument is logged and still returns normally, unlike the
        // ChargingManagement1 methods, which throw on a wrong signature.
        EXPECT_EQ(set("()").gobj(), nullptr);
        EXPECT_EQ(journal.messages(LOG_WARNING), std::vector<std::string>{"Invalid parameters argument!"});
    }
    // The first value has the type of the entries and the second does not. The outcome is the same
    // for both, so the refusal does not depend on the value.
    for (const char* value : {"<3>", "<'three'>"}) {
        SCOPED_TRACE(value);
        testtools::JournalCapture journal;
        const std::string dictionary = std::string("({'Open': ") + value + ", 'Fixed': " + value +
                                       ", 'Absent': " + value + "},)";
        const Failure failure = failureOf([&] { set(dictionary); });
        EXPECT_EQ(failure.type, "std::invalid_argument");
        // The reasons come in alphabetical order of the keys, although the dictionary names Open
        // first. All three are there, so the handler goes through the whole dictionary before it
        // throws and does not stop at the first key it refuses.
        EXPECT_EQ(failure.text, "Configuration not set: Absent is unknown; Fixed is readonly; Open cannot be changed");
        EXPECT_EQ(journal.messages(LOG_WARNING), (std::vector<std::string>{"Unkown configuration key: Absent",
                                                                           "Set configuration not fully implemented, yet!"}));
        // A readonly key is reported at a lower priority than an unknown one, which is why Fixed
        // is missing from the warnings above.
        EXPECT_EQ(journal.messages(LOG_INFO), std::vector<std::string>{"Configuration Fixed is readonly!"});
    }
    // Reads the entries back after the four calls; both still have the defaults of their
    // definitions.
    EXPECT_EQ(get(*config, "(@as [],)"), "({'Fixed': <1>, 'Open': <2>},)");
}

TEST_F(Config1Test, KnowsOnlyItsTwoMethodsAndNoProperty)
{
    auto config = config1();
    // Differs from GetConfiguration in the case of its first letter alone, so method names have to
    // match exactly.
    EXPECT_EQ(failureOf([&] { config->onMethodCall(":1.1", dbus::rootObjectPath, "getConfiguration", parsedTuple("()")); })
                  .text,
              "method getConfiguration unknown");
    // The refusal has to carry the D-Bus code for an unknown property, as it does on the charging
    // interfaces, and not arrive as a general exception.
    const Failure property = failureOf([&] { config->onGetProperty(":1.1", dbus::rootObjectPath, "Keys"); });
    EXPECT_EQ(property.code, Gio::DBus::Error::UNKNOWN_PROPERTY);
    EXPECT_EQ(property.text, "property Keys unknown");
}

}  // namespace
}  // namespace lumend::test
