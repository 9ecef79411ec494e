// The shipped bus policy with the real daemon: everybody lists the issues
// and introspects; only root and the daemon group change the availability
// of an interface group; only root owns the name. And the shipped unit.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "support/VigildProcess.hpp"

namespace {

// Runs the daemon on a private bus under a policy file and calls it through command line clients
// with different user and group IDs. Each combination of policy and client gets its own bus and
// daemon, and a table of calls states which of them need the right to change something. The other
// two tests check who may own the name and that unit and policy agree on it. Switching IDs with
// setpriv needs a test process that runs as root.
struct Client {
    const char* who;
    std::vector<std::string> prefix;  // how the client is run
};

// An empty prefix runs the client with the identity of the test process itself.
const Client root{"root", {}};
const Client nobody{"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
// The user is the same as for nobody and supplementary groups are cleared, so group 1 alone can
// earn this client more rights.
const Client daemonGroup{"group daemon", {"setpriv", "--reuid=65534", "--regid=1", "--clear-groups"}};

struct Member {
    std::string path;
    // The first entry also labels the trace; the arguments behind it reach gdbus unchanged.
    std::vector<std::string> method;  // interface.member and arguments
    bool changesState;
};

const std::vector<Member> members = {
    {"/", {"org.freedesktop.DBus.Introspectable.Introspect"}, false},
    {"/com/kovanta/Monitoring1", {"org.freedesktop.DBus.Introspectable.Introspect"}, false},
    {"/com/kovanta/Monitoring1", {"com.kovanta.State2.Issues.GetListing"}, false},
    {"/com/kovanta/Monitoring1", {"com.kovanta.Config1.Network.ChangeInterfaceAvailability", "LAN", "true"}, true},
};

void checkClient(const testtools::PrivateBus& bus, const Client& client, bool mayChange)
{
    for (const Member& member : members) {
        SCOPED_TRACE(std::string(client.who) + ": " + member.method.front());
        auto argv = client.prefix;
        // The list ends with --method because the member and its arguments have to follow
        // directly.
        for (const std::string& arg : {std::string("gdbus"), std::string("call"), std::string("--address"),
                                       bus.address(), std::string("--dest"), std::string("com.kovanta.vigild"),
                                       std::string("--object-path"), member.path, std::string("--method")})
            argv.push_back(arg);
        argv.insert(argv.end(), member.method.begin(), member.method.end());
        const auto result = testtools::runCommand(argv);
        // Reading must succeed for all clients, so mayChange matters just for the member that
        // changes state.
        if (!member.changesState || mayChange) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_NE(result.status, 0);
            // A missing daemon would fail the call too; the error name shows that the bus refused
            // it.
            EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << result.err;
        }
    }
}

struct Policy {
    const char* file;
    // A reference is enough, as the clients are constants that outlive the table.
    const Client& client;
    bool mayChange;
};

}  // namespace

TEST(BusPolicy, LetsEverybodyListAndOnlyRootAndTheDaemonGroupChangeAvailability)
{
    const Policy cases[] = {
        {VIGILD_BUS_POLICY, nobody, false},
        {VIGILD_BUS_POLICY, root, true},
        {VIGILD_BUS_POLICY_GROUP_DAEMON, daemonGroup, true},
    };
    testtools::TempDirectory fixtureRoot("vigild-policy");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        testtools::PrivateBusOptions options;
        options.testGrant = false;
        options.policyFiles = {c.file};
        // Created before the daemon and therefore destroyed after it, so the daemon never outlives
        // its bus.
        testtools::PrivateBus bus(options);
        vigildtest::VigildProcess vigild(bus, fixtureRoot.path());  // this test runs as root, which may own the name
        vigild.start();
        checkClient(bus, c.client, c.mayChange);
        EXPECT_EQ(vigild.stop(), 1);
    }
}

// Uses group 1 on purpose: the group that may change the availability must still not own the name.
TEST(BusPolicy, LetsOnlyRootOwnTheName)
{
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {VIGILD_BUS_POLICY};
    testtools::PrivateBus bus(options);
    const auto result = testtools::runCommand({"setpriv", "--reuid=65534", "--regid=1", "--clear-groups", "busctl",
                                               "--address=" + bus.address(), "call", "org.freedesktop.DBus",
                                               "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName", "su",
                                               "com.kovanta.vigild", "0"});
    EXPECT_NE(result.status, 0);
    // Leaves out the first letter to match the message with either capitalisation.
    EXPECT_NE(result.err.find("ccess denied"), std::string::npos) << result.err;
}

TEST(ServiceUnit, WaitsForTheNameThePolicyLetsRootOwn)
{
    const auto read = [](const char* path) {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    const std::string unit = read(VIGILD_UNIT);
    const std::string policy = read(VIGILD_BUS_POLICY);
    EXPECT_NE(unit.find("Type=dbus\n"), std::string::npos) << unit;
    const auto name = unit.find("BusName=");
    ASSERT_NE(name, std::string::npos) << unit;
    // The 8 is the length of "BusName=", so the value runs from behind the equals sign to the end
    // of the line.
    const std::string busName = unit.substr(name + 8, unit.find('\n', name) - name - 8);
    EXPECT_EQ(busName, "com.kovanta.vigild");
    // Builds the searched rule from the unit's own value, so renaming the service in one of the
    // two files fails here.
    EXPECT_NE(policy.find("<allow own=\"" + busName + "\"/>"), std::string::npos) << policy;
}
