// The D-Bus service of lumend in this process on a private bus, with a
// mocked profile manager and the shipped configuration entries: the object
// tree and its registration, the dispatcher's error replies, calls as a
// client sees them, and the ways the service ends.

#include "MockChargingManager.hpp"
#include "RunningService.hpp"
#include "VariantBuilders.hpp"

#include "framework/dbus/SystemBus.hpp"
#include "lumend/src/configuration/Configuration.hpp"
#include "lumend/src/dbus/DBusService.hpp"
#include "lumend/src/dbus/Names.hpp"
#include "lumend/src/util/Clock.hpp"

#include <DBusCall.hpp>
#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>

#include <giomm/error.h>
#include <glibmm/fileutils.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumend::test {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Throw;
using testtools::parsedTuple;

// The interface names are written out as literals, so a changed name in the service makes these
// tests fail. The two paths below come from the service's own constants and follow it instead.
const std::string config1 = "com.kovanta.Config1";
const std::string management = "com.kovanta.ChargingManagement1";
const std::string extension = "com.kovanta.ChargingManagement1.Extension";
const std::string root = dbus::rootObjectPath;
const std::string container = dbus::powerBoardsObjectPath;

// Logged once the service holds its name. Tests poll for this line, because the bus can show the
// owner a moment before the service's own callback has logged it.
const std::string nameAcquired = "Busname acquired with name com.kovanta.lumend ...";

// GoogleTest builds a new fixture for each test, so every test has its own bus, directory, manager
// and configuration. Members are built in the order declared and destroyed in reverse, so the bus
// outlives the rest.
class DBusServiceTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;  // first: sets the system bus of this process
    testtools::TempDirectory dir{"lumend-service"};
    // As a NiceMock it accepts calls without an expectation quietly, which lets a test call
    // RemoveChargingProfiles without preparing for it. The fixture shares ownership, so a test can
    // still set expectations after the dependencies hold the pointer.
    std::shared_ptr<NiceMock<MockChargingManager>> manager = std::make_shared<NiceMock<MockChargingManager>>();
    // Uses dir and manager, so it must stay declared after both. The entries file lies in the
    // temporary directory, which keeps written configuration apart from one test to the next.
    dbus::ServiceDependencies dependencies{
        std::make_shared<charging::Configuration>(LUMEND_ENTRY_DEFINITION_FILE, dir.path("entries.json")), manager,
        nullptr};

    // Goes over the bus by name, so GDBus checks the path and the argument types before the
    // service sees the call. A failure comes back in errorName and errorMessage of the result.
    // Tests that call service->callMethod() directly skip GDBus and meet the dispatcher's own
    // errors.
    testtools::CallResult call(const std::string& path, const std::string& interface, const std::string& method,
                               const std::string& arguments = "()")
    {
        return testtools::callMethod(bus.connect(), dbus::busName, path, interface, method, parsedTuple(arguments));
    }
};

// The names of the child nodes of an introspection document, in order.
std::vector<std::string> nodeNames(const Glib::ustring& xml)
{
    std::vector<std::string> names;
    const std::string text = xml;
    const std::string marker = "<node name='";
    // The outer "<node>" has no name attribute and so does not match. Searching on from at + 1
    // finds the next node instead of the same one again.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        // The name runs from behind the marker to the next quote. For "<node name='/a'>" the
        // marker has 12 characters, the closing quote is 2 further on, and the result is "/a".
        const auto begin = at + marker.size();
        names.push_back(text.substr(begin, text.find('\'', begin) - begin));
    }
    return names;
}

// Each block ends its service before the next one starts, since the process has one service
// instance and the bus one owner of the name.
TEST_F(DBusServiceTest, BuildsTheTreeOfZeroTwoAndTwelveBoardsInPathOrder)
{
    const std::string configXml = "  <interface name='com.kovanta.Config1'>\n";
    {
        testtools::JournalCapture journal;
        RunningService running(dependencies, 0);
        const std::string xml = running.service->introspectionXml();
        EXPECT_EQ(nodeNames(xml), (std::vector<std::string>{root, container}));
        // rfind() with position 0 can match only at the start, so this is a "starts with" test
        // that does not search the whole document.
        EXPECT_EQ(xml.rfind("<node>\n<node name='" + root + "'>\n" + configXml, 0), 0u) << xml;
        // 15 characters are 7 for each "</node>" and 1 for the line break between them. A trailing
        // line break would shift the cut and fail the comparison.
        EXPECT_EQ(xml.substr(xml.size() - 15), "</node>\n</node>") << "no line break at the end";
        EXPECT_TRUE(journal.contains(LOG_DEBUG, xml)) << "the document is logged";
        ASSERT_TRUE(bus.waitForOwner(dbus::busName));
        // Without boards nothing is registered at this path, so the call never reaches the
        // dispatcher. The dispatcher's own answer for an unknown path is UNKNOWN_OBJECT, as the
        // next test shows.
        const auto board1 = call(dbus::powerBoardObjectPath(1), management, "RemoveChargingProfiles",
                                 "(@aa{sv} [],)");
        EXPECT_EQ(board1.errorName, "org.freedesktop.DBus.Error.UnknownMethod") << "GDBus's answer";
    }
    {
        testtools::JournalCapture journal;
        RunningService running(dependencies, 2);
        // The debug messages are read once and without retry below, so the test relies on all
        // registrations being logged by the time the name has an owner.
        ASSERT_TRUE(bus.waitForOwner(dbus::busName));
        std::vector<std::string> registrations;
        for (const auto& message : journal.messages(LOG_DEBUG)) {
            if (message.rfind("registering object: ", 0) == 0)
                registrations.push_back(message);
        }
        const std::string prefix = "registering object: objectpath: ";
        // The container carries two interfaces and each is a registration of its own, so two
        // boards give five lines: one for the root, two for the container and one per board. The
        // comparison also fixes their order.
        EXPECT_EQ(registrations, (std::vector<std::string>{
                                     prefix + root + ", interface: " + config1,
                                     prefix + container + ", interface: " + management,
                                     prefix + container + ", interface: " + extension,
                                     prefix + container + "/1, interface: " + management,
                                     prefix + container + "/2, interface: " + management,
                                 }));
        EXPECT_TRUE(journal.contains(LOG_DEBUG, "Bus acquired with name com.kovanta.lumend ..."));
        // Polled, unlike the line above, because this message may follow only after the bus
        // already reports the owner.
        EXPECT_TRUE(eventually([&] { return journal.contains(LOG_DEBUG, nameAcquired); }));
    }
    {
        RunningService running(dependencies, 12);
        std::vector<std::string> expected{root, container};
        // Paths are ordered as text, not by number: "/10", "/11" and "/12" sort before "/2".
        // Twelve boards are enough to tell the two orders apart.
        for (const int board : {1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9})
            expected.push_back(dbus::powerBoardObjectPath(board));
        EXPECT_EQ(nodeNames(running.service->introspectionXml()), expected);
    }
}

// Calls the dispatcher directly on this thread, without running the service, so each failure
// arrives as a thrown Gio::DBus::Error. The service has two boards, which makes /3 and /9 unknown.
TEST_F(DBusServiceTest, AnswersEveryFailureWithItsErrorAndLogsIt)
{
    // The last four cases show how exceptions of the manager are translated. A D-Bus error keeps
    // its code and text, other standard and GLib exceptions become FAILED with their own text, and
    // a thrown int, which has no text, becomes "unknown exception".
    struct Case {
        const char* name;
        std::string path;
        std::string interface;
        std::string method;  // empty: a property read
        // Thrown from inside the mocked addChargingProfile(). Null means that the dispatcher is to
        // refuse the request itself, so no expectation is set.
        std::function<void()> managerThrows;
        int code;
        // Checked twice: as the text of the error and, behind "DBus call failed: ", as the log
        // line.
        std::string text;
    } cases[] = {
        {"unknown object", container + "/3", management, "AddChargingProfiles", nullptr,
         Gio::DBus::Error::UNKNOWN_OBJECT, "object path " + container + "/3 unknown"},
        {"unknown interface", root, management, "AddChargingProfiles", nullptr, Gio::DBus::Error::UNKNOWN_INTERFACE,
         "interface com.kovanta.ChargingManagement1 unknown"},
        {"extension on a board", container + "/1", extension, "RemoveChargingProfilesOverall", nullptr,
         Gio::DBus::Error::UNKNOWN_INTERFACE, "interface com.kovanta.ChargingManagement1.Extension unknown"},
        {"unknown method", container, management, "Reset", nullptr, Gio::DBus::Error::UNKNOWN_METHOD,
         "method Reset unknown"},
        {"property read", container + "/2", management, "", nullptr, Gio::DBus::Error::UNKNOWN_PROPERTY,
         "property Limit unknown"},
        {"property of an unknown object", container + "/9", management, "", nullptr,
         Gio::DBus::Error::UNKNOWN_OBJECT, "object path " + container + "/9 unknown"},
        {"a refusal", container + "/1", management, "AddChargingProfiles",
         [] { throw std::invalid_argument("Parameter format string is not as expected"); }, Gio::DBus::Error::FAILED,
         "Parameter format string is not as expected"},
        {"a D-Bus error of the manager", container, management, "AddChargingProfiles",
         [] { throw Gio::DBus::Error(Gio::DBus::Error::LIMITS_EXCEEDED, "too many"); },
         Gio::DBus::Error::LIMITS_EXCEEDED, "too many"},
        {"another GLib error", container, management, "AddChargingProfiles",
         [] { throw Glib::FileError(Glib::FileError::NO_SPACE_LEFT, "disk full"); }, Gio::DBus::Error::FAILED,
         "disk full"},
        {"something else", container, management, "AddChargingProfiles", [] { throw 42; }, Gio::DBus::Error::FAILED,
         "unknown exception"},
    };
    DBusService* service = DBusService::create(dependencies, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the comparison of the error messages below sees this
        // case's line alone.
        testtools::JournalCapture journal;
        if (c.managerThrows) {
            // The action refers to the loop variable c. The expectation is verified and cleared at
            // the end of each round, so none is carried over into the next case.
            EXPECT_CALL(*manager, addChargingProfile(_, _)).WillOnce(Invoke([&](auto&&...) { c.managerThrows(); }));
        }
        try {
            if (c.method.empty())
                service->getProperty(":1.1", c.path, c.interface, "Limit");
            else
                service->callMethod(":1.1", c.path, c.interface, c.method, parsedTuple(txDefaultProfileArgument(1, 1)));
            // Reached only if the call returned. An exception of another type than
            // Gio::DBus::Error is not caught here and fails the test as well.
            ADD_FAILURE() << "answered";
        } catch (const Gio::DBus::Error& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.what(), c.text);
        }
        // Compares the whole list, so a failure that is logged twice, or together with another
        // error, does not pass.
        EXPECT_EQ(journal.messages(LOG_ERR), std::vector<std::string>{"DBus call failed: " + c.text});
        ::testing::Mock::VerifyAndClearExpectations(manager.get());
    }
    DBusService::destroy(service);
}

TEST_F(DBusServiceTest, LogsEachCallWithItsParametersAndReply)
{
    DBusService* service = DBusService::create(dependencies, 1);
    testtools::JournalCapture journal;
    const auto profiles = parsedTuple(txDefaultProfileArgument(3, 6000));
    // A method without a result returns a container that wraps no GVariant, hence the null gobj().
    // The log shows it as "returning: N/A".
    EXPECT_EQ(service->callMethod(":1.1", container + "/1", management, "AddChargingProfiles", profiles).gobj(), nullptr);
    // The complete debug output of one call, in order: the request, the board taken from the path,
    // the reply. print(true) adds type annotations, so the logged parameters must carry them too.
    EXPECT_EQ(journal.messages(LOG_DEBUG),
              (std::vector<std::string>{"Call Method: com.kovanta.ChargingManagement1.AddChargingProfiles (" +
                                            container + "/1): parameters: " + profiles.print(true),
                                        "Got method call for powerboard: 1", "returning: N/A"}));
    // Drops the lines of the previous call, so that the next check can be met only by the call
    // that follows.
    journal.clear();
    service->callMethod(":1.1", root, config1, "GetConfiguration",
                        parsedTuple("(['ChargingScheduleMaxPeriods'],)"));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "returning: ({'ChargingScheduleMaxPeriods': <42>},)"));
    journal.clear();
    // An empty tuple is logged as "N/A" and not as "()".
    service->callMethod(":1.1", root, config1, "GetConfiguration", parsedTuple("()"));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Call Method: com.kovanta.Config1.GetConfiguration (" + root +
                                                "): parameters: N/A"))
        << "a call without values";
    DBusService::destroy(service);
}

TEST_F(DBusServiceTest, ServesItsMethodsToClientsOnTheBus)
{
    // The path decides the board number the manager gets: container/1 gives 1, while the container
    // itself gives 0, as the next expectation shows.
    EXPECT_CALL(*manager, addChargingProfile(_, 1u));
    EXPECT_CALL(*manager, addChargingProfile(_, 0u))
        .WillOnce(Throw(std::invalid_argument("No specific powerboard given. Can't add this TxProfile profile.")));
    // The client sends only the duration 60 and an empty option dictionary, so the unit 1 expected
    // here is the service's default. The 2 is the board from the path. WillOnce also means that
    // the later call with a wrongly typed unit must not reach the manager.
    EXPECT_CALL(*manager, getCompositeSchedule(_, 60u, 1u, 2u))
        .WillOnce(Invoke([](charging::EpochSeconds now, std::uint32_t, std::uint32_t unit, unsigned) {
            return charging::CompositeSchedule(now, unit, 0);
        }));
    RunningService running(dependencies, 2);
    ASSERT_TRUE(bus.waitForOwner(dbus::busName));

    EXPECT_TRUE(call(container + "/1", management, "AddChargingProfiles", txDefaultProfileArgument(1, 16000)).ok);
    const auto refused = call(container, management, "AddChargingProfiles", txDefaultProfileArgument(1, 16000));
    // The manager's exception crosses the bus as the general Failed error with its text unchanged,
    // so a client can read the reason.
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(refused.errorMessage, "No specific powerboard given. Can't add this TxProfile profile.");

    // Read with the service's own clock: time() reads a coarser one, which
    // may still show the second before.
    const auto before = charging::SystemClock().now();
    const auto schedule = call(container + "/2", management, "GetCompositeSchedule", "(uint32 60, @a{sv} {})");
    const auto after = charging::SystemClock().now();
    ASSERT_TRUE(schedule.ok) << schedule.errorMessage;
    Glib::Variant<guint32> start;
    schedule.reply.get_child(start, 0);
    // The first value of the reply is the start of the schedule. It must lie between the two clock
    // readings; both bounds are inclusive because the call can finish within one second.
    EXPECT_GE(start.get(), static_cast<guint32>(before));
    EXPECT_LE(start.get(), static_cast<guint32>(after));

    // In GVariant text a bare 1 is an int32, but the unit is taken as a uint32. The failed cast
    // ends as a Failed error carrying the exception's text.
    const auto signedUnit = call(container + "/2", management, "GetCompositeSchedule", "(uint32 60, {'unit': <1>})");
    EXPECT_EQ(signedUnit.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(signedUnit.errorMessage, "std::bad_cast");

    // An empty list of keys asks for the whole configuration. It needs the annotation @as, because
    // the text "[]" alone has no element type.
    const auto everything = call(root, config1, "GetConfiguration", "(@as [],)");
    ASSERT_TRUE(everything.ok) << everything.errorMessage;
    EXPECT_EQ(everything.reply.print(false),
              "({'ChargeProfileMaxStackLevel': <42>, 'ChargingScheduleAllowedChargingRateUnit': <['Current', "
              "'Power']>, 'ChargingScheduleMaxPeriods': <42>, 'MaxChargingProfilesInstalled': <42>},)");
    // A value of the right type is still refused for a read-only entry, and the message names the
    // entry.
    const auto set = call(root, config1, "SetConfiguration", "({'ChargingScheduleMaxPeriods': <10>},)");
    EXPECT_EQ(set.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(set.errorMessage, "Configuration not set: ChargingScheduleMaxPeriods is readonly");

    // GDBus refuses these before lumend sees them.
    EXPECT_EQ(call(container + "/3", management, "AddChargingProfiles", txDefaultProfileArgument(1, 1)).errorName,
              "org.freedesktop.DBus.Error.UnknownMethod");
    // The text "(1,)" has the type (i), which does not match the array of dictionaries the
    // introspection data declares.
    EXPECT_EQ(call(container, management, "RemoveChargingProfiles", "(1,)").errorName,
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(running.finish(), Outcome::Stopped);
}

TEST_F(DBusServiceTest, KeepsAnsweringWhileACompositeScheduleWaitsForTessard)
{
    // The manager's schedule waits (as for a slow tessard) until released.
    std::promise<void> release;
    // A shared future lets the mock's action wait on another thread while the test keeps the
    // promise that ends the wait.
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the mock's action sets it on a different thread from the one that polls it.
    std::atomic<bool> waiting{false};
    EXPECT_CALL(*manager, getCompositeSchedule(_, 60u, 1u, 1u))
        .WillOnce(Invoke([&](charging::EpochSeconds now, std::uint32_t, std::uint32_t unit, unsigned) {
            waiting = true;
            released.wait();
            return charging::CompositeSchedule(now, unit, 0);
        }));
    RunningService running(dependencies, 1);
    ASSERT_TRUE(bus.waitForOwner(dbus::busName));

    testtools::CallResult schedule;
    // The call blocks until the schedule is released, so it needs a thread of its own. That thread
    // writes to schedule, which may be read only after the join.
    std::thread scheduleCall([&] {
        schedule = call(container + "/1", management, "GetCompositeSchedule", "(uint32 60, @a{sv} {})");
    });
    // The two calls below prove something only while the schedule is really being held inside the
    // manager.
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    EXPECT_TRUE(call(root, config1, "GetConfiguration", "(@as [],)").ok) << "answered meanwhile";
    EXPECT_TRUE(call(container, management, "RemoveChargingProfiles", "(@aa{sv} [],)").ok);
    // Released only after both other calls were answered. Any earlier, they could simply have
    // waited for the schedule to finish.
    release.set_value();
    scheduleCall.join();
    EXPECT_TRUE(schedule.ok) << schedule.errorMessage;
    EXPECT_EQ(running.finish(), Outcome::Stopped);
}

// The service ends (a signal) while a composite schedule runs on its call
// worker and another waits behind it: both are answered before it is gone.
TEST_F(DBusServiceTest, AnswersTheCompositeSchedulesItHasTakenBeforeItEnds)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Counts the schedules that have entered the manager, not those that have finished.
    std::atomic<int> running{0};
    // The duration is left open because the two calls differ in it, 60 and 61. Times(2) makes the
    // test fail if the waiting call is dropped at the end of the service.
    EXPECT_CALL(*manager, getCompositeSchedule(_, _, 1u, 1u))
        .Times(2)
        .WillRepeatedly(Invoke([&](charging::EpochSeconds now, std::uint32_t, std::uint32_t unit, unsigned) {
            ++running;
            released.wait();
            return charging::CompositeSchedule(now, unit, 0);
        }));
    testtools::JournalCapture journal;
    // The capture above is started first, because the queueing and stopping messages are what the
    // test uses to synchronise.
    auto service = std::make_unique<RunningService>(dependencies, 1);
    ASSERT_TRUE(bus.waitForOwner(dbus::busName));
    // Each call gets its own thread, since it returns only once its schedule is released. The
    // duration tells the two apart in the log.
    const auto schedule = [this](unsigned duration) {
        return std::async(std::launch::async, [this, duration] {
            return call(container + "/1", management, "GetCompositeSchedule",
                        "(uint32 " + std::to_string(duration) + ", @a{sv} {})");
        });
    };
    auto first = schedule(60);
    // The first call must occupy the worker before the second is sent; otherwise the second might
    // be the one that runs.
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    auto second = schedule(61);
    // The type annotated duration "uint32 61" identifies the second call, so this waits until
    // exactly that one has been queued behind the first.
    ASSERT_TRUE(eventually([&] {
        return journal.countContaining("Queued for the call worker: " + management + ".GetCompositeSchedule (" +
                                       container + "/1): parameters: (uint32 61,") == 1;
    }));

    // finish() blocks until the service has ended, and that needs the release further down, so it
    // has to run on another thread.
    std::future<Outcome> ended = std::async(std::launch::async, [&service] { return service->finish(); });
    // Waits until the stop has really been requested; only then does the timeout below say
    // anything about the ending service.
    ASSERT_TRUE(eventually([&] { return journal.countContaining("Stopping dbus mainloop ...") == 1; }));
    EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout) << "gone before its calls were answered";
    // The future stays ready once set, so this one release lets the running schedule return and
    // the queued one pass without waiting.
    release.set_value();
    EXPECT_EQ(ended.get(), Outcome::Stopped);
    for (auto* answer : {&first, &second}) {
        const auto result = answer->get();
        EXPECT_TRUE(result.ok) << result.errorMessage;
    }
}

// A second connection to the bus stands for the other process. It takes the name before the
// service starts, so the service ends by itself without a stop.
TEST_F(DBusServiceTest, EndsWhenAnotherProcessOwnsTheName)
{
    const auto other = bus.connect();
    const auto request = testtools::callMethod(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName",
                                               parsedTuple("('com.kovanta.lumend', uint32 4)"));
    ASSERT_TRUE(request.ok) << request.errorMessage;
    testtools::JournalCapture journal;
    RunningService running(dependencies, 1);
    ASSERT_TRUE(running.waitForEnd());
    // Checked before finish(), so the objects were already unregistered when the run ended and not
    // only during the clean-up.
    EXPECT_EQ(running.service->registrationCount(), 0u) << "its objects were unregistered";
    EXPECT_EQ(running.finish(), Outcome::NameLost);
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Busname lost with name com.kovanta.lumend ..."));
    // The attempt to start must leave the name with the connection that had it.
    EXPECT_EQ(*bus.nameOwner(dbus::busName), other->get_unique_name());
}

TEST_F(DBusServiceTest, WaitsForItsNameSoThatASecondInstanceEndsBeforeItStarts)
{
    {
        DBusService* service = DBusService::create(dependencies, 1);
        EXPECT_TRUE(service->waitForName());
        EXPECT_TRUE(service->waitForName()) << "once acquired, at once";
        // A stop is remembered even though the loop is not running yet, so the run() that follows
        // returns at once.
        DBusService::stop();
        EXPECT_EQ(service->run(), Outcome::Stopped);
        DBusService::destroy(service);
    }
    // The bus learns of the released name with a delay. The other connection asks for it only when
    // it is free.
    ASSERT_TRUE(bus.waitForNoOwner(dbus::busName));
    const auto other = bus.connect();
    ASSERT_TRUE(testtools::callMethod(other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", parsedTuple("('com.kovanta.lumend', uint32 4)"))
                    .ok);
    DBusService* second = DBusService::create(dependencies, 1);
    // False means the name went to someone else. A caller can learn this before it calls run(),
    // which then reports the same reason without waiting.
    EXPECT_FALSE(second->waitForName());
    EXPECT_EQ(second->run(), Outcome::NameLost) << "at once";
    DBusService::destroy(second);
}

TEST_F(DBusServiceTest, EndsWhenItsConnectionCloses)
{
    testtools::JournalCapture journal;
    RunningService running(dependencies, 1);
    // The name must be held before the connection is closed, so that the test covers the loss of a
    // working service and not a failed start.
    ASSERT_TRUE(eventually([&] { return journal.contains(LOG_DEBUG, nameAcquired); }));
    // The service uses this same connection object, so closing it here cuts the service off while
    // the private bus keeps running.
    framework::dbus::getSystemBusConnection()->close_sync();
    ASSERT_TRUE(running.waitForEnd());
    EXPECT_EQ(running.finish(), Outcome::ConnectionLost);
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Connection lost with name com.kovanta.lumend ..."));
}

TEST_F(DBusServiceTest, EndsWhenItsObjectsCannotBeRegistered)
{
    // Board 2's object is taken on the connection the service will use.
    const auto connection = framework::dbus::getSystemBusConnection();
    // An interface without methods is enough, because only the pair of path and interface name has
    // to be occupied.
    const auto info = Gio::DBus::NodeInfo::create_for_xml(
        "<node><interface name='com.kovanta.ChargingManagement1'/></node>");
    const Gio::DBus::InterfaceVTable vtable(
        [](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
           const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&,
           const Glib::RefPtr<Gio::DBus::MethodInvocation>&) {});
    // GDBus refuses a second registration of the same interface at the same path on one
    // connection. Board 2 comes last in the registration order, so the service fails after its
    // other objects were accepted.
    const guint taken = connection->register_object(container + "/2", info->lookup_interface(), vtable);
    // register_object() never returns 0 for a success; with 0 the path would still be free and the
    // test would check nothing.
    ASSERT_NE(taken, 0u);

    testtools::JournalCapture journal;
    RunningService running(dependencies, 2);
    ASSERT_TRUE(running.waitForEnd());
    EXPECT_EQ(running.finish(), Outcome::RegistrationFailed);
    EXPECT_TRUE(journal.contains(LOG_ERR, "Registering objects failed! Exiting ..."));
    const auto errors = journal.messages(LOG_ERR);
    ASSERT_FALSE(errors.empty());
    // The cause has to be logged before the message about exiting. Only its start is compared.
    EXPECT_EQ(errors.front().rfind("Failed to register objects: ", 0), 0u) << errors.front();
    connection->unregister_object(taken);
}

TEST_F(DBusServiceTest, HasOneInstanceThatStopAndDestroyTolerateMissing)
{
    {
        testtools::JournalCapture journal;
        // Without an instance stop() does nothing but log this one line.
        DBusService::stop();
        EXPECT_EQ(journal.messages(), std::vector<std::string>{"Mainloop not running ..."});
    }
    DBusService* first = DBusService::create(dependencies, 2);
    // While an instance exists, create() returns it and does not look for usable arguments; even
    // empty dependencies are accepted here.
    EXPECT_EQ(DBusService::create(dbus::ServiceDependencies{}, 5), first);
    // Four objects are the root, the container and two boards. The five boards of the second call
    // would have made seven.
    EXPECT_EQ(first->objects().size(), 4u) << "the arguments of the second create are ignored";
    {
        // A stop before the loop runs ends the next run at once.
        testtools::JournalCapture journal;
        DBusService::stop();
        EXPECT_EQ(journal.messages(), std::vector<std::string>{"Stopping dbus mainloop ..."});
        EXPECT_EQ(first->run(), Outcome::Stopped);
    }
    DBusService::destroy(first);
    EXPECT_EQ(DBusService::instance(), nullptr);
    // The instance is already gone, so a repeated destroy with the old pointer must have no
    // effect.
    DBusService::destroy(first);
}

}  // namespace
}  // namespace lumend::test
