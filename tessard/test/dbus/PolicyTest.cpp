// The shipped bus policy: everybody reads, introspects and calls read-only
// methods; only root and the daemon group may change the board.

#include "RunningService.hpp"

#include <ChildProcess.hpp>
#include <gtest/gtest.h>

namespace {

using tessardtest::RunningService;

struct Client {
    const char* who;
    std::vector<std::string> prefix;  // how the client is run
};

const Client root{"root", {}};
const Client nobody{"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
const Client daemonGroup{"group daemon", {"setpriv", "--reuid=65534", "--regid=1", "--clear-groups"}};

struct Member {
    std::string path;
    std::string method;  // interface.member
    bool changesTheBoard;
};

const std::vector<Member> members = {
    {tessardtest::manager2, "org.freedesktop.DBus.Introspectable.Introspect", false},
    {tessardtest::manager2, "org.freedesktop.DBus.Peer.Ping", false},
    {tessardtest::manager2, "org.freedesktop.DBus.Properties.Get com.kovanta.Info1.Manager.PowerBoard NumberOfPowerBoards",
     false},
    {tessardtest::manager2, "org.freedesktop.DBus.Properties.GetAll com.kovanta.Info1.Manager.PowerBoard", false},
    {tessardtest::connectorPath, "com.kovanta.State2.Issues.GetListing", false},
    {tessardtest::connectorPath, "com.kovanta.PowerBoardManager2.Connector.Unlock", true},
    {tessardtest::manager2, "com.kovanta.Config1.GetConfiguration ['GridType']", false},
    {tessardtest::manager2, "com.kovanta.Config1.SetConfiguration {}", true},
    {tessardtest::manager2 + "/PowerBoards", "com.kovanta.PowerBoardManager2.PowerBoard.RemoveChargingLimitations",
     true},
    {"/com/kovanta/charging", "com.kovanta.tessard.Reboot.TriggerPowerBoardReset", true},
};

void checkClient(const testtools::PrivateBus& bus, const Client& client, bool mayChange)
{
    for (const Member& member : members) {
        SCOPED_TRACE(std::string(client.who) + ": " + member.method);
        std::vector<std::string> words;
        std::string rest = member.method;
        for (std::size_t blank; (blank = rest.find(' ')) != std::string::npos; rest = rest.substr(blank + 1))
            words.push_back(rest.substr(0, blank));
        words.push_back(rest);
        auto argv = client.prefix;
        for (const std::string& arg : {std::string("gdbus"), std::string("call"), std::string("--address"),
                                       bus.address(), std::string("--dest"), tessardtest::busName,
                                       std::string("--object-path"), member.path, std::string("--method")})
            argv.push_back(arg);
        argv.insert(argv.end(), words.begin(), words.end());
        const auto result = testtools::runCommand(argv);
        if (!member.changesTheBoard || mayChange) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_NE(result.status, 0);
            EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << result.err;
        }
    }
}

TEST(BusPolicy, LetsEverybodyReadAndOnlyRootChangeTheBoard)
{
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {TESSARD_BUS_POLICY};
    testtools::PrivateBus bus(options);
    RunningService service(bus);  // this test runs as root, which may own the name
    checkClient(bus, nobody, false);
    checkClient(bus, root, true);
    EXPECT_EQ(service.board().unlockCount(), 1);
}

TEST(BusPolicy, LetsTheDaemonGroupChangeTheBoard)
{
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {TESSARD_BUS_POLICY_GROUP_DAEMON};
    testtools::PrivateBus bus(options);
    RunningService service(bus);
    checkClient(bus, daemonGroup, true);
    EXPECT_EQ(service.board().unlockCount(), 1);
}

}  // namespace
