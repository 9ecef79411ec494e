/*
 * Builds the table of daemons over which the policy and interface tests run. Each builder function
 * fills one ShippedDaemon with the calls open to everybody, the calls kept for root and the daemon
 * group, the expected answers and a start function; no process runs until a test calls start with
 * its private bus. A start function returns a Started or a subclass of it, which prepares a
 * command line and environment around a temporary directory and launches the daemon. The expect
 * methods then look for the effect of the rootAndGroup calls, so their values and counts must
 * change together with those lists.
 */
#include "ShippedDaemons.hpp"

#include <DBusCall.hpp>
#include <MainLoopPump.hpp>
#include <TempDirectory.hpp>
#include <kexsim/PowerBoardSimulator.hpp>
#include <peers/FakeMorvend.hpp>
#include <peers/FakeTessard.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

namespace policytest {

namespace {

using namespace std::chrono_literals;

// An interface name, to which the lists add ".Get", ".GetAll" or ".Set", while the next two are
// complete method names. All the path and name strings here are set up at run time, so
// shippedDaemons() must not be called from the static initialisation of another source file.
const std::string properties = "org.freedesktop.DBus.Properties";
const std::string introspect = "org.freedesktop.DBus.Introspectable.Introspect";
const std::string ping = "org.freedesktop.DBus.Peer.Ping";

// A daemon that needs nothing else.
std::unique_ptr<Started> startPlain(const testtools::PrivateBus& bus, const std::string& busName,
                                    std::vector<std::string> argv, std::map<std::string, std::string> environment)
{
    // For daemons without a subclass: the effects of the calls are then judged by the expect
    // methods of Started itself.
    auto started = std::make_unique<Started>(bus, busName, std::move(argv), std::move(environment));
    started->process.start();
    return started;
}

// --- gatewarden ---------------------------------------------------------

const std::string gatewarden1 = "/com/kovanta/Gatewarden1";
const std::string gatewarden2 = "/com/kovanta/Gatewarden2";

// Each entry is object path, method, gdbus arguments and answer. An empty answer asks for exit
// status 0, any other must appear in the error output of gdbus. The arguments are GVariant text,
// one word of the command line each; gdbus also takes a plain string without its quotes, as with
// ChargingAuthStatus.
ShippedDaemon gatewarden()
{
    ShippedDaemon d;
    d.name = "gatewarden";
    d.busName = "com.kovanta.gatewarden";
    d.interfaceFile = GATEWARDEN_INTERFACE_FILE;
    d.everybody = {
        {gatewarden2, "com.kovanta.Authorization2.Management.GetLocalAuthListVersion", {}, ""},
        {gatewarden1, "com.kovanta.Config1.GetConfiguration", {"['FreeCharging']"}, ""},
        {gatewarden1 + "/PowerBoards/1", properties + ".Get", {"com.kovanta.Authorization1.State", "ChargingAuthStatus"},
         ""},
        {gatewarden2 + "/PowerBoards/1", properties + ".GetAll", {"com.kovanta.Authorization2.State"}, ""},
        {gatewarden1, introspect, {}, ""},
        {gatewarden1, ping, {}, ""},
    };
    // An unprivileged client must get AccessDenied from the bus for each of these. For root and
    // the group, the PropertyReadOnly error of the last entry counts as success, because it shows
    // that the call got past the bus to the daemon.
    d.rootAndGroup = {
        {gatewarden1, "com.kovanta.Config1.SetConfiguration", {"{'ConnectionTimeOut': <uint32 30>}"}, ""},
        {gatewarden2, "com.kovanta.Config1.SetConfiguration", {"{'ConnectionTimeOut': <uint32 30>}"}, ""},
        // Refused by the daemon, not by the bus.
        {gatewarden1, properties + ".Set", {"com.kovanta.Authorization1.Management", "LearningMode", "<true>"},
         "org.freedesktop.DBus.Error.PropertyReadOnly"},
    };
    // Both versions have the same four members on their own object, which adds eight calls. Only
    // the arguments of RemoteAuthorization differ: version 1 sends 'CARD1', version 2 sends
    // 'CARD1' and 3 to com.kovanta.Authorization2.Management.
    for (const int version : {1, 2}) {
        const std::string path = version == 1 ? gatewarden1 : gatewarden2;
        const std::string management = "com.kovanta.Authorization" + std::to_string(version) + ".Management.";
        std::vector<std::string> authorization{"'CARD1'"};
        if (version == 2)
            authorization.push_back("3");
        d.rootAndGroup.push_back({path, management + "RemoteAuthorization", authorization, ""});
        d.rootAndGroup.push_back({path, management + "RemoteDeauthorization", {}, ""});
        d.rootAndGroup.push_back({path, management + "UpdateCache", {"'CARD1'", "0", "{}"}, ""});
        d.rootAndGroup.push_back({path, management + "UpdateLocalAuthList", {"2", "1", "[('CARD1', [(0, {})])]"}, ""});
    }
    // GIO raises SIGTERM in it when its connection closes: a stop.
    d.busGone = 0;
    // The function captures nothing and gets the bus as an argument, so one table entry can start
    // a fresh daemon for each test.
    d.start = [](const testtools::PrivateBus& bus) {
        return startPlain(bus, "com.kovanta.gatewarden", {GATEWARDEN_PROGRAM, "-p"}, {});
    };
    return d;
}

// --- lumend -------------------------------------------------------------

const std::string lumendRoot = "/com/kovanta/ChargingManagement1";
// Built from the string above it, so it must stay below it: strings of one source file are
// initialised in the order of their definition.
const std::string lumendContainer = lumendRoot + "/PowerBoards";

// lumend beside a stand-in tessard (one board) and morvend.
class Lumend : public Started {
public:
    explicit Lumend(const testtools::PrivateBus& bus)
        : Started(bus, "com.kovanta.lumend", {LUMEND_PROGRAM},
                  {{"LUMEND_LOG", "stderr"}, {"LUMEND_ENTRY_DEFINITION_FILE", LUMEND_ENTRY_DEFINITION_FILE}}),
          tessard_(bus.address()), morvend_(bus.address())
    {
        // Readiness is judged by this log line, so the option has to be in place before start().
        process.options().ready = testtools::DaemonProcess::loggedLine("<6>Starting scheduler loop!");
        process.start();
    }
    // The process belongs to the base class and would outlive the peers, which are members of this
    // class and destroyed first. Killing it here ends lumend while both peers still exist.
    ~Lumend() override { process.kill(); }

private:
    testtools::FakeTessard tessard_;
    testtools::FakeMorvend morvend_;
};

ShippedDaemon lumend()
{
    // One profile in GVariant text. Without a known type a bare number is read as int32, hence the
    // uint32 marks; an empty dictionary does not show its type, hence @a{sv}.
    const std::string profile = "[(uint32 1, uint32 1, uint32 2, uint32 0, (uint32 1, [(uint32 0, 6000, "
                                "@a{sv} {})], @a{sv} {}), @a{sv} {})]";
    // Ends in a dot so that a member can follow directly.
    // "Extension.RemoveChargingProfilesOverall" therefore names a member of the interface
    // com.kovanta.ChargingManagement1.Extension.
    const std::string management = "com.kovanta.ChargingManagement1.";
    ShippedDaemon d;
    d.name = "lumend";
    d.busName = "com.kovanta.lumend";
    d.interfaceFile = LUMEND_INTERFACE_FILE;
    d.everybody = {
        {lumendRoot, "com.kovanta.Config1.GetConfiguration", {"@as []"}, ""},
        {lumendContainer, management + "GetCompositeSchedule", {"uint32 60", "@a{sv} {}"}, ""},
        {lumendContainer + "/1", management + "GetCompositeSchedule", {"uint32 60", "{'unit': <uint32 0>}"}, ""},
        {lumendContainer, introspect, {}, ""},
        {lumendRoot, ping, {}, ""},
        {lumendContainer, properties + ".GetAll", {"com.kovanta.ChargingManagement1"}, ""},
    };
    // The tests send these in order, so both additions have been answered before the first removal
    // is sent.
    d.rootAndGroup = {
        {lumendContainer, management + "AddChargingProfiles", {profile}, ""},
        {lumendContainer + "/1", management + "AddChargingProfiles", {profile}, ""},
        {lumendContainer, management + "RemoveChargingProfiles", {"[{'stackLevel': <uint32 1>}]"}, ""},
        {lumendContainer + "/1", management + "RemoveChargingProfiles", {"@aa{sv} []"}, ""},
        {lumendContainer, management + "Extension.RemoveChargingProfilesOverall", {"@aa{sv} []"}, ""},
        {lumendRoot, "com.kovanta.Config1.SetConfiguration", {"@a{sv} {}"}, ""},
    };
    d.peers = {testtools::FakeTessard::name, testtools::FakeMorvend::name};
    // The loss of its name or of the bus ends it as a stop.
    d.busGone = 0;
    d.start = [](const testtools::PrivateBus& bus) { return std::make_unique<Lumend>(bus); };
    return d;
}

// --- morvend ------------------------------------------------------------

const std::string morvendRoot = "/com/kovanta/Morvend1";

// Its timers 100 times faster, so that the changed configuration is saved
// at its end.
class Morvend : public Started {
public:
    explicit Morvend(const testtools::PrivateBus& bus)
        : Started(bus, "com.kovanta.morvend", {MORVEND_PROGRAM, "-p"},
                  {{"MORVEND_ISSUE_CATALOG", MORVEND_CATALOG}, {"MORVEND_TIME_SCALE", "100"}})
    {
        // Set before start(), so that the daemon counts as ready only once it has logged this
        // subscription.
        process.options().ready = testtools::DaemonProcess::loggedLine("Subscribed to signal UpdateChargerLockedByError");
        process.start();
    }
    void expectUnchanged() override
    {
        // Relies on morvend naming the call in its output. The GetConfiguration call that
        // everybody may make does not contain this text, so the count stays 0 while only permitted
        // calls get through.
        EXPECT_EQ(process.countInOutput("SetConfiguration"), 0u) << "a denied call reached morvend";
    }
    // Waits instead of counting at once: the output does not travel over the bus, so it may arrive
    // later than the reply to the call.
    void expectChanged() override { EXPECT_TRUE(process.waitForOutput("SetConfiguration")) << process.output(); }
    void expectStored() override
    {
        // Meaningful only after the process has stopped, which is when the tests call it. The file
        // lies in the directory passed as STATE_DIRECTORY. This is a text search, so the space
        // after the colon and the quotes around 3 have to match.
        EXPECT_NE(dir.read("morvend.conf").find("\"MinimumStatusDuration\": \"3\""), std::string::npos);
    }
};

ShippedDaemon morvend()
{
    const std::string connector = morvendRoot + "/PowerBoards/1/Connectors/1";
    ShippedDaemon d;
    d.name = "morvend";
    d.busName = "com.kovanta.morvend";
    d.interfaceFile = MORVEND_INTERFACE_FILE;
    d.everybody = {
        {morvendRoot, introspect, {}, ""},
        {morvendRoot, ping, {}, ""},
        {morvendRoot, properties + ".Get", {"com.kovanta.State2.Box", "SystemReady"}, ""},
        {connector, properties + ".GetAll", {"com.kovanta.State2.Charging"}, ""},
        {morvendRoot, "com.kovanta.Config1.GetConfiguration", {"['MinimumStatusDuration']"}, ""},
        {morvendRoot, "com.kovanta.State2.Issues.Extension.GetListing", {}, ""},
        {connector, "com.kovanta.State2.Issues.Extension.GetSimplifiedListing", {}, ""},
    };
    // The 3 set here is the value that expectStored() looks for in the saved file; change both
    // together.
    d.rootAndGroup = {
        {morvendRoot, "com.kovanta.Config1.SetConfiguration", {"{'MinimumStatusDuration': <uint32 3>}"}, ""},
    };
    // GIO raises SIGTERM in it when its connection closes: a stop.
    d.busGone = 0;
    d.start = [](const testtools::PrivateBus& bus) { return std::make_unique<Morvend>(bus); };
    return d;
}

// --- plaqued ------------------------------------------------------------

const std::string plaquedObject = "/com/kovanta/Plaqued1";

// Serving one writable board file, "old" at the start.
class Plaqued : public Started {
public:
    explicit Plaqued(const testtools::PrivateBus& bus)
        : Started(bus, "com.kovanta.plaqued", {PLAQUED_PROGRAM, "-c"}, {{"PLAQUED_LOG", "stderr"}})
    {
        // Both files must exist before the start. The interface "Board" and the name "Value" in
        // the list are what plaqued() addresses as com.kovanta.Info1.Board and Value.
        dir.write("value", "old\n");
        // The list file has to be the last word so far, since it is the argument of -c.
        // dir.write() returns the path of the file it wrote.
        process.options().argv.push_back(
            dir.write("list.json", "[{\"name\": \"Value\", \"interface\": \"Board\", \"path\": \"" + dir.path("value") +
                                       "\", \"location\": \"par\", \"type\": \"s\", \"read\": true,"
                                       " \"write\": true}]"));
        process.start();
    }
    void expectUnchanged() override { EXPECT_EQ(dir.read("value"), "old\n"); }
    // The call sends 'new' without a line end, and the file must hold "new" with one. It is read
    // without waiting, so the daemon has to write it before it answers.
    void expectChanged() override { EXPECT_EQ(dir.read("value"), "new\n"); }
};

// No interfaceFile is set, so describedDaemons() leaves this daemon out of the interface test; the
// policy test still covers it.
ShippedDaemon plaqued()
{
    const std::string board = "com.kovanta.Info1.Board";
    ShippedDaemon d;
    d.name = "plaqued";
    d.busName = "com.kovanta.plaqued";
    d.everybody = {
        {plaquedObject, introspect, {}, ""},
        {plaquedObject, ping, {}, ""},
        {plaquedObject, properties + ".Get", {board, "Value"}, ""},
        {plaquedObject, properties + ".GetAll", {board}, ""},
    };
    // Set takes a variant as its third argument, hence the angle brackets around the string.
    d.rootAndGroup = {{plaquedObject, properties + ".Set", {board, "Value", "<'new'>"}, ""}};
    d.busGone = 1;
    d.start = [](const testtools::PrivateBus& bus) { return std::make_unique<Plaqued>(bus); };
    return d;
}

// --- quellan ------------------------------------------------------------

const std::string quellanObject = "/com/kovanta/Hems1/ModBus";

// Mode 0: no meter, no socket.
class Quellan : public Started {
public:
    explicit Quellan(const testtools::PrivateBus& bus)
        : Started(bus, "com.kovanta.quellan", {QUELLAN_PROGRAM}, {{"QUELLAN_LOG", "stderr"}})
    {
        process.start();
    }
    // Asks the daemon for the value instead of looking at a file, so it must run before the
    // process is stopped.
    void expectChanged() override
    {
        // D-Bus arguments travel as a tuple, here one holding a single array of strings.
        const auto stored =
            process.call(quellanObject, "com.kovanta.Config1", "GetConfiguration",
                         Glib::VariantContainerBase::create_tuple(
                             Glib::Variant<std::vector<Glib::ustring>>::create({"DlmFreeBuffer"})));
        // Has to end the check on failure, because there is then no reply to print.
        ASSERT_TRUE(stored.ok) << stored.errorMessage;
        // Printed with type marks, so the 20 that quellan() sends with SetConfiguration shows up
        // as "uint32 20".
        const std::string printed = stored.reply.print(true);
        EXPECT_NE(printed.find("uint32 20"), std::string::npos) << printed;
    }
};

ShippedDaemon quellan()
{
    ShippedDaemon d;
    d.name = "quellan";
    d.busName = "com.kovanta.quellan";
    d.everybody = {
        {quellanObject, "com.kovanta.Config1.GetConfiguration", {"['ModBusMode']"}, ""},
        {quellanObject, "com.kovanta.State2.Issues.GetListing", {}, ""},
        {quellanObject, introspect, {}, ""},
        {quellanObject, ping, {}, ""},
    };
    d.rootAndGroup = {
        {quellanObject, "com.kovanta.Config1.SetConfiguration", {"{'DlmFreeBuffer': <uint32 20>}"}, ""},
    };
    // GIO raises SIGTERM in it when its connection closes: a stop.
    d.busGone = 0;
    d.start = [](const testtools::PrivateBus& bus) { return std::make_unique<Quellan>(bus); };
    return d;
}

// --- sondhelm -----------------------------------------------------------

const std::string diagnostics = "/com/kovanta/diagnostics";
const std::string diagnosticsApi = "com.kovanta.diagnostics.DiagnosticsApi";

// The test build with an uploader that notes each run and succeeds, and a
// client that records the state changes it announces.
class Sondhelm : public Started {
public:
    explicit Sondhelm(const testtools::PrivateBus& bus)
        : Started(bus, "com.kovanta.diagnostics", {SONDHELM_PROGRAM}, {{"SONDHELM_LOG", "stderr"}})
    {
        // Each run appends one line to "runs", so the file shows both whether the uploader ran and
        // how often. It needs the execute bit set below to be started as a program.
        const std::string uploader =
            dir.write("uploader", "#!/bin/sh\necho run >> \"" + dir.path("runs") + "\"\n");
        ::chmod(uploader.c_str(), 0755);
        // These settings cannot go into the base constructor's arguments: they need paths in dir,
        // which belongs to Started and exists only once the base is constructed.
        process.options().environment["SONDHELM_UPLOADER"] = uploader;
        process.options().environment["SONDHELM_USER_FILE"] = dir.write("user", "serial-1\n");
        // Only a path: nothing here creates that file.
        process.options().environment["SONDHELM_PKCS11_MODULE"] = dir.path("no-module.so");
        process.start();
        // The callback holds a pointer to this object, so the subscription must end before the
        // object does.
        subscription_ = process.client()->signal_subscribe(
            [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                   const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&) { ++signals_; },
            "com.kovanta.diagnostics", diagnosticsApi, "NotifyDiagnosticsStateChange", diagnostics);
        // Subscribing sends a match rule without waiting for the bus. A reply on the same
        // connection shows that the rule is in force, so no later signal is missed.
        testtools::roundTrip(process.client());
    }
    ~Sondhelm() override
    {
        // Unsubscribe first, then run whatever is still queued in the main loop while this object
        // still exists.
        process.client()->signal_unsubscribe(subscription_);
        testtools::pumpPending();
    }
    void expectUnchanged() override { EXPECT_FALSE(dir.exists("runs")); }
    // One upload: Uploading, then Uploaded.
    void expectChanged() override
    {
        // Signals are delivered only while the main loop runs, so this pumps it until two have
        // come or 10 seconds have passed.
        EXPECT_TRUE(testtools::pumpUntil([this] { return signals_ >= 2; }, 10s)) << process.output();
        ASSERT_TRUE(dir.exists("runs")) << process.output();
        // A second run would give "run" twice, so this also proves that there was no more than one
        // upload.
        EXPECT_EQ(dir.read("runs"), "run\n");
    }

private:
    guint subscription_ = 0;
    int signals_ = 0;  // test thread only
};

ShippedDaemon sondhelm()
{
    ShippedDaemon d;
    d.name = "sondhelm";
    // Differs from name, which only labels the test case. The policy file and shippedDaemon() go
    // by the bus name.
    d.busName = "com.kovanta.diagnostics";
    d.interfaceFile = SONDHELM_INTERFACE_FILE;
    d.everybody = {
        {diagnostics, introspect, {}, ""},
        {diagnostics, ping, {}, ""},
        {diagnostics, properties + ".GetAll", {diagnosticsApi}, ""},
    };
    d.rootAndGroup = {
        // The read acknowledges the state.
        {diagnostics, diagnosticsApi + ".GetDiagnosticState", {}, ""},
        {diagnostics, diagnosticsApi + ".TriggerDiagnosticDataUpload",
         {"{'URI': <'http://127.0.0.1:9/d/'>, 'fileName': <'x.tgz'>}"}, ""},
    };
    d.busGone = 1;
    d.start = [](const testtools::PrivateBus& bus) { return std::make_unique<Sondhelm>(bus); };
    return d;
}

// --- tessard ------------------------------------------------------------

const std::string manager1 = "/com/kovanta/PowerBoardManager1";
const std::string manager2 = "/com/kovanta/PowerBoardManager2";

// tessard on the board simulator, with short periods.
class Tessard : public Started {
public:
    explicit Tessard(const testtools::PrivateBus& bus)
        : Started(bus, "com.kovanta.tessard", {TESSARD_PROGRAM, "--uart"},
                  {{"TESSARD_LOG", "stderr"}, {"TESSARD_TIME_SCALE", "100"}}),
          simulator_(simulatorOptions())
    {
        // A reference into the options, so the words added here reach the process. The device path
        // must come first, as the argument of --uart.
        std::vector<std::string>& argv = process.options().argv;
        argv.push_back(simulator_.devicePath());
        argv.insert(argv.end(), {"-b", "2", "-t", "1000", "-d", "20", "-r", "2", "-e", "50", "--charge_interval", "100",
                                 "--config_interval", "500", "--systime_interval", "0"});
        process.options().stopTimeout = 20s;
        process.start();
    }
    // Ends tessard while the simulator, a member destroyed after this body, still holds its
    // device.
    ~Tessard() override { process.kill(); }
    void expectUnchanged() override
    {
        EXPECT_EQ(answered("unlock"), 0u);
        EXPECT_EQ(answered("varm_boot"), 0u);
    }
    // One unlock, and a reboot from each of the three members that reset
    // the board.
    void expectChanged() override
    {
        // Holds after exactly one permitted pass through the rootAndGroup list; a pass refused by
        // the bus adds nothing. The counts are taken without waiting, so the board must have
        // answered by the time the D-Bus calls return.
        EXPECT_EQ(answered("unlock"), 1u);
        EXPECT_EQ(answered("varm_boot"), 3u);
    }

private:
    // Static, because it is called in the initialiser list, before the object is complete.
    static kexsim::SimulatorOptions simulatorOptions()
    {
        kexsim::SimulatorOptions options;
        options.bootTime = 50ms;
        return options;
    }
    std::size_t answered(const std::string& command)
    {
        // One copy of the log serves for both begin and end, so the iterators belong to the same
        // sequence.
        const auto log = simulator_.requests();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            // Requests with another outcome are left out, so an attempt that got no answer does
            // not raise the count.
            return r.outcome == kexsim::Outcome::Answered && r.command == command;
        }));
    }

    kexsim::PowerBoardSimulator simulator_;
};

ShippedDaemon tessard()
{
    const std::string board1 = manager1 + "/PowerBoards/1";
    const std::string board2 = manager2 + "/PowerBoards/1";
    const std::string connector2 = board2 + "/Connectors/1";
    const std::string charging = "/com/kovanta/charging";
    const std::string info1Manager = "com.kovanta.Info1.Manager.PowerBoard";
    ShippedDaemon d;
    d.name = "tessard";
    d.busName = "com.kovanta.tessard";
    d.interfaceFile = TESSARD_INTERFACE_FILE;
    d.everybody = {
        {manager2, "com.kovanta.Config1.GetConfiguration", {"['GridType']"}, ""},
        {charging, "com.kovanta.tessard.Ocpp.GetChargedEnergyTotal", {}, ""},
        {charging, "com.kovanta.tessard.Reboot.IsVehicleConnected", {}, ""},
        {board2, "com.kovanta.State2.Issues.GetListing", {}, ""},
        {manager2, introspect, {}, ""},
        {manager2, ping, {}, ""},
        {manager2, properties + ".Get", {info1Manager, "NumberOfPowerBoards"}, ""},
        {manager2, properties + ".GetAll", {info1Manager}, ""},
    };
    // One call unlocks and the last three reset the board, which gives the 1 and 3 in
    // Tessard::expectChanged(). Another call with such an effect changes those numbers. The
    // NotSupported answer comes from the daemon and so shows that the bus let the call pass.
    d.rootAndGroup = {
        {connector2, "com.kovanta.PowerBoardManager2.Connector.Unlock", {}, ""},
        {board2, "com.kovanta.PowerBoardManager2.PowerBoard.ChangeAvailability", {"uint32 0"}, ""},
        {board2, "com.kovanta.PowerBoardManager2.PowerBoard.UpdateChargingLimitations", {"{'currentLimit': <16000>}"},
         ""},
        {board2, "com.kovanta.PowerBoardManager2.PowerBoard.RemoveChargingLimitations", {}, ""},
        {manager2, "com.kovanta.Config1.SetConfiguration", {"{'GridType': <uint32 1>}"}, ""},
        {board1, "com.kovanta.PowerBoardManager1.Control.SetPowerLimitation", {"11000", "uint32 0", "@a{sv} {}"},
         "org.freedesktop.DBus.Error.NotSupported"},
        {board1, "com.kovanta.PowerBoardManager1.Control.ChangeAvailability", {"uint32 1"}, ""},
        {board1, "com.kovanta.PowerBoardManager1.Control.skipRandomDelay", {}, ""},
        {charging, "com.kovanta.tessard.Ocpp.EnableCharger", {}, ""},
        {charging, "com.kovanta.tessard.Ocpp.DisableCharger", {}, ""},
        {charging, "com.kovanta.tessard.Ocpp.NotifyTransactionStarted", {}, ""},
        {charging, "com.kovanta.tessard.Ocpp.NotifyTransactionStopped", {}, ""},
        {charging, "com.kovanta.tessard.Reboot.DisableCharger", {}, ""},
        // These reset the board: last.
        {manager2, "com.kovanta.PowerBoardManager2.Reboot", {"uint32 2"}, ""},
        {board1, "com.kovanta.PowerBoardManager1.Control.Reboot", {"uint32 1"}, ""},
        {charging, "com.kovanta.tessard.Reboot.TriggerPowerBoardReset", {}, ""},
    };
    d.busGone = 1;
    d.start = [](const testtools::PrivateBus& bus) { return std::make_unique<Tessard>(bus); };
    return d;
}

// --- vigild -------------------------------------------------------------

ShippedDaemon vigild()
{
    const std::string monitoring = "/com/kovanta/Monitoring1";
    ShippedDaemon d;
    d.name = "vigild";
    d.busName = "com.kovanta.vigild";
    d.everybody = {
        {"/", introspect, {}, ""},
        {monitoring, introspect, {}, ""},
        {monitoring, "com.kovanta.State2.Issues.GetListing", {}, ""},
    };
    d.rootAndGroup = {
        {monitoring, "com.kovanta.Config1.Network.ChangeInterfaceAvailability", {"LAN", "true"}, ""},
    };
    // The exit status that the policy tests expect from process.stop().
    d.stopped = 1;  // after its clean-up
    d.busGone = std::nullopt;  // its checks run on, and it connects again
    // The test build on an empty fixture root, every task due on every pass.
    d.start = [](const testtools::PrivateBus& bus) {
        // Not done with startPlain(), because the log path and the root come from the directory of
        // the Started object, so it must exist before the command line is complete.
        auto started = std::make_unique<Started>(bus, "com.kovanta.vigild", std::vector<std::string>{VIGILD_PROGRAM},
                                                 std::map<std::string, std::string>{{"VIGILD_TICK", "1"},
                                                                                    {"VIGILD_INTERVAL", "0"}});
        started->process.options().argv.insert(started->process.options().argv.end(),
                                               {"-L", started->dir.path("logfile")});
        // The same directory that the Started constructor passes as STATE_DIRECTORY.
        started->process.options().environment["VIGILD_ROOT"] = started->dir.path();
        started->process.start();
        return started;
    };
    return d;
}

}  // namespace

// Only fills in the options and does not start the process, so that subclasses and start functions
// can add to them first.
Started::Started(const testtools::PrivateBus& bus, const std::string& busName, std::vector<std::string> argv,
                 std::map<std::string, std::string> environment)
    : process(bus, {})
{
    // The process is constructed with empty options and filled through this reference; settings
    // made on a copy would be lost.
    testtools::DaemonOptions& options = process.options();
    options.busName = busName;
    options.argv = std::move(argv);
    options.environment = std::move(environment);
    // Must follow the assignment above, which replaces the whole map. It also overrides a
    // STATE_DIRECTORY given by the caller.
    options.environment["STATE_DIRECTORY"] = dir.path();
}

const std::vector<ShippedDaemon>& shippedDaemons()
{
    // Built once, on the first call, and kept until the program ends, so references to its entries
    // stay valid. Its order is the order of the test cases.
    static const std::vector<ShippedDaemon> all = {gatewarden(), lumend(),  morvend(), plaqued(),
                                                   quellan(),    sondhelm(), tessard(), vigild()};
    return all;
}

// Looks up by bus name: "com.kovanta.diagnostics" finds an entry, while its label "sondhelm"
// throws.
const ShippedDaemon& shippedDaemon(const std::string& busName)
{
    for (const ShippedDaemon& daemon : shippedDaemons()) {
        if (daemon.busName == busName)
            return daemon;
    }
    // The function returns a reference, so there is no empty result to give for an unknown name.
    throw std::out_of_range("no daemon " + busName);
}

}  // namespace policytest
