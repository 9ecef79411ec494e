/*
 * Checks a DBusServer from its introspection document up to its answers to clients on a private
 * bus. The document and lookup tests build small trees from bare fragments and need no running
 * loop. The ServedTree tests run the server on a second thread and call it through a separate
 * connection, comparing the D-Bus error name, its text and the logged line. The instance test uses
 * two daemon processes instead, because it is about the bus name passing from one owner to the
 * next. Wherever run() has a thread, stop() and join() must come before the server is destroyed.
 */
#include "DBusCall.hpp"
#include "LogRecorder.hpp"
#include "PrivateBus.hpp"
#include "TestTree.hpp"
#include "framework/dbus/DBusErrors.hpp"
#include "framework/dbus/DBusServer.hpp"

#include <glibmm/markup.h>
#include <gtest/gtest.h>
#include <thread>

using framework::dbus::DBusServer;
using framework::dbus::ObjectTree;

namespace {

// D-Bus passes the arguments of a call as a tuple, so even a single string has to be wrapped in
// one.
Glib::VariantContainerBase stringArgument(const std::string& text)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(text));
}

// An interface with a name and a body of XML but no handlers of its own, enough where only the
// document or the lookup matters. The indent goes before the interface's own two lines; the body
// is taken as it stands.
class Fragment : public framework::dbus::Interface {
public:
    Fragment(const char* name, const char* body, const char* indent = "") : Interface(name, body, indent) {}
};

// The test tree served in this process: run() on a thread of its own.
class ServedTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<DBusServer>(framework::dbus::ServerSettings{testBusName}, makeTestTree());
        loop = std::thread([this] { server->run(); });
        // run() keeps its thread busy, so the name showing up on the bus is the sign that the
        // server has started. If this fails, the test body is skipped but TearDown still runs and
        // joins the thread.
        ASSERT_TRUE(bus.waitForOwner(testBusName));
        client = bus.connect();
    }
    void TearDown() override
    {
        // The order matters: stop() ends run(), join() waits for it to return, and only then may
        // the server go. A std::thread destroyed while still joinable would end the whole process.
        server->stop();
        loop.join();
        server.reset();
    }

    testtools::CallResult call(const std::string& method, const Glib::VariantContainerBase& parameters = {},
                               const std::string& path = "/com/kovanta/Test1")
    {
        return testtools::callMethod(client, testBusName, path, "com.kovanta.Test1", method, parameters);
    }

    // Members are built in this order and destroyed in reverse: the recorder is there before
    // anything can log, and the client connection is released before the bus.
    LogRecorder log;
    testtools::PrivateBus bus;
    std::unique_ptr<DBusServer> server;
    std::thread loop;
    Glib::RefPtr<Gio::DBus::Connection> client;
};

}  // namespace

TEST(DBusServerDocument, ListsPathsInByteOrderWithFragmentsInAttachOrder)
{
    ObjectTree tree;
    tree.add(std::make_unique<Fragment>("com.kovanta.A", "<property name='X' type='u' access='read'/>\n"));
    tree.add(std::make_unique<Fragment>("com.kovanta.B", ""));
    // B is attached before A although A was added first, so the expected document shows that the
    // order of attaching counts. PowerBoards/10 comes before PowerBoards/2 because '1' sorts
    // before '2' as a byte.
    tree.attach("/p/PowerBoards/2", "com.kovanta.B");
    tree.attach("/p/PowerBoards/2", "com.kovanta.A");
    tree.attach("/p/PowerBoards/10", "com.kovanta.A");
    DBusServer server({"com.kovanta.x"}, std::move(tree));
    EXPECT_EQ(server.introspectionXml(),
              "<node>\n"
              "<node name='/p/PowerBoards/10'>\n"
              "<interface name='com.kovanta.A'>\n<property name='X' type='u' access='read'/>\n</interface>\n"
              "</node>\n"
              "<node name='/p/PowerBoards/2'>\n"
              "<interface name='com.kovanta.B'>\n</interface>\n"
              "<interface name='com.kovanta.A'>\n<property name='X' type='u' access='read'/>\n</interface>\n"
              "</node>\n"
              "</node>");
    EXPECT_EQ(DBusServer::buildIntrospectionXml({}), "<node>\n</node>");
    // stop before run, and twice, does nothing
    server.stop();
    server.stop();
}

TEST(DBusServerDocument, RefusesABrokenFragmentAtConstruction)
{
    ObjectTree tree;
    // The tag is not closed, so the document cannot be parsed. The fragment has to be attached to
    // a path to become part of that document.
    tree.add(std::make_unique<Fragment>("com.kovanta.A", "<property name='X'\n"));
    tree.attach("/p", "com.kovanta.A");
    EXPECT_THROW(DBusServer({"com.kovanta.x"}, std::move(tree)), Glib::MarkupError);
}

TEST(FindInterface, NamesWhatItDoesNotFind)
{
    ObjectTree tree;
    // add() hands back a pointer to the fragment that the tree now owns, which lets the lookup be
    // checked by address.
    auto* config = tree.add(std::make_unique<Fragment>("com.kovanta.Config1", ""));
    tree.add(std::make_unique<Fragment>("com.kovanta.Other", ""));
    tree.attach("/a", "com.kovanta.Config1");
    tree.attach("/b", "com.kovanta.Other");
    EXPECT_EQ(&framework::dbus::findInterface(tree.objects(), "/a", "com.kovanta.Config1"), config);
    // Paths are compared exactly, so the trailing slash makes /a/ an unknown object. Interfaces
    // are looked up per path: com.kovanta.Other is in the tree, but at /b and not at /a.
    struct Case {
        const char *path, *interface;
        Gio::DBus::Error::Code code;
        const char* text;
    } cases[] = {
        {"/a/", "com.kovanta.Config1", Gio::DBus::Error::UNKNOWN_OBJECT, "Object /a/ unknown"},
        {"/a", "com.kovanta.Other", Gio::DBus::Error::UNKNOWN_INTERFACE, "Interface com.kovanta.Other unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            framework::dbus::findInterface(tree.objects(), c.path, c.interface);
            ADD_FAILURE();
        } catch (const Gio::DBus::Error& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.what(), c.text);
        }
    }
    EXPECT_EQ(Fragment("com.kovanta.Config1", "").getXml(), "<interface name='com.kovanta.Config1'>\n</interface>\n");
    EXPECT_EQ(Fragment("com.kovanta.Config1", "    <method name='M'>\n    </method>\n", "  ").getXml(),
              "  <interface name='com.kovanta.Config1'>\n    <method name='M'>\n    </method>\n  </interface>\n");
}

TEST_F(ServedTree, AnswersEveryFailureWithItsNameAndText)
{
    EXPECT_EQ(call("Echo", stringArgument("hello")).reply.print(), "('hello',)");
    // The kind tells Raise which failure to produce. The first five arrive under a D-Bus error
    // name of their own; the last three all arrive as Failed and differ only in their text.
    struct Case {
        const char *kind, *name, *text;
    } cases[] = {
        {"object", "org.freedesktop.DBus.Error.UnknownObject", "Object /x unknown"},
        {"interface", "org.freedesktop.DBus.Error.UnknownInterface", "Interface com.kovanta.X unknown"},
        {"method", "org.freedesktop.DBus.Error.UnknownMethod", "Method X unknown"},
        {"property", "org.freedesktop.DBus.Error.UnknownProperty", "Property X unknown"},
        {"argument", "org.freedesktop.DBus.Error.InvalidArgs", "Invalid argument: kind"},
        {"runtime", "org.freedesktop.DBus.Error.Failed", "runtime text"},
        {"glib", "org.freedesktop.DBus.Error.Failed", "glib text"},
        {"other", "org.freedesktop.DBus.Error.Failed", "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto result = call("Raise", stringArgument(c.kind));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorName, c.name);
        EXPECT_EQ(result.errorMessage, c.text);
        // The texts all differ, so each is expected once although the recorder lasts for the whole
        // loop. Priority 3 is an error in syslog terms.
        EXPECT_EQ(log.count(std::string("DBus method call failed: ") + c.text, 3), 1u);
    }
    auto declared = call("Declared");
    EXPECT_EQ(declared.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
    // This is the same wording as for the kind "method", so the answer comes from the server's own
    // error path.
    EXPECT_EQ(declared.errorMessage, "Method Declared unknown");
    // Still serving after all of it.
    EXPECT_TRUE(call("Echo", stringArgument("again"), "/com/kovanta/Test1/PowerBoards/10").ok);
}

TEST_F(ServedTree, AnswersPropertyReadsAndTheirFailures)
{
    auto get = [&](const char* property) {
        return testtools::getProperty(client, testBusName, "/com/kovanta/Test1", "com.kovanta.Test1", property);
    };
    // The reply to Get is a tuple holding a variant, which print() shows in angle brackets.
    EXPECT_EQ(get("Count").reply.print(), "(<uint32 7>,)");

    auto broken = get("Broken");
    EXPECT_EQ(broken.errorName, "org.freedesktop.DBus.Error.Failed");
    // This is the text libstdc++ gives when std::map::at finds no key; another standard library
    // may word it differently.
    EXPECT_EQ(broken.errorMessage, "map::at");
    // Counted before the GetAll further down, which covers Broken as well.
    EXPECT_EQ(log.count("DBus get-property failed: map::at", 3), 1u);

    auto missing = get("Missing");
    EXPECT_EQ(missing.errorName, "org.freedesktop.DBus.Error.UnknownProperty");
    EXPECT_EQ(missing.errorMessage, "Property Missing unknown");

    // GetAll leaves out what fails and lists the rest.
    auto all = testtools::callMethod(client, testBusName, "/com/kovanta/Test1", "org.freedesktop.DBus.Properties",
                                     "GetAll", stringArgument("com.kovanta.Test1"));
    EXPECT_EQ(all.reply.print(), "({'Count': <uint32 7>},)");

    // Members that the document does not declare are answered by GDBus.
    auto undeclared = call("Undeclared");
    EXPECT_EQ(undeclared.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_F(ServedTree, ServesTheTreeToRealClients)
{
    auto introspect = bus.busctl({"tree", testBusName});
    EXPECT_EQ(introspect.status, 0) << introspect.err;
    EXPECT_NE(introspect.out.find("/com/kovanta/Test1/PowerBoards/10"), std::string::npos) << introspect.out;
    EXPECT_NE(introspect.out.find("/com/kovanta/Test1/PowerBoards/2"), std::string::npos) << introspect.out;
    auto number = bus.busctl({"get-property", testBusName, "/com/kovanta/Test1/PowerBoards/2", "com.kovanta.Test1.Board",
                              "Number"});
    EXPECT_NE(number.status, 0);
    EXPECT_NE(number.err.find("Property Number unknown"), std::string::npos) << number.err;
    // The interface is there, so the failed read above concerns the property alone.
    EXPECT_EQ(server->findInterface("/com/kovanta/Test1/PowerBoards/2", "com.kovanta.Test1.Board").getName(),
              "com.kovanta.Test1.Board");
}

// A second instance waits in the queue for the name: it owns nothing and
// serves nothing, and once the first ends it takes the name and serves.
TEST(DBusServerInstances, ServesAgainWhenTheNameComesBack)
{
    testtools::PrivateBus bus;
    auto first = bus.startDaemon({FRAMEWORK_TEST_DAEMON});
    ASSERT_TRUE(first->waitForOutput("test daemon serving", std::chrono::seconds(5))) << first->output();
    // The owner is the unique connection name, which tells the two daemons apart although both ask
    // for the same well-known name.
    std::string firstOwner = *bus.nameOwner(testBusName);

    auto second = bus.startDaemon({FRAMEWORK_TEST_DAEMON});
    // GDBus reports a name as lost also when it could not be had in the first place, so the second
    // daemon logs this without ever having owned it.
    ASSERT_TRUE(second->waitForOutput("ERROR: DBus name com.kovanta.frameworktest lost", std::chrono::seconds(5)))
        << second->output();
    EXPECT_EQ(*bus.nameOwner(testBusName), firstOwner);

    // The name passes on only when the first daemon gives it up, so this must come before the wait
    // for the new owner.
    EXPECT_EQ(first->stop(), 0);
    ASSERT_TRUE(bus.waitForOwner(testBusName, std::chrono::seconds(5), firstOwner));
    ASSERT_TRUE(second->waitForOutput("test daemon serving", std::chrono::seconds(5))) << second->output();
    auto echo = testtools::callMethod(bus.connect(), testBusName, "/com/kovanta/Test1", "com.kovanta.Test1", "Echo",
                                      stringArgument("back"));
    EXPECT_TRUE(echo.ok) << echo.errorName << ": " << echo.errorMessage;
    // The message says "again" because the daemon has already logged the name as lost.
    EXPECT_NE(second->output().find("INFO:  DBus name com.kovanta.frameworktest acquired again - registering objects"),
              std::string::npos);
    EXPECT_EQ(second->stop(), 0);
}

TEST(DBusServerSettings, LogRegistrationsAtTheGivenLevel)
{
    LogRecorder log;
    testtools::PrivateBus bus;
    framework::dbus::ServerSettings settings{testBusName};
    settings.registeredPriority = 7;
    settings.logRegistering = false;
    DBusServer server(settings, makeTestTree());
    std::thread loop([&] { server.run(); });
    // A failed ASSERT would return here with the thread still joinable, which ends the process;
    // EXPECT lets stop() and join() run in any case.
    EXPECT_TRUE(bus.waitForOwner(testBusName));
    server.stop();
    // The log is checked after the join, when the server's thread can add nothing more.
    loop.join();
    EXPECT_EQ(log.count("Object /com/kovanta/Test1 with interface com.kovanta.Test1 registered", 7), 1u);
    EXPECT_EQ(log.countContaining("Registering DBus object"), 0u);
    // The setting moves the line for each registered object to 7, while this message stays at 6.
    EXPECT_EQ(log.count("DBus com.kovanta.frameworktest acquired - registering objects", 6), 1u);
}
