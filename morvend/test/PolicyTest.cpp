// The shipped bus policy: everybody reads, introspects and calls the
// read-only methods; only root and the daemon group change the
// configuration. And the shipped service unit.
#include "ChildProcess.hpp"
#include "MorvendProcess.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace {

struct Client {
    const char* who;
    std::vector<std::string> prefix;  // how the client is run
};

// No prefix means the test's own user, so this is root only because the test runs as root.
const Client root{"root", {}};
// Clearing the supplementary groups matters: the child would otherwise keep those of the test's
// user, and a group rule of the policy could match them.
const Client nobody{"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
// The same user id as nobody; only the group differs, so what this client may do beyond nobody
// comes from its group.
const Client daemonGroup{"group daemon", {"setpriv", "--reuid=65534", "--regid=1", "--clear-groups"}};

struct Member {
    std::string path;
    std::vector<std::string> method;  // interface.member and arguments
    bool changesState;
};

const std::string connector = "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1";

// The reads come first and the one change last. Its value 3 is what the tests look for in the
// stored configuration after the daemon has stopped.
const std::vector<Member> members = {
    {MorvendProcess::root, {"org.freedesktop.DBus.Introspectable.Introspect"}, false},
    {MorvendProcess::root, {"org.freedesktop.DBus.Peer.Ping"}, false},
    {MorvendProcess::root, {"org.freedesktop.DBus.Properties.Get", "com.kovanta.State2.Box", "SystemReady"}, false},
    {connector, {"org.freedesktop.DBus.Properties.GetAll", "com.kovanta.State2.Charging"}, false},
    {MorvendProcess::root, {"com.kovanta.Config1.GetConfiguration", "['MinimumStatusDuration']"}, false},
    {MorvendProcess::root, {"com.kovanta.State2.Issues.Extension.GetListing"}, false},
    {connector, {"com.kovanta.State2.Issues.Extension.GetSimplifiedListing"}, false},
    {MorvendProcess::root, {"com.kovanta.Config1.SetConfiguration", "{'MinimumStatusDuration': <uint32 3>}"}, true},
};

// Runs each member as a gdbus process of its own, so the bus judges every call by the credentials
// of that client.
void checkClient(const testtools::PrivateBus& bus, const Client& client, bool mayChange)
{
    for (const Member& member : members) {
        SCOPED_TRACE(std::string(client.who) + ": " + member.method.front());
        auto argv = client.prefix;
        // The option --method stays last, because the member's name and its arguments are appended
        // right after it.
        for (const std::string& arg : {std::string("gdbus"), std::string("call"), std::string("--address"),
                                       bus.address(), std::string("--dest"), std::string(MorvendProcess::busName),
                                       std::string("--object-path"), member.path, std::string("--method")})
            argv.push_back(arg);
        argv.insert(argv.end(), member.method.begin(), member.method.end());
        const auto result = testtools::runCommand(argv);
        if (!member.changesState || mayChange) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_NE(result.status, 0);
            // A failing status alone could also come from a missing service or a bad argument; the
            // error's name shows that the bus refused the call.
            EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << result.err;
        }
    }
}

}  // namespace

TEST(BusPolicy, LetsEverybodyReadAndOnlyRootChangeTheConfiguration)
{
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {MORVEND_BUS_POLICY};
    testtools::PrivateBus bus(options);
    MorvendProcess morvend(bus);  // this test runs as root, which may own the name
    morvend.start();
    checkClient(bus, nobody, false);
    // Has to come before root's turn, whose accepted call puts this text in the output. That later
    // wait also shows that a call which gets through is logged, so the zero here means something.
    EXPECT_EQ(morvend.countInOutput("SetConfiguration"), 0u) << "a denied call reached morvend";
    checkClient(bus, root, true);
    EXPECT_TRUE(morvend.waitForOutput("SetConfiguration"));
    EXPECT_EQ(morvend.stop(), 0);
    // Sent as a uint32 but stored as a quoted string, hence the quotes around the 3.
    EXPECT_NE(morvend.state.read("morvend.conf").find("\"MinimumStatusDuration\": \"3\""), std::string::npos);
}

TEST(BusPolicy, LetsTheDaemonGroupChangeTheConfiguration)
{
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {MORVEND_BUS_POLICY_GROUP_DAEMON};
    testtools::PrivateBus bus(options);
    MorvendProcess morvend(bus);
    morvend.start();
    checkClient(bus, daemonGroup, true);
    EXPECT_EQ(morvend.stop(), 0);
    EXPECT_NE(morvend.state.read("morvend.conf").find("\"MinimumStatusDuration\": \"3\""), std::string::npos);
}

TEST(ServiceUnit, StartsMorvendAsADBusServiceWithItsStateDirectory)
{
    std::ifstream file(MORVEND_UNIT);
    // The extra parentheses keep this from being read as a function declaration. A file that
    // cannot be opened gives an empty text, and the checks below then fail.
    const std::string unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The catalogue where `cmake --install` puts it.
    const std::string catalog = std::string("Environment=MORVEND_ISSUE_CATALOG=") + MORVEND_INSTALLED_CATALOG + "\n";
    // The line break at the end of each entry pins the whole value: "RestartSec=5\n" does not
    // match a line "RestartSec=50".
    for (const std::string line : {"Type=dbus\n", "BusName=com.kovanta.morvend\n", "StateDirectory=evse/morvend\n",
                                   "Restart=on-failure\n", "RestartSec=5\n", "After=dbus.service vigild.service\n",
                                   catalog.c_str()})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    // The slash is part of the search, so only an absolute path is found.
    const auto exec = unit.find("ExecStart=/");
    ASSERT_NE(exec, std::string::npos) << unit;
    const std::string command = unit.substr(exec, unit.find('\n', exec) - exec);
    // Compares from the last slash to the end of the line: "ExecStart=/usr/bin/morvend" gives
    // "/morvend", while an argument after the program would make the check fail.
    EXPECT_EQ(command.substr(command.rfind('/')), "/morvend") << command;
}
