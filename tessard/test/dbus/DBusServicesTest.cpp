// The server core on a private bus: name, tree, dispatcher errors, failures
// in handlers, and the ways its main loop ends.

#include "RunningService.hpp"

#include "DBusErrorMatchers.hpp"
#include "dbus/Constants.hpp"

#include <MainLoopPump.hpp>
#include <gtest/gtest.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <glib-unix.h>
#include <glibmm/fileutils.h>
#include <stdexcept>
#include <syslog.h>
#include <thread>

namespace {

using tessardtest::RunningService;
using Outcome = dbus::DBusServices::Outcome;

// Splits command output at newlines and drops empty lines. A last line without a newline is kept:
// "a\n\nb" gives "a" and "b".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty())
            out.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// The interfaces of a path as the service introspects it, in order, without
// the standard org.freedesktop.DBus ones.
std::vector<std::string> introspectedInterfaces(RunningService& service, const std::string& path)
{
    // Asks the object for its XML over the bus and collects the interface names by searching the
    // text, without an XML parser. The names come out in document order, which the attach-order
    // test depends on.
    auto result = service.call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
    // Records the failure but cannot leave the function as ASSERT would, hence the explicit return
    // of an empty list after it.
    EXPECT_TRUE(result.ok) << result.errorMessage;
    if (!result.ok)
        return {};
    Glib::Variant<Glib::ustring> xml;
    result.reply.get_child(xml, 0);
    std::vector<std::string> names;
    const std::string text = xml.get();
    const std::string marker = "<interface name=\"";
    // Each round starts one character after the last hit, so the search moves on and ends when no
    // marker is left.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        // The name runs from the end of the marker to the next quote: name="com.kovanta.Config1"
        // gives com.kovanta.Config1.
        const std::string name = text.substr(start, text.find('"', start) - start);
        if (name.rfind("org.freedesktop.DBus.", 0) != 0)
            names.push_back(name);
    }
    return names;
}

// The services are created inside the tests, some of them without starting the loop, so the
// fixture provides no more than the bus and the log capture.
class DBusServicesTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

// Compares the whole list of objects, so an extra object fails the test just like a missing one.
TEST_F(DBusServicesTest, PublishesTheObjectsOfOneBoardWithOneConnector)
{
    RunningService service(bus);
    const auto tree = bus.busctl({"tree", "--list", tessardtest::busName});
    ASSERT_EQ(tree.status, 0) << tree.err;
    std::vector<std::string> objects;
    for (const std::string& line : lines(tree.out)) {
        // The tree listing also contains parent paths such as /com, which exist only because
        // something lies below them. They have no interface of their own and are filtered out
        // here.
        if (!introspectedInterfaces(service, line).empty())
            objects.push_back(line);
    }
    // Exactly the ten objects of one board with one connector, nothing at
    // "/" or "/com/kovanta".
    EXPECT_EQ(objects, (std::vector<std::string>{
                           "/com/kovanta/PowerBoardManager1",
                           "/com/kovanta/PowerBoardManager1/PowerBoards",
                           "/com/kovanta/PowerBoardManager1/PowerBoards/1",
                           "/com/kovanta/PowerBoardManager1/PowerBoards/1/Connectors/1",
                           "/com/kovanta/PowerBoardManager1/PowerBoards/1/Hmi",
                           "/com/kovanta/PowerBoardManager2",
                           "/com/kovanta/PowerBoardManager2/PowerBoards",
                           "/com/kovanta/PowerBoardManager2/PowerBoards/1",
                           "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1",
                           "/com/kovanta/charging",
                       }));
}

// The lists are compared in order as well as by content, so attaching the same interfaces in
// another sequence is a visible change.
TEST_F(DBusServicesTest, IntrospectionListsTheInterfacesInAttachOrder)
{
    RunningService service(bus);
    const std::string m1 = tessardtest::manager1;
    const std::string m2 = tessardtest::manager2;
    const std::string config = "com.kovanta.Config1";
    const std::string info = "com.kovanta.Info1.Board";
    const std::string infoBoard = "com.kovanta.Info1.Board.PowerBoard";
    const std::string issues = "com.kovanta.State2.Issues";
    const std::string control1 = "com.kovanta.PowerBoardManager1.Control";
    const std::string board2 = "com.kovanta.PowerBoardManager2.PowerBoard";
    // Every published path with its complete list. An interface that moves between objects has to
    // be changed here; for Config1 the list of objects in its own test has to follow.
    const struct {
        std::string path;
        std::vector<std::string> interfaces;
    } cases[] = {
        {"/com/kovanta/charging", {"com.kovanta.tessard.Ocpp", "com.kovanta.tessard.Reboot"}},
        {m1, {config}},
        {m1 + "/PowerBoards", {control1, config}},
        {m1 + "/PowerBoards/1", {"com.kovanta.PowerBoardManager1.PowerBoard", info, infoBoard, control1, config}},
        {m1 + "/PowerBoards/1/Hmi", {info}},
        {m1 + "/PowerBoards/1/Connectors/1", {"com.kovanta.PowerBoardManager1.Connector", config}},
        {m2, {config, "com.kovanta.PowerBoardManager2", "com.kovanta.Info1.Manager.PowerBoard"}},
        {m2 + "/PowerBoards", {board2, config, issues}},
        {m2 + "/PowerBoards/1", {board2, info, infoBoard, issues}},
        {tessardtest::connectorPath, {"com.kovanta.PowerBoardManager2.Connector", issues}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(introspectedInterfaces(service, c.path), c.interfaces);
    }
}

}  // namespace

namespace {

using tessardtest::throwsDBusError;

// Calls the dispatcher directly, because over the bus these requests are answered before they get
// to it.
TEST_F(DBusServicesTest, DispatcherRefusesPathsAndInterfacesItDoesNotServe)
{
    RunningService service(bus);
    auto& services = service.services();
    // The callback stands for the work on the interface. It must not run at all, so being called
    // is itself a failure.
    const auto nothing = [](dbus::Interface*) { FAIL() << "dispatched"; };
    // The path is looked up first: Info1.Board exists elsewhere in the tree, yet the answer here
    // is about the object and not the interface.
    EXPECT_TRUE(throwsDBusError([&] { services.dispatchToInterface("/com/kovanta", "com.kovanta.Info1.Board", nothing); },
                                Gio::DBus::Error::UNKNOWN_OBJECT, "object path /com/kovanta unknown"));
    // Now the path exists and the interface exists on other objects, but not on this one.
    // Interfaces are looked up per path.
    EXPECT_TRUE(throwsDBusError(
        [&] { services.dispatchToInterface(tessardtest::connectorPath, "com.kovanta.Info1.Board", nothing); },
        Gio::DBus::Error::UNKNOWN_INTERFACE, "interface com.kovanta.Info1.Board unknown"));

    // The property handler answers the same way and logs the failure.
    Glib::VariantBase value;
    // The static handler is called as the bus library would call it, with an empty connection; the
    // lookup fails before a connection is needed.
    EXPECT_TRUE(throwsDBusError(
        [&] {
            dbus::DBusServices::onGetProperty(value, {}, ":1.1", "/nowhere", "com.kovanta.Info1.Board", "SerialNumber");
        },
        Gio::DBus::Error::UNKNOWN_OBJECT, "object path /nowhere unknown"));
    EXPECT_TRUE(journal.contains(LOG_ERR, "DBus call failed: object path /nowhere unknown"));
}

// What a client sees for a path, interface, method or property that tessard
// does not serve: the objects are registered per path with their interface
// descriptions, so the bus library answers before any of tessard's handlers
// runs (its own UnknownObject and UnknownProperty answers are for paths
// that are registered).
TEST_F(DBusServicesTest, TheBusLibraryRefusesWhatNoObjectServes)
{
    // One service answers all four cases, since none of them changes any state.
    RunningService service(bus);
    const std::string board = tessardtest::boardPath;
    const std::string properties = "org.freedesktop.DBus.Properties";
    const auto text = [](const std::string& value) { return Glib::Variant<Glib::ustring>::create(value); };
    const auto get = [&](const std::string& interface, const std::string& name) {
        return Glib::VariantContainerBase::create_tuple({text(interface), text(name)});
    };
    // The error names and texts are the bus library's own. An unknown object and an unknown
    // interface are both reported as UnknownMethod, and an unknown property as InvalidArgs, unlike
    // the codes that tessard's dispatcher uses. A library that words its messages differently
    // would fail here without a change in tessard.
    const struct {
        const char* what;
        std::string path;
        std::string interface;
        std::string method;
        Glib::VariantContainerBase parameters;
        const char* errorName;
        std::string errorMessage;
    } cases[] = {
        {"no such object", tessardtest::boardsPath + "/2", tessardtest::issuesInterface, "GetListing", {},
         "org.freedesktop.DBus.Error.UnknownMethod",
         "Object does not exist at path \u201c" + tessardtest::boardsPath + "/2\u201d"},
        {"no such interface", board, "com.kovanta.Nothing", "GetListing", {}, "org.freedesktop.DBus.Error.UnknownMethod",
         "No such interface \u201ccom.kovanta.Nothing\u201d on object at path " + board},
        {"no such method", board, tessardtest::issuesInterface, "GetIssues", {},
         "org.freedesktop.DBus.Error.UnknownMethod", "No such method \u201cGetIssues\u201d"},
        {"no such property", board, properties, "Get", get("com.kovanta.Info1.Board", "Serial"),
         "org.freedesktop.DBus.Error.InvalidArgs", "No such property \u201cSerial\u201d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = service.call(c.path, c.interface, c.method, c.parameters);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorName, c.errorName);
        EXPECT_EQ(result.errorMessage, c.errorMessage);
    }
    // The dispatcher logs an error for each failed call, so an empty error log shows that no
    // handler of tessard was involved.
    EXPECT_TRUE(journal.messages(LOG_ERR).empty());
}

// Lets Unlock throw different kinds of exception and checks the reply, the log and that the next
// call works. An exception that escaped a handler would otherwise end the loop or leave the client
// without an answer.
TEST_F(DBusServicesTest, AnswersEveryKindOfExceptionAsAnErrorAndServesOn)
{
    RunningService service(bus);
    // Only a D-Bus error keeps its own name, here AccessDenied. Other exceptions become Failed
    // with their text, and a thrown value without any text, such as an int, is reported as
    // "unknown exception".
    const struct {
        const char* what;
        std::function<void()> thrower;
        std::string errorName;
        std::string text;
    } cases[] = {
        {"std::out_of_range", [] { throw std::out_of_range("vector::_M_range_check"); },
         "org.freedesktop.DBus.Error.Failed", "vector::_M_range_check"},
        {"Glib::Error", [] { throw Glib::FileError(Glib::FileError::NO_SUCH_ENTITY, "no such file"); },
         "org.freedesktop.DBus.Error.Failed", "no such file"},
        {"Gio::DBus::Error", [] { throw Gio::DBus::Error(Gio::DBus::Error::ACCESS_DENIED, "not you"); },
         "org.freedesktop.DBus.Error.AccessDenied", "not you"},
        {"not an exception class", [] { throw 42; }, "org.freedesktop.DBus.Error.Failed", "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The thrower applies to one call only, which is why the second Unlock in the same round
        // succeeds.
        service.board().failUnlockWith(c.thrower);
        const auto failed = service.call(tessardtest::connectorPath, tessardtest::connectorInterface, "Unlock");
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.errorName, c.errorName);
        EXPECT_EQ(failed.errorMessage, c.text);
        EXPECT_TRUE(journal.contains(LOG_ERR, "DBus call failed: " + c.text));
        // The loop goes on serving.
        EXPECT_TRUE(service.call(tessardtest::connectorPath, tessardtest::connectorInterface, "Unlock").ok);
    }
    // Four cases with two calls each. The failing calls count too, so the exceptions did come from
    // the board and not from an earlier step.
    EXPECT_EQ(service.board().unlockCount(), 8);
}

// The name is already taken when the service starts. It must end with NameLost and also remove the
// objects that it registered before it learned of that.
TEST_F(DBusServicesTest, EndsWhenAnotherProcessOwnsTheName)
{
    // The connection has to stay open for the whole test, because the bus takes a name back when
    // its owner disconnects.
    auto other = bus.connect();
    other->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                     Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(tessardtest::busName),
                                                               Glib::Variant<guint32>::create(4)}),
                     "org.freedesktop.DBus");
    // With false the service is created but its loop is not started; start() does that, after the
    // rest is in place.
    RunningService service(bus, {1}, false);
    service.start();
    EXPECT_EQ(service.waitForEnd(), Outcome::NameLost);
    EXPECT_TRUE(journal.contains(LOG_CRIT, "Name 'com.kovanta.tessard' lost"));
    // Every registration made when the bus was acquired is taken back.
    std::size_t registered = 0, unregistered = 0;
    // Registrations and removals are counted by the start of their log lines. There may be more
    // removals than registrations, but not fewer.
    for (const std::string& message : journal.messages(LOG_DEBUG)) {
        registered += message.rfind("  com.kovanta.", 0) == 0 ? 1 : 0;
        unregistered += message.rfind("unregister object ", 0) == 0 ? 1 : 0;
    }
    // Without this the comparison below would also hold if nothing had been registered at all.
    EXPECT_GT(registered, 0u);
    EXPECT_GE(unregistered, registered);
}

// Waits until the service has seen its name acquired (the bus may report
// the owner a moment before the service handles the reply).
bool nameAcquired(const testtools::JournalCapture& journal)
{
    // Polls the captured log for up to five seconds and returns false if the line does not appear.
    // It pumps a context of its own, so it does not take over work from the default context, where
    // the service's loop runs.
    return testtools::pumpUntil([&] { return journal.contains(LOG_INFO, "Name 'com.kovanta.tessard' acquired"); },
                                std::chrono::seconds(5), Glib::MainContext::create());
}

// The pid of the private bus's dbus-daemon (a child of this test).
pid_t busDaemonPid(const testtools::PrivateBus& bus)
{
    // The path of the configuration file is part of the command line and tells this daemon apart
    // from other dbus-daemons on the machine.
    const std::string wanted = "--config-file=" + bus.configPath();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries of /proc whose names are not pure numbers are not processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "cmdline");
        std::string argument;
        // The arguments in cmdline are separated by NUL bytes. Each is compared as a whole, so a
        // longer path that merely contains this one does not match. If the process has ended
        // meanwhile, the read fails and the search goes on with the next entry.
        while (std::getline(file, argument, '\0')) {
            if (argument == wanted)
                return static_cast<pid_t>(std::stoi(name));
        }
    }
    // Means not found. Callers have to check for it before they pass the value to kill().
    return 0;
}

// Kills the bus itself, which is the abrupt way to lose a connection; the next test covers an
// orderly close.
TEST_F(DBusServicesTest, EndsWhenTheBusConnectionIsLost)
{
    RunningService service(bus);
    ASSERT_TRUE(nameAcquired(journal));
    // The bus goes away under the daemon; GIO would raise SIGTERM in this
    // process unless the service turned exit-on-close off.
    const pid_t daemon = busDaemonPid(bus);
    // Must come before the kill: with pid 0 the signal would go to the whole process group of the
    // test.
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    EXPECT_EQ(service.waitForEnd(), Outcome::ConnectionLost);
    EXPECT_TRUE(journal.contains(LOG_CRIT, "Lost connection"));
}

// The connection is closed from inside the process while the service is running.
TEST_F(DBusServicesTest, EndsWhenItsConnectionIsClosed)
{
    RunningService service(bus);
    ASSERT_TRUE(nameAcquired(journal));
    // GIO hands out one shared connection per bus type, so this is the connection the service uses
    // and not a second one.
    Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM)->close_sync();
    // GDBus reports a connection closed by its own side as a lost name or a
    // lost connection, depending on timing; either ends the loop.
    const auto outcome = service.waitForEnd();
    // No value means that the loop had not ended within the wait. It is checked first because
    // reading an empty optional is undefined.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome == Outcome::ConnectionLost || *outcome == Outcome::NameLost);
}

// Stopping and releasing are two steps: stop() ends the loop, and the name is given up when the
// server is destroyed.
TEST_F(DBusServicesTest, StopsWhileRunningAndReleasesTheNameOnDestroy)
{
    RunningService service(bus);
    dbus::DBusServices::stop();
    EXPECT_EQ(service.waitForEnd(), Outcome::Stopped);
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Stopping dbus mainloop ..."));
    service.destroy();
    EXPECT_TRUE(bus.waitForNoOwner(tessardtest::busName));
    bool released = false;
    // The line ends with an id that varies, so only its start is compared.
    for (const std::string& message : journal.messages(LOG_DEBUG))
        released = released || message.rfind("Releasing owned DBus ID ", 0) == 0;
    EXPECT_TRUE(released);
}

// Covers two early stops. Without a server the call is just logged; between create and run the
// request has to be remembered, or the loop would start and nothing would end it.
TEST_F(DBusServicesTest, StopBeforeTheLoopRunsStillEndsIt)
{
    dbus::DBusServices::stop();
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Mainloop not running ..."));

    RunningService service(bus, {1}, false);
    dbus::DBusServices::stop();  // e.g. SIGTERM between create and run
    service.start();
    EXPECT_EQ(service.waitForEnd(), Outcome::Stopped);
    // The loop ended before the objects were registered, so a stop that is already pending
    // prevents the start-up work as well.
    EXPECT_FALSE(journal.contains(LOG_INFO, "Registered objects"));
}

// How start-up ends the service on SIGTERM: a GLib unix signal source on
// the default context calls stop(). A signal that arrives before the loop
// runs waits in the source and ends the loop at its first iteration.
TEST_F(DBusServicesTest, SigtermBeforeTheLoopRunsEndsItThroughTheUnixSignalSource)
{
    // Created but not started, so that the signal arrives while no loop is running.
    RunningService service(bus, {1}, false);
    // Has to be installed before the signal is raised. Without a handler, SIGTERM would end the
    // test process.
    const guint source = g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            dbus::DBusServices::stop();
            // Keeps the source alive after it has fired, so that its id is still valid for
            // g_source_remove() at the end of the test.
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    // The handler only marks the signal as pending. The callback, and with it stop(), runs once
    // start() lets the loop dispatch its sources.
    ASSERT_EQ(::raise(SIGTERM), 0);
    service.start();
    EXPECT_EQ(service.waitForEnd(), Outcome::Stopped);
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Stopping dbus mainloop ..."));
    g_source_remove(source);
}

// There is one server per process. A second create returns it and ignores the dependencies and
// connector counts that it is given.
TEST_F(DBusServicesTest, SecondCreateReturnsTheSameServer)
{
    RunningService service(bus);
    tessardtest::FakePowerBoard other;
    tessardtest::FakeRouter router;
    auto* again = dbus::DBusServices::create(tessardtest::makeDependencies({&other}, {3}, router), {3});
    EXPECT_EQ(again, &service.services());
    // The second board got no callbacks, so the running server did not take over anything from the
    // new dependencies.
    EXPECT_EQ(other.changedKeysCallbackCount(), 0u);
    std::size_t owned = 0;
    for (const std::string& message : journal.messages(LOG_DEBUG))
        owned += message.rfind("Owned DBus ID: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(owned, 2u);
}

// If one object cannot be registered, the service must not go on with part of its tree. It ends
// with RegistrationFailed and removes what it had registered up to then.
TEST_F(DBusServicesTest, PartialRegistrationIsAFailure)
{
    // Something else already serves one of tessard's objects on the connection.
    auto connection = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
    // The interface has the same name as one that tessard attaches to the connector object. GDBus
    // accepts an interface only once per path on a connection, so tessard's own registration of it
    // will fail.
    auto info = Gio::DBus::NodeInfo::create_for_xml(
        "<node><interface name='com.kovanta.State2.Issues'><method name='GetListing'/></interface></node>");
    // The handler does nothing, as no client calls this object; it only has to occupy the place.
    const Gio::DBus::InterfaceVTable vtable([](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&,
                                               const Glib::ustring&, const Glib::ustring&, const Glib::ustring&,
                                               const Glib::VariantContainerBase&,
                                               const Glib::RefPtr<Gio::DBus::MethodInvocation>&) {});
    // Done on the shared connection that the service will use; on a separate connection the two
    // registrations would not collide.
    const guint taken = connection->register_object(tessardtest::connectorPath,
                                                    info->lookup_interface("com.kovanta.State2.Issues"), vtable);

    RunningService service(bus, {1}, false);
    // Started only now, since the objects are registered when the loop runs and the place must be
    // taken by then.
    service.start();
    EXPECT_EQ(service.waitForEnd(), Outcome::RegistrationFailed);
    bool logged = false;
    for (const std::string& message : journal.messages(LOG_CRIT))
        logged = logged || message.rfind("Failed to register objects: ", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(journal.contains(LOG_INFO, "Registered objects"));
    // Nothing of the tree stays registered.
    auto result = testtools::getProperty(bus.connect(), tessardtest::busName, tessardtest::manager2,
                                         "com.kovanta.Info1.Manager.PowerBoard", "NumberOfPowerBoards");
    EXPECT_FALSE(result.ok);
    // Tessard removes its own registrations; this one belongs to the test.
    connection->unregister_object(taken);
}

// Destroys the server while another thread keeps reporting changes, then checks that later reports
// have no effect at all.
TEST_F(DBusServicesTest, DestroyTakesTheCoreCallbacksBack)
{
    // On the heap so that the test decides when it goes. destroy() takes down the server only; the
    // board belongs to this object and must survive until the last notification below.
    auto service = std::make_unique<RunningService>(bus);
    tessardtest::FakePowerBoard& board = service->board();
    // The callbacks have to be there first, or their absence after the teardown would prove
    // nothing.
    ASSERT_TRUE(board.hasNewIssuesCallback());
    ASSERT_TRUE(board.hasClearedIssuesCallback());
    ASSERT_GT(board.changedKeysCallbackCount(), 0u);
    // With data each report can be turned into a signal. Without it the thread would fill the log
    // with errors and the teardown would not overlap with any sending.
    board.setData({});

    // The core keeps notifying from its own thread while the service goes.
    std::atomic<bool> running{true};
    // From here to the join no ASSERT may be used: an early return would destroy a std::thread
    // that is still joinable, which terminates the program.
    std::thread core([&] {
        while (running)
            board.notifyChangedKeys({"ChargerState"});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let notifications overlap the teardown
    service->destroy();
    // Checked while the other thread is still notifying, so the callbacks are already gone when
    // destroy() returns.
    EXPECT_FALSE(board.hasNewIssuesCallback());
    EXPECT_FALSE(board.hasClearedIssuesCallback());

    running = false;
    // The thread uses the board by reference, so it must have ended before the service object is
    // reset.
    core.join();
    testtools::roundTrip();  // signals sent before the teardown have left
    tessardtest::SignalRecorder recorder(bus, "", "org.freedesktop.DBus.Properties");
    // Drops the lines from the running phase and the teardown; what is checked below can only come
    // from the next report.
    journal.clear();
    // One more report after the teardown. A callback left behind would either send a signal or log
    // that it could not, and both are checked.
    board.notifyChangedKeys({"ChargerState"});
    EXPECT_TRUE(recorder.settle().empty());
    EXPECT_TRUE(journal.messages().empty());
    service.reset();
}

}  // namespace
