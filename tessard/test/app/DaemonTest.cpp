// The tessard program on a private bus with the simulated power board behind
// it: what it serves, its signals, how it starts and how it ends.

#include "TessardProcess.hpp"

#include "RunningService.hpp"

#include <Eventually.hpp>
#include <giomm/dbusintrospection.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

using namespace std::chrono_literals;
using tessardtest::TessardProcess;

namespace {

using InterfaceNames = std::vector<std::string>;

const std::string propertiesInterface = "org.freedesktop.DBus.Properties";
const std::string connectorInterface = "com.kovanta.PowerBoardManager2.Connector";
const std::string issuesInterface = "com.kovanta.State2.Issues";

// Empty lines are dropped, so neither a blank line nor an empty output of busctl becomes an object
// path with an empty name.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            result.push_back(line);
    return result;
}

// The parsed introspection data of `path`.
Glib::RefPtr<Gio::DBus::NodeInfo> introspect(TessardProcess& tessard, const std::string& path)
{
    // A failed call is thrown, not returned: there is no reply to parse then, and googletest
    // reports the exception with the path as the failure of the running test.
    const auto result = tessard.call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
    if (!result.ok)
        throw std::runtime_error("Introspect " + path + ": " + result.errorMessage);
    Glib::Variant<Glib::ustring> xml;
    // The reply is a tuple with one string in it, so the XML is child 0 and not the reply itself.
    result.reply.get_child(xml, 0);
    return Gio::DBus::NodeInfo::create_for_xml(xml.get());
}

// The interfaces of tessard's own (com.kovanta.*) that `path` lists, in order.
InterfaceNames ownInterfaces(TessardProcess& tessard, const std::string& path)
{
    InterfaceNames names;
    const auto node = introspect(tessard, path);
    // The C struct is read directly. Its interface list is an array that ends with a null pointer,
    // and the array pointer may itself be null for a node without interfaces, so the loop checks
    // both. Comparing rfind(prefix, 0) with 0 is a test for "starts with", which leaves out the
    // org.freedesktop.DBus interfaces.
    GDBusInterfaceInfo** interfaces = node->gobj()->interfaces;
    for (std::size_t i = 0; interfaces && interfaces[i]; ++i)
        if (std::string(interfaces[i]->name).rfind("com.kovanta.", 0) == 0)
            names.push_back(interfaces[i]->name);
    return names;
}

// An empty VariantBase wraps no GVariant and has no type to ask for. "none" is not a valid D-Bus
// signature, so it fails a comparison with a declared type and shows up readably in the message.
std::string typeOf(const Glib::VariantBase& value)
{
    return value.gobj() ? value.get_type_string() : std::string("none");
}

// PropertiesChanged carries the interface name, the changed properties with their values, and the
// names of the invalidated ones. Only child 1, the changed values, is read here: a property that
// was merely invalidated does not appear in the result. The set makes comparisons independent of
// the order in the message.
std::set<std::string> keysOf(const tessardtest::ReceivedSignal& propertiesChanged)
{
    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
    propertiesChanged.parameters.get_child(changed, 1);
    std::set<std::string> keys;
    for (const auto& [key, value] : changed.get())
        keys.insert(key);
    return keys;
}

// One line per signal: its arguments in GVariant text form.
std::string printed(const std::vector<tessardtest::ReceivedSignal>& signals)
{
    std::string text;
    for (const auto& signal : signals)
        text += std::string(signal.parameters.print()) + "\n";
    return text;
}

// The ids are child 1 of the signal's arguments. Their order is kept, so tests compare it too.
std::vector<std::string> issueIds(const tessardtest::ReceivedSignal& signal)
{
    Glib::Variant<std::vector<Glib::ustring>> ids;
    signal.parameters.get_child(ids, 1);
    const std::vector<Glib::ustring> list = ids.get();
    return {list.begin(), list.end()};
}

// Each test gets a bus of its own, and no tessard runs until the test calls start(). Tests that
// must set a fault first, or that must not wait for a served name, fill the tessard member
// themselves instead.
class Tessard : public testing::Test {
protected:
    // The simulator with `board` applied, and tessard on it.
    TessardProcess& start(const std::function<void(kexsim::BoardState&)>& board = {},
                          std::vector<std::string> options = TessardProcess::fastOptions())
    {
        // The new process object is built before the assignment destroys an old one. A test that
        // starts tessard repeatedly resets the pointer first, so that two never meet on the same
        // bus.
        tessard = std::make_unique<TessardProcess>(bus, board);
        tessard->start(std::move(options));
        return *tessard;
    }

    // The bus is declared before tessard so that it is destroyed after it: tessard still has its
    // bus while it is being ended. Swapping the two members would take the bus away first, which
    // tessard answers by ending with status 1.
    testtools::PrivateBus bus;
    std::unique_ptr<TessardProcess> tessard;
};

}  // namespace

// The object tree is checked in both directions: the final comparison catches a missing object, an
// additional one and interfaces in another order, while paths without interfaces are accepted only
// as steps on the way to an expected object.
TEST_F(Tessard, ServesExactlyTheObjectsOfOneBoardWithOneConnectorWithTheirInterfacesInOrder)
{
    start();
    const std::string m1 = tessardtest::manager1;
    const std::string m2 = tessardtest::manager2;
    const std::map<std::string, InterfaceNames> expected = {
        {"/com/kovanta/charging", {"com.kovanta.tessard.Ocpp", "com.kovanta.tessard.Reboot"}},
        {m1, {"com.kovanta.Config1"}},
        {m1 + "/PowerBoards", {"com.kovanta.PowerBoardManager1.Control", "com.kovanta.Config1"}},
        {m1 + "/PowerBoards/1",
         {"com.kovanta.PowerBoardManager1.PowerBoard", "com.kovanta.Info1.Board", "com.kovanta.Info1.Board.PowerBoard",
          "com.kovanta.PowerBoardManager1.Control", "com.kovanta.Config1"}},
        {m1 + "/PowerBoards/1/Hmi", {"com.kovanta.Info1.Board"}},
        {m1 + "/PowerBoards/1/Connectors/1", {"com.kovanta.PowerBoardManager1.Connector", "com.kovanta.Config1"}},
        {m2, {"com.kovanta.Config1", "com.kovanta.PowerBoardManager2", "com.kovanta.Info1.Manager.PowerBoard"}},
        {m2 + "/PowerBoards",
         {"com.kovanta.PowerBoardManager2.PowerBoard", "com.kovanta.Config1", "com.kovanta.State2.Issues"}},
        {m2 + "/PowerBoards/1",
         {"com.kovanta.PowerBoardManager2.PowerBoard", "com.kovanta.Info1.Board", "com.kovanta.Info1.Board.PowerBoard",
          "com.kovanta.State2.Issues"}},
        {m2 + "/PowerBoards/1/Connectors/1", {"com.kovanta.PowerBoardManager2.Connector", "com.kovanta.State2.Issues"}},
    };

    const auto tree = bus.busctl({"tree", "--list", tessardtest::busName});
    ASSERT_EQ(tree.status, 0) << tree.err;
    std::map<std::string, InterfaceNames> objects;
    for (const std::string& path : lines(tree.out)) {
        const InterfaceNames interfaces = ownInterfaces(*tessard, path);
        if (!interfaces.empty()) {
            objects[path] = interfaces;
            continue;
        }
        // A node without interfaces only leads to objects below it.
        const bool leads = std::any_of(expected.begin(), expected.end(), [&](const auto& object) {
            // The slash is added before comparing so that only whole path elements count: "/com"
            // leads to "/com/kovanta/charging" because that begins with "/com/", but a path ending
            // in "/1" would not lead to one ending in "/10". The root needs its own case, as "/"
            // plus a slash gives "//", with which no object path begins.
            return path == "/" || object.first.rfind(path + "/", 0) == 0;
        });
        EXPECT_TRUE(leads) << path;
    }
    EXPECT_EQ(objects, expected);

    EXPECT_EQ(tessard->property(m2, "com.kovanta.Info1.Manager.PowerBoard", "NumberOfPowerBoards").print(), "1");
    EXPECT_EQ(tessard->property(m2 + "/PowerBoards/1", "com.kovanta.Info1.Board.PowerBoard", "NumberOfConnectors").print(),
              "1");
}

// Every property of every object, as its introspection declares it; and
// while the board does not answer, the values it would come from are gone.
TEST_F(Tessard, ReadsEveryPropertyWithItsDeclaredTypeAndInvalidDataWhileTheBoardIsSilent)
{
    // Short reads, so that a silent board is soon a lost link.
    auto options = TessardProcess::fastOptions();
    *(std::find(options.begin(), options.end(), "-t") + 1) = "200";
    *(std::find(options.begin(), options.end(), "-r") + 1) = "0";
    start({}, options);
    const auto tree = bus.busctl({"tree", "--list", tessardtest::busName});
    // Counted in the step of the innermost loop. The type checks below would pass without having
    // looked at anything if the tree came back empty; the lower bound after the loops rules that
    // out.
    std::size_t properties = 0;
    for (const std::string& path : lines(tree.out)) {
        const auto node = introspect(*tessard, path);
        GDBusInterfaceInfo** interfaces = node->gobj()->interfaces;
        for (std::size_t i = 0; interfaces && interfaces[i]; ++i) {
            GDBusPropertyInfo** declared = interfaces[i]->properties;
            for (std::size_t p = 0; declared && declared[p]; ++p, ++properties) {
                SCOPED_TRACE(path + " " + interfaces[i]->name + "." + declared[p]->name);
                // get() is used here because it hands back the error name and message. An
                // unreadable property ends the test, since there is no value to look at, while a
                // wrong type is noted and the loop goes on to the next one.
                const auto read = tessard->get(path, interfaces[i]->name, declared[p]->name);
                ASSERT_TRUE(read.ok) << read.errorName << ": " << read.errorMessage;
                Glib::Variant<Glib::VariantBase> value;
                // Properties.Get answers with a variant inside a tuple. Child 0 is that outer
                // variant, and value.get() takes the content out of it; without this step each
                // type would read "v" instead of the declared signature.
                read.reply.get_child(value, 0);
                EXPECT_EQ(typeOf(value.get()), declared[p]->signature);
            }
        }
    }
    EXPECT_GT(properties, 50u);

    // Without answers the link is lost and the board's values with it.
    tessard->simulator().setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    // Declared outside the lambda so that the reply that ended the wait, the first failed one, is
    // still there for the checks of its error name and message.
    testtools::CallResult read;
    ASSERT_TRUE(testtools::eventually(
        [&] { return !(read = tessard->get(tessardtest::connectorPath, connectorInterface, "ChargerState")).ok; },
        30s));
    EXPECT_EQ(read.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(read.errorMessage, "Invalid data");

    // The board set-up brings them back once the board answers again.
    tessard->simulator().clearFaults();
    ASSERT_TRUE(testtools::eventually(
        [&] { return tessard->get(tessardtest::connectorPath, connectorInterface, "ChargerState").ok; }, 30s));
    EXPECT_EQ(typeOf(tessard->property(tessardtest::connectorPath, connectorInterface, "ChargerState")), "u");
}

// One changed register must give one signal that names one property. The recorder listens on the
// connector's path only, so signals of other objects do not enter the count.
TEST_F(Tessard, AChargerStateChangeGivesOnePropertiesChangedWithOnlyTheChangedProperties)
{
    start();
    tessardtest::SignalRecorder changes(bus, tessardtest::busName, propertiesInterface, "PropertiesChanged",
                                        tessardtest::connectorPath);
    // The board set-up's own writes reach the store (and the bus) at the
    // next configuration poll: wait for it before counting.
    ASSERT_TRUE(tessard->caughtUp());
    changes.settle();
    // What the set-up caused is thrown away here, so the count of 1 further down covers only the
    // signals that follow the modify() call.
    changes.clear();

    tessard->simulator().modify([](kexsim::BoardState& board) { board.chargerState = 1; });
    ASSERT_TRUE(changes.waitUntil([](const auto& signals) { return !signals.empty(); }, 10s));
    // Later polls find nothing new.
    ASSERT_TRUE(tessard->polled());
    // The wait above ends at the first signal. Only after a further poll is the list taken again,
    // so a second signal for the same change would be in it and make the count 2.
    const auto received = changes.settle();
    ASSERT_EQ(received.size(), 1u) << printed(received);
    EXPECT_EQ(keysOf(received[0]), (std::set<std::string>{"ChargerState"}));
    Glib::Variant<Glib::ustring> interface;
    received[0].parameters.get_child(interface, 0);
    EXPECT_EQ(interface.get(), connectorInterface);
    EXPECT_EQ(tessard->property(tessardtest::connectorPath, connectorInterface, "ChargerState").print(), "1");
}

// Each fault bit maps to an id with its number: 1u << 3 | 1u << 12 sets bits 3 and 12 and gives
// PB03 and PB12. Writing 1u << 12 alone then clears bit 3, so only PB03 is reported as cleared and
// PB12 stays listed without being announced again.
TEST_F(Tessard, FaultCodesBecomeNewIssuesAndClearedIssuesOnTheConnectorAndAreListed)
{
    start();
    // No member is given, so one recorder takes NewIssues and ClearedIssues in the order they
    // arrive; member and path are checked on each signal afterwards.
    tessardtest::SignalRecorder issues(bus, tessardtest::busName, issuesInterface);
    // A failed call is turned into text starting with "error: ", which cannot be mistaken for the
    // empty listing "[]" and appears in the failure message.
    const auto listing = [&] {
        auto result = tessard->call(tessardtest::connectorPath, issuesInterface, "GetListing");
        return result.ok ? std::string(result.reply.get_child(0).print()) : "error: " + result.errorMessage;
    };
    EXPECT_EQ(listing(), "[]");

    tessard->simulator().modify([](kexsim::BoardState& board) { board.faultCodes = 1u << 3 | 1u << 12; });
    // The first signal must have arrived before the fault codes change again. Otherwise tessard
    // could poll only the second state, in which bit 3 is already gone, and PB03 would never be
    // announced or cleared.
    ASSERT_TRUE(issues.waitFor(1, 10s).size() >= 1);
    tessard->simulator().modify([](kexsim::BoardState& board) { board.faultCodes = 1u << 12; });
    ASSERT_TRUE(issues.waitFor(2, 10s).size() >= 2);
    const std::string listed = listing();
    EXPECT_EQ(listed.find("PB03"), std::string::npos) << listed;
    EXPECT_NE(listed.find("'PB12'"), std::string::npos) << listed;

    const auto received = issues.settle();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].member, "NewIssues");
    EXPECT_EQ(received[0].path, tessardtest::connectorPath);
    EXPECT_EQ(issueIds(received[0]), (std::vector<std::string>{"PB03", "PB12"}));
    EXPECT_EQ(received[1].member, "ClearedIssues");
    EXPECT_EQ(received[1].path, tessardtest::connectorPath);
    EXPECT_EQ(issueIds(received[1]), (std::vector<std::string>{"PB03"}));
}

// The second process has its own simulated board, so the two compete for the bus name alone. It
// gets as far as using its board and therefore has to mark it out of service on the way out.
TEST_F(Tessard, ASecondTessardLosesTheNameAndEnds)
{
    start();
    const auto owner = bus.nameOwner(tessardtest::busName);
    TessardProcess second(bus);
    second.start(TessardProcess::fastOptions(), false);
    const auto status = second.waitForExit(30s);
    ASSERT_TRUE(status.has_value()) << second.output();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(second.logged(2, "Name 'com.kovanta.tessard' lost", 0ms)) << second.output();
    // It marked its own board as out of service; the first one runs on.
    EXPECT_EQ(second.count("comstatus,128"), 1u);
    EXPECT_EQ(bus.nameOwner(tessardtest::busName), owner);
    // Checked before stop(), because a tessard that is ended in an orderly way sends comstatus,128
    // to its board itself.
    EXPECT_EQ(tessard->count("comstatus,128"), 0u);
    EXPECT_EQ(tessard->stop(), 0);
}

// One process per serial line: a second tessard on the same device used to
// reconfigure the board (soft DIP, disable, com-board flag) before it found
// its bus name taken.
TEST_F(Tessard, ASecondTessardOnTheSameSerialDeviceEndsAtOnceAndSendsNothing)
{
    start();
    // Without gatewarden the first tessard counts the board as not
    // authorised once its wait for the authorisation is over (600 ms here)
    // and switches the charger off: that disable is its own and comes
    // before the second tessard starts, also on a loaded machine.
    ASSERT_TRUE(tessard->logged(6, "Authorisation 0 known: the charger follows it from now on", 10s))
        << tessard->output();
    ASSERT_TRUE(tessard->received("disable")) << tessard->output();
    ASSERT_TRUE(tessard->polled());
    auto& board = tessard->simulator();
    // Marks the end of the requests seen so far. Everything from this index on was sent while the
    // second tessard was around, so the first one's own set-up and its disable must be complete by
    // now.
    const std::size_t before = board.requests().size();
    testtools::TempDirectory secondState{"tessard-second"};
    // Started directly and not as a TessardProcess, which would bring a simulator of its own: this
    // one has to open the very device that the first tessard holds. Its separate state directory
    // keeps the two from sharing that as well.
    auto second = bus.startDaemon({TESSARD_PROGRAM, "--uart", board.devicePath()},
                                  {{"STATE_DIRECTORY", secondState.path()}, {"TESSARD_LOG", "stderr"}});
    const auto status = second->waitFor(20s);
    ASSERT_TRUE(status.has_value()) << second->output();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(second->waitForOutput("<2>Failed to create Tessard: serial device " + board.devicePath() +
                                          " is in use by another process",
                                      0ms))
        << second->output();
    // Only the first tessard's polls reached the board meanwhile.
    const auto requests = board.requests();
    // The first tessard keeps polling, so new requests as such are expected. Only the commands
    // listed here, which belong to setting up or switching the board, must not be among them.
    for (std::size_t i = before; i < requests.size(); ++i)
        for (const char* word : {"softdip", "disable", "comstatus", "getbasicinfo", "crc", "ack", "stream"})
            EXPECT_NE(requests[i].command, word) << requests[i].raw;
    EXPECT_TRUE(tessard->polled());
    EXPECT_EQ(tessard->stop(), 0);
}

// Without an answering board tessard keeps waiting for it, off the bus: the
// unit must let it (Type=dbus, no start time-out), and a SIGTERM still ends it.
TEST_F(Tessard, WaitsOffTheBusForASilentBoardAsItsUnitAllows)
{
    std::ifstream file(TESSARD_UNIT_FILE);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration. If the file cannot be opened the string is empty, and each of the
    // searches below fails.
    const std::string unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The newline belongs to the searched text, so a setting with a longer value than the expected
    // one does not match.
    for (const char* line : {"Type=dbus\n", "BusName=com.kovanta.tessard\n", "TimeoutStartSec=infinity\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;

    // The fixture's start() is not used because the simulator has to be silent before the process
    // runs; otherwise the set-up could get its first answers.
    tessard = std::make_unique<TessardProcess>(bus);
    tessard->simulator().setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    // Nothing answers: a read time-out of 200 ms instead of the tests' 1 s
    // brings the set-up runs sooner.
    auto options = TessardProcess::fastOptions();
    const auto timeout = std::find(options.begin(), options.end(), "-t");
    ASSERT_NE(timeout, options.end());
    *(timeout + 1) = "200";
    tessard->start(options, false);
    // Several set-up runs go unanswered; tessard waits and stays off the bus.
    ASSERT_TRUE(testtools::eventually([&] { return tessard->simulator().requests().size() >= 6; },
                                      std::chrono::seconds(20)));
    // A zero wait only asks whether the process has ended; no value means that it is still
    // running.
    EXPECT_FALSE(tessard->waitForExit(0ms).has_value());
    EXPECT_FALSE(bus.nameOwner(tessardtest::busName).has_value());
    tessard->process().signal(SIGTERM);
    EXPECT_TRUE(tessard->waitForExit(30s).has_value()) << tessard->output();
}

// This does not use the fixture, whose bus lives as long as the test. Here the bus has to go while
// tessard still runs, hence the pointer that can be reset. Losing the bus ends tessard with 1,
// unlike a signal, which ends it with 0, but the board is marked out of service in both cases.
TEST(TessardWithoutBus, EndsWhenTheBusGoesAndMarksItsBoardOutOfService)
{
    auto bus = std::make_unique<testtools::PrivateBus>();
    TessardProcess tessard(*bus);
    tessard.start();
    bus.reset();
    const auto status = tessard.waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(tessard.count("comstatus,128"), 1u);
}

// Each signal gets a fresh process and board. The count of comstatus,128 is 0 just before the
// signal and 1 after the exit, so the mark comes from the ending and is sent once.
TEST_F(Tessard, SigtermAndSigintEndItWithStatus0AfterMarkingTheBoardOutOfService)
{
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        start();
        ASSERT_TRUE(tessard->polled());
        EXPECT_EQ(tessard->count("comstatus,128"), 0u);
        tessard->process().signal(signalNumber);
        const auto status = tessard->waitForExit(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << tessard->output();
        // The number is logged in decimal, for example "Signal received: 15" for SIGTERM on Linux.
        // The process has already exited, so the line must be there without waiting.
        EXPECT_TRUE(tessard->logged(7, "Signal received: " + std::to_string(signalNumber), 0ms));
        EXPECT_TRUE(tessard->logged(6, "Exiting!", 0ms));
        EXPECT_EQ(tessard->count("comstatus,128"), 1u);
        EXPECT_FALSE(bus.nameOwner(tessardtest::busName).has_value());
        // The old process and its simulator are gone before the next round calls start(), which
        // would otherwise build the new ones first.
        tessard.reset();
    }
}

// The handlers are in place before this line is logged; the main loop may
// or may not run yet when the signal comes, and either way it ends tessard.
TEST_F(Tessard, ASignalBeforeTheMainLoopRunsStillEndsIt)
{
    tessard = std::make_unique<TessardProcess>(bus);
    tessard->start(TessardProcess::fastOptions(), false);
    ASSERT_TRUE(tessard->logged(6, "Start to initialize DBus communication", 30s)) << tessard->output();
    tessard->process().signal(SIGTERM);
    const auto status = tessard->waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << tessard->output();
    EXPECT_EQ(tessard->count("comstatus,128"), 1u);
}

// Asking for help ends with 1, not 0, and the text goes to standard output. The option texts are
// matched literally, brackets and defaults included, so changing a default in the program means
// changing it here.
TEST(TessardCommandLine, HelpPrintsTheOptionsWithTheirDefaultsAndExitsWith1)
{
    for (const char* help : {"--help", "-h"}) {
        const auto result = testtools::runCommand({TESSARD_PROGRAM, help});
        EXPECT_EQ(result.status, 1);
        for (const char* text : {"Generic options", "--uart arg (=/dev/ttymxc)", "--Kex-interval ] arg (=500)",
                                 "--Kex-timeout ] arg (=2000)", "--retry-delay ] arg (=500)", "--retrying ] arg (=1)",
                                 "--evse_interval ] arg (=2000)", "-c [ --charge_interval ] arg (=2000)",
                                 "-c [ --config_interval ] arg (=60000)", "--systime_interval ] arg (=86400000)",
                                 "-B [ --bluetooth ] arg (=0)", "print help message"})
            EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
    }
}

TEST(TessardCommandLine, ARefusedCommandLineEndsWith2BeforeAnythingIsCreated)
{
    // Among these are an option without its value, an unknown option, a negative number and a word
    // in place of a number. For "-c", the help lists both charge_interval and config_interval.
    const std::vector<std::vector<std::string>> refused = {
        {"-c", "5"}, {"-B"}, {"--no-such-option"}, {"-b", "-1"}, {"--evse_interval", "fast"}};
    for (const auto& options : refused) {
        std::vector<std::string> argv = {TESSARD_PROGRAM};
        argv.insert(argv.end(), options.begin(), options.end());
        SCOPED_TRACE(argv.back());
        const auto result = testtools::runCommand(argv, 10s, {{"STATE_DIRECTORY", ""}});
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("tessard: "), std::string::npos) << result.err;
        // A run that got as far as creating Tessard and failed there would log this text and end
        // with 1, as the start-up test below shows. Status 2 without the text therefore means that
        // the command line was refused earlier.
        EXPECT_EQ(result.err.find("Failed to create"), std::string::npos) << result.err;
    }
}

// Failures while creating Tessard come before any bus work: the exit status is 1, the message
// carries the prefix <2>, and the line that announces the D-Bus start is absent.
TEST(TessardStartUp, AFailureIsLoggedAtPriority2AndExitsWith1)
{
    testtools::TempDirectory state;
    struct Case {
        const char* name;
        std::string uart;
        std::string stateDirectory;
        std::string logged;
    };
    // The second case gives only the beginning of the message, so the reason that follows it is
    // left open. The missing device lies in a fresh temporary directory, where nothing of that
    // name exists.
    const Case cases[] = {
        {"no state directory", "/dev/null", "", "<2>Failed to create Tessard: STATE_DIRECTORY is not set"},
        {"no serial device", state.path() + "/no-such-device", state.path(), "<2>Failed to create Tessard: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = testtools::runCommand({TESSARD_PROGRAM, "--uart", c.uart}, 10s,
                                                  {{"STATE_DIRECTORY", c.stateDirectory}, {"TESSARD_LOG", "stderr"}});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.logged), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Start to initialize"), std::string::npos) << result.err;
    }
}

// The board is set up before the bus is tried: the log has to show the finished initialisation and
// also the failed connection.
TEST(TessardStartUp, WithoutABusItEndsWith1OnceTheBoardIsInService)
{
    testtools::TempDirectory state;
    kexsim::PowerBoardSimulator board;
    // The system bus address points to a socket that does not exist in the temporary directory.
    // The connection therefore fails on each machine, and a real system bus there is left alone.
    const auto result = testtools::runCommand(
        {TESSARD_PROGRAM, "--uart", board.devicePath(), "-b", "2"}, 30s,
        {{"STATE_DIRECTORY", state.path()}, {"TESSARD_LOG", "stderr"},
         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + state.path() + "/no-bus"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("<6>Initializing tessard components done"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("<2>Failed to initialize DBus communication: "), std::string::npos) << result.err;
}
