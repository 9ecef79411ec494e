// Start-up of the daemon: where its files lie, what it takes from its
// environment and from tessard, and how it ends when it cannot serve its
// objects.

#include "framework/dbus/SystemBus.hpp"
#include "lumend/src/app/Environment.hpp"
#include "lumend/src/app/StartUp.hpp"
#include "lumend/src/app/StatePaths.hpp"

#include <FakeService.hpp>
#include <JournalCapture.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>
#include <peers/FakeTessard.hpp>

#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks start-up at two levels. The paths of the state files and of the entry definition file are
// computed by plain functions, tested directly on their results. The daemon as a whole runs
// through runLumend on a private bus, where the test first occupies an object path or the bus
// name, so that the call returns and its exit status and journal can be compared. Environment
// variables belong to the whole process, so they are set before the call that reads them and unset
// at the end of the test.
TEST(StatePaths, TakeTheStateDirectoryAsGivenOrFallBackToTheProgramsName)
{
    struct Case {
        const char* variable;  // null: unset
        std::string program;
        std::string directory;
    } cases[] = {
        {"/var/lib/evse/lumend", "/usr/bin/lumend", "/var/lib/evse/lumend"},
        {"/tmp/state/", "/usr/bin/lumend", "/tmp/state/"},
        {"relative", "lumend", "relative"},
        {"", "/usr/bin/lumend", "/var/lib/evse/lumend"},
        {nullptr, "/usr/bin/lumend", "/var/lib/evse/lumend"},
        {nullptr, "./build/lumend-test", "/var/lib/evse/lumend-test"},
        {nullptr, "/usr/bin/", "/var/lib/evse/"},
    };
    // The fallback appends what follows the last slash of the program to /var/lib/evse/:
    // ./build/lumend-test gives lumend-test, and /usr/bin/ gives nothing, which leaves the bare
    // parent. An empty variable counts as unset.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " " + c.program);
        const auto paths = charging::statePaths(c.variable, c.program);
        EXPECT_EQ(paths.directory, c.directory);
        EXPECT_EQ(paths.entriesFile, c.directory + "/entries.json");
        EXPECT_EQ(paths.profilesFile, c.directory + "/profiles.json");
    }
    // Written out in full because the loop builds its expectation by the same joining and would
    // not show the double slash.
    EXPECT_EQ(charging::statePaths("/tmp/state/", "lumend").profilesFile, "/tmp/state//profiles.json")
        << "a trailing slash is kept";
}

TEST(Environment, PointsTheDaemonAtAnotherEntryDefinitionFile)
{
    ::unsetenv("LUMEND_ENTRY_DEFINITION_FILE");
    EXPECT_EQ(charging::entryDefinitionFile(), "/etc/lumend/entrydefinition.json");
    ::setenv("LUMEND_ENTRY_DEFINITION_FILE", "", 1);
    // Empty means unset here too. The calls follow one another in one process, so the variable has
    // to be read anew on each call and not cached.
    EXPECT_EQ(charging::entryDefinitionFile(), "/etc/lumend/entrydefinition.json");
    ::setenv("LUMEND_ENTRY_DEFINITION_FILE", "/build/entrydefinition.json", 1);
    EXPECT_EQ(charging::entryDefinitionFile(), "/build/entrydefinition.json");
    ::unsetenv("LUMEND_ENTRY_DEFINITION_FILE");
}

TEST(RunLumend, ExitsWith1WhenItsObjectsCannotBeRegistered)
{
    // The whole daemon in this process, without tessard (one board) and
    // without morvend; the object of board 1 is taken on the connection it
    // will use, so its registration fails.
    testtools::PrivateBus bus;
    testtools::TempDirectory state("lumend-startup");
    ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
    ::setenv("LUMEND_ENTRY_DEFINITION_FILE", LUMEND_ENTRY_DEFINITION_FILE, 1);
    // Must come after the private bus is up, and must be the same connection runLumend gets: GIO
    // refuses a second object with the same path and interface only within one connection.
    const auto connection = framework::dbus::getSystemBusConnection();
    const auto info = Gio::DBus::NodeInfo::create_for_xml(
        "<node><interface name='com.kovanta.ChargingManagement1'/></node>");
    // The handler stays empty because the object only has to occupy its path; no method of it is
    // called.
    const Gio::DBus::InterfaceVTable vtable(
        [](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
           const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&,
           const Glib::RefPtr<Gio::DBus::MethodInvocation>&) {});
    const guint taken = connection->register_object("/com/kovanta/ChargingManagement1/PowerBoards/1",
                                                    info->lookup_interface(), vtable);
    // Without a valid id the path would still be free and the failure below would have no cause.
    ASSERT_NE(taken, 0u);

    testtools::JournalCapture journal;
    EXPECT_EQ(charging::runLumend("/usr/bin/lumend"), 1);
    EXPECT_TRUE(journal.contains(LOG_ERR, "Registering objects failed! Exiting ..."));
    EXPECT_TRUE(journal.contains(LOG_CRIT, "Charging Daemon could not serve its objects on the bus"));
    // The scheduler logs this line when it starts, so its absence shows that start-up ended before
    // the first pass.
    EXPECT_FALSE(journal.contains(LOG_INFO, "Starting scheduler loop!")) << "nothing evaluated";
    connection->unregister_object(taken);
    ::unsetenv("STATE_DIRECTORY");
    ::unsetenv("LUMEND_ENTRY_DEFINITION_FILE");
}

// The number of boards and the voltage are read separately and each has its own warning, so one
// can fail alone: in the third case the boards are known and only the voltage falls back.
TEST(RunLumend, WarnsOfEveryValueOfTessardItCouldNotReadAndTheDefaultItTakes)
{
    // The whole start-up in this process up to the bus name, which another
    // connection holds, so lumend ends there (status 0) after its reads.
    const std::string boardsWarning = "tessard's NumberOfPowerBoards could not be read: serving 1 power board";
    const std::string voltageWarning = "tessard's ActualVoltage could not be read: using 230 V";
    const struct {
        const char* name;
        bool tessard;
        std::vector<std::int32_t> millivolts;
        std::vector<std::string> warnings;
    } cases[] = {
        {"tessard not there yet", false, {}, {boardsWarning, voltageWarning}},
        {"tessard with a voltage", true, {0, 229000, 231000}, {}},
        {"tessard measuring no voltage", true, {0, 0, 0}, {voltageWarning}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus for each case, so no name from the previous one is left on it. The fakes are
        // declared after it and therefore go before it.
        testtools::PrivateBus bus;
        testtools::TempDirectory state("lumend-startup");
        ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
        ::setenv("LUMEND_ENTRY_DEFINITION_FILE", LUMEND_ENTRY_DEFINITION_FILE, 1);
        std::unique_ptr<testtools::FakeTessard> tessard;
        if (c.tessard) {
            testtools::FakeTessardOptions options;
            options.connectorsPerBoard = {1, 1};
            tessard = std::make_unique<testtools::FakeTessard>(bus.address(), options);
            tessard->setActualVoltage(1, 1, c.millivolts);
        }
        testtools::FakeService otherLumend(bus.address(), "com.kovanta.lumend");
        // The name has to be taken before runLumend asks for it, since the early return with
        // status 0 depends on that.
        otherLumend.ownName();

        testtools::JournalCapture journal;
        EXPECT_EQ(charging::runLumend("/usr/bin/lumend"), 0);
        std::vector<std::string> warnings;
        // Only messages that begin with tessard's are compared, so other warnings of the start-up
        // do not matter; the order of these does, boards before voltage.
        for (const auto& message : journal.messages(LOG_WARNING))
            if (message.rfind("tessard's ", 0) == 0)
                warnings.push_back(message);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_FALSE(state.exists("profiles.json")) << "ended before it touched its files";
    }
    ::unsetenv("STATE_DIRECTORY");
    ::unsetenv("LUMEND_ENTRY_DEFINITION_FILE");
}

}  // namespace
