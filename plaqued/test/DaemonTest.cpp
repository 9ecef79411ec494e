// plaqued as a program: its command line, and its service on a private bus
// with gdbus and a giomm connection as clients.
#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

#include <csignal>
#include <giomm/init.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The list names an interface by its last part, so an entry with "Board" is reached on the bus as
// com.kovanta.Info1.Board.
constexpr const char* busName = "com.kovanta.plaqued";
constexpr const char* rootPath = "/com/kovanta/Plaqued1";
constexpr const char* board = "com.kovanta.Info1.Board";

// A command line or list that plaqued can't use still ends with status 0, so the log line is what
// tells the cases apart. The "<3>" in front of it is the syslog priority for errors.
TEST(PlaquedCommandLine, EndsWithStatus0AndAnErrorWithoutAUsableList)
{
    testtools::TempDirectory dir("plaqued-test");
    // The cases go from no option, over an option without a value, to a list that is absent, cut
    // short or well formed with a bad name. D-Bus member names allow letters, digits and
    // underscores, so "A-B" makes an otherwise correct list unusable.
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{}, "<3>Mandatory argument -c 'config file name' missing"},
        {{"-c"}, "<3>Argument value is empty"},
        {{"-c", dir.path("missing.json")}, "<3>Error in getting data from configuration file"},
        {{"-c", dir.write("bad.json", "[{")}, "<3>Error in getting data from configuration file"},
        {{"-c", dir.write("badname.json", "[{\"name\": \"A-B\", \"interface\": \"Board\"}]")},
         "<3>Error in getting data from configuration file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{PLAQUED_EXECUTABLE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.line);
        const auto result = testtools::runCommand(argv, 10s, {{"PLAQUED_LOG", "stderr"}});
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// plaqued serving a small list of board files on a private bus.
class PlaquedOnBus : public ::testing::Test {
protected:
    // Prepares the board files and the list but starts nothing, so a test can change its starting
    // point, count the files first or run a daemon of its own.
    void SetUp() override
    {
        Gio::init();
        // The second line shows that a read stops at the first line feed: Serial is served as
        // AB12.
        dir.write("serial", "AB12\nsecond\n");
        dir.write("number", "5\n");
        dir.write("name", "old\n");
        dir.write("broken", "abc\n");
        // The length is given because the bytes contain zeros; built from the bare literal, the
        // string would end after two bytes.
        dir.write("fuse", std::string("\x34\x12\x00\x00", 4));
        // Three entries are there to fail: Broken holds text under an integer type, Lost lies in a
        // directory that is never created, and Fuse is marked writable although its location is
        // "fuses". Fuse also sits on an object of its own, below the root path.
        list = dir.write(
            "list.json",
            "[{\"name\": \"Serial\", \"interface\": \"Board\", \"path\": \"" + dir.path("serial") +
                "\", \"location\": \"par\", \"type\": \"s\", \"read\": true},"
                " {\"name\": \"Number\", \"interface\": \"Board\", \"path\": \"" + dir.path("number") +
                "\", \"location\": \"par\", \"type\": \"u\", \"read\": true, \"write\": true},"
                " {\"name\": \"Name\", \"interface\": \"Board\", \"path\": \"" + dir.path("name") +
                "\", \"location\": \"par\", \"type\": \"s\", \"read\": true, \"write\": true},"
                " {\"name\": \"Broken\", \"interface\": \"Board\", \"path\": \"" + dir.path("broken") +
                "\", \"location\": \"par\", \"type\": \"i\", \"read\": true},"
                " {\"name\": \"Fuse\", \"interface\": \"Fuses\", \"objectpath\": \"fuses\", \"path\": \"" +
                dir.path("fuse") + "\", \"location\": \"fuses\", \"length\": 2, \"type\": \"u\", \"read\": true,"
                " \"write\": true},"
                " {\"name\": \"Lost\", \"interface\": \"Board\", \"path\": \"" + dir.path("gone/file") +
                "\", \"location\": \"par\", \"type\": \"s\", \"read\": true, \"write\": true}]");
    }

    // plaqued serving the list, its log on standard error.
    testtools::DaemonOptions plaquedOptions() const
    {
        testtools::DaemonOptions options;
        options.busName = busName;
        options.argv = {PLAQUED_EXECUTABLE, "-c", list};
        // Tests search the daemon's output for log lines, which works because the log goes to
        // standard error.
        options.environment = {{"PLAQUED_LOG", "stderr"}};
        return options;
    }

    // Starts the daemon and records its property signals in changes. Tests that check how plaqued
    // ends run their own DaemonProcess instead and leave client empty.
    void start()
    {
        daemon = std::make_unique<testtools::DaemonProcess>(*bus, plaquedOptions());
        daemon->start();
        client = daemon->client();
        // The callback keeps a plain pointer to the fixture, so TearDown has to end the
        // subscription before the fixture goes.
        subscription = client->signal_subscribe(
            [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& path,
                   const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
                changes.push_back(path + " " + parameters.print(false));
            },
            busName, "org.freedesktop.DBus.Properties", "PropertiesChanged");
        // Subscribing doesn't wait for the bus to take the match rule. A round trip on the same
        // connection does, so the signal of a test's first write can't be missed.
        testtools::roundTrip(client);
    }

    // The client is empty when a test never called start(). Otherwise the order matters:
    // unsubscribe, close, then run what is still queued while the fixture is alive.
    void TearDown() override
    {
        if (client) {
            client->signal_unsubscribe(subscription);
            client->close_sync();
            testtools::pumpPending();
        }
    }

    // Properties.Set takes two strings and a variant, so the value is wrapped once more to travel
    // as a variant. The result is returned unchecked because some tests expect an error.
    testtools::CallResult set(const std::string& path, const std::string& interface, const std::string& name,
                              const Glib::VariantBase& value)
    {
        return daemon->call(path, "org.freedesktop.DBus.Properties", "Set",
                            Glib::VariantContainerBase::create_tuple(
                                {Glib::Variant<Glib::ustring>::create(interface),
                                 Glib::Variant<Glib::ustring>::create(name),
                                 Glib::Variant<Glib::VariantBase>::create(value)}));
    }

    // Gives value and failure as one string, so a single comparison covers both. The reply is a
    // tuple around one variant, whose printed form keeps the angle brackets, as in <'AB12'>.
    std::string get(const std::string& path, const std::string& interface, const std::string& name)
    {
        const auto result = daemon->get(path, interface, name);
        if (!result.ok)
            return "error: " + result.errorName + ": " + result.errorMessage;
        Glib::VariantContainerBase reply = result.reply;
        return reply.get_child(0).print(false);
    }

    // Every signal plaqued sent before its answer to a call made now.
    std::vector<std::string> changesSoFar()
    {
        get(rootPath, board, "Serial");
        // Messages from one sender arrive in order, so earlier signals are already here when the
        // reply is; their callbacks still need the main loop to run.
        testtools::pumpPending();
        return changes;
    }

    testtools::TempDirectory dir{"plaqued-test"};
    std::string list;
    // Members are destroyed in reverse order: the client and the daemon go before the bus they
    // use, and the directory goes last.
    std::unique_ptr<testtools::PrivateBus> bus = std::make_unique<testtools::PrivateBus>();
    std::unique_ptr<testtools::DaemonProcess> daemon;
    Glib::RefPtr<Gio::DBus::Connection> client;
    guint subscription = 0;
    std::vector<std::string> changes;
};

TEST_F(PlaquedOnBus, WritesASetValueReadsItBackAndAnnouncesItOnce)
{
    start();
    const auto result = set(rootPath, board, "Number", Glib::Variant<guint32>::create(7));
    ASSERT_TRUE(result.ok) << result.errorMessage;
    EXPECT_EQ(dir.read("number"), "7\n");
    EXPECT_EQ(get(rootPath, board, "Number"), "<uint32 7>");
    // Waits for the first signal; the exact comparison after it then catches a second one, since
    // changesSoFar collects whatever was sent before its own call.
    ASSERT_TRUE(testtools::pumpUntil([&] { return !changes.empty(); }));
    EXPECT_EQ(changesSoFar(),
              std::vector<std::string>{"/com/kovanta/Plaqued1 ('com.kovanta.Info1.Board', {'Number': <uint32 7>}, "
                                       "[])"});
    EXPECT_EQ(get(rootPath, board, "Serial"), "<'AB12'>");
}

// The apostrophe separates raw text from GLib's printed form: the file must hold x'y without
// quotes, while the printed reply switches to double quotes around it.
TEST_F(PlaquedOnBus, StoresAStringAsItWasSet)
{
    start();
    ASSERT_TRUE(set(rootPath, board, "Name", Glib::Variant<Glib::ustring>::create("x'y")).ok);
    EXPECT_EQ(dir.read("name"), "x'y\n");
    EXPECT_EQ(get(rootPath, board, "Name"), "<\"x'y\">");
}

TEST_F(PlaquedOnBus, AnswersRefusedAndFailedWritesWithAnErrorAndNoSignal)
{
    start();
    // The first three writes pass the interface's own rules and fail in plaqued with Failed. The
    // last two break the published access or type and get InvalidArgs; a signed 1 is not accepted
    // for an unsigned property.
    const struct {
        const char* what;
        std::string path;
        std::string interface;
        std::string name;
        Glib::VariantBase value;
        std::string errorName;
    } cases[] = {
        {"fuses", std::string(rootPath) + "/fuses", "com.kovanta.Info1.Fuses", "Fuse",
         Glib::Variant<guint32>::create(1), "org.freedesktop.DBus.Error.Failed"},
        {"line feed", rootPath, board, "Name", Glib::Variant<Glib::ustring>::create("a\nb"),
         "org.freedesktop.DBus.Error.Failed"},
        {"missing directory", rootPath, board, "Lost", Glib::Variant<Glib::ustring>::create("a"),
         "org.freedesktop.DBus.Error.Failed"},
        {"read-only", rootPath, board, "Serial", Glib::Variant<Glib::ustring>::create("a"),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"wrong type", rootPath, board, "Number", Glib::Variant<gint32>::create(1),
         "org.freedesktop.DBus.Error.InvalidArgs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = set(c.path, c.interface, c.name, c.value);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorName, c.errorName) << result.errorMessage;
    }
    EXPECT_EQ(dir.read("fuse"), std::string("\x34\x12\x00\x00", 4));
    EXPECT_EQ(dir.read("name"), "old\n");
    EXPECT_EQ(dir.read("serial"), "AB12\nsecond\n");
    // A failed write must not create the missing directory on its way.
    EXPECT_FALSE(dir.exists("gone"));
    // Two bytes are read, lowest first: 34 12 is 0x1234, which is 4660.
    EXPECT_EQ(get(std::string(rootPath) + "/fuses", "com.kovanta.Info1.Fuses", "Fuse"), "<uint32 4660>");
    EXPECT_TRUE(changesSoFar().empty());
}

TEST_F(PlaquedOnBus, AnswersAValueOfTheWrongTypeWithAnErrorAndServesOn)
{
    start();
    // Searching backwards from position 0 is a test for a prefix; the message text after the error
    // name is left open.
    EXPECT_EQ(get(rootPath, board, "Broken").rfind("error: org.freedesktop.DBus.Error.Failed", 0), 0u);
    EXPECT_EQ(get(rootPath, board, "Serial"), "<'AB12'>");
    EXPECT_TRUE(daemon->running());
}

// The first daemon holds the name, so the second loses it and ends. Status 0 keeps a unit with
// Restart=on-failure from starting it again and again.
TEST_F(PlaquedOnBus, LetsASecondInstanceEndWithStatus0)
{
    start();
    testtools::DaemonProcess second(*bus, plaquedOptions());
    second.start({}, false);
    EXPECT_EQ(second.waitForExit(10s), std::optional<int>(0)) << second.output();
    EXPECT_NE(second.output().find("name lost"), std::string::npos);
    EXPECT_EQ(get(rootPath, board, "Serial"), "<'AB12'>");
}

TEST_F(PlaquedOnBus, EndsWithStatus0OnAStopSignalAndLeavesTheBoardFilesAsTheyWere)
{
    // Counted before any daemon runs, so a file left behind by plaqued would show as a higher
    // number.
    const std::size_t files = dir.entries();
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        testtools::DaemonProcess plaqued(*bus, plaquedOptions());
        plaqued.start();
        plaqued.process().signal(signalNumber);
        EXPECT_EQ(plaqued.waitForExit(10s), std::optional<int>(0)) << plaqued.output();
        EXPECT_NE(plaqued.output().find("<6>Signal " + std::to_string(signalNumber) + " received, stopping"),
                  std::string::npos)
            << plaqued.output();
        // The next round starts another daemon under the same name, so the name has to be free
        // first.
        EXPECT_TRUE(bus->waitForNoOwner(busName));
        EXPECT_EQ(dir.entries(), files);
        EXPECT_EQ(dir.read("number"), "5\n");
    }
}

// Unlike a stop signal or a lost name, a lost bus counts as a failure: status 1 is what lets
// Restart=on-failure bring plaqued back.
TEST_F(PlaquedOnBus, EndsWithStatus1WhenTheBusGoesAway)
{
    testtools::DaemonProcess plaqued(*bus, plaquedOptions());
    plaqued.start();
    // The bus goes away under plaqued, which ends instead of waiting for it.
    bus->restart([&] { EXPECT_EQ(plaqued.waitForExit(10s), std::optional<int>(1)) << plaqued.output(); });
    EXPECT_NE(plaqued.output().find("connection lost"), std::string::npos) << plaqued.output();
}

TEST(PlaquedWithoutBus, EndsWithStatus1)
{
    testtools::TempDirectory dir("plaqued-test");
    // An empty list is valid. A bad one would end with status 0, so the status 1 expected here can
    // come from the connection alone.
    const std::string list = dir.write("list.json", "[]");
    // The address names a socket that doesn't exist, which also keeps the test away from the
    // machine's own system bus.
    const auto result = testtools::runCommand(
        {PLAQUED_EXECUTABLE, "-c", list}, 10s,
        {{"PLAQUED_LOG", "stderr"}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path("no-socket")}});
    EXPECT_EQ(result.status, 1) << result.err;
}

}  // namespace
