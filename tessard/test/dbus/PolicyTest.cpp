// The shipped bus policy: everybody reads, introspects and calls read-only
// methods; only root and the daemon group may change the board.
//
// Two object trees stand behind it: tessard's own service (the members it
// serves so far), and a fake "com.kovanta.tessard" that serves every member
// of tessard's interfaces, so the policy is checked for all of them.

#include "RunningService.hpp"

#include <ChildProcess.hpp>
#include <FakeService.hpp>
#include <gtest/gtest.h>
#include <map>

namespace {

using tessardtest::RunningService;

struct Client {
    const char* who;
    std::vector<std::string> prefix;  // how the client is run
};

const Client root{"root", {}};
const Client nobody{"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
const Client daemonGroup{"group daemon", {"setpriv", "--reuid=65534", "--regid=1", "--clear-groups"}};

const std::string charging = "/com/kovanta/charging";
const std::string board2 = tessardtest::manager2 + "/PowerBoards/1";
const std::string board1 = tessardtest::manager1 + "/PowerBoards/1";

struct Member {
    std::string path;
    std::string interface;
    std::string method;
    std::vector<std::string> args;  // gdbus call arguments, GVariant text
    bool changesTheBoard;
    // For the fake tree: in and out argument types, and the reply in GVariant text.
    std::vector<std::string> in;
    std::string out;
    std::string reply;
};

const std::string properties = "org.freedesktop.DBus.Properties";
const std::string info1Manager = "com.kovanta.Info1.Manager.PowerBoard";

// The members that tessard's own service answers on this branch.
const std::vector<Member> servedMembers = {
    {tessardtest::manager2, "org.freedesktop.DBus.Introspectable", "Introspect", {}, false, {}, "", ""},
    {tessardtest::manager2, "org.freedesktop.DBus.Peer", "Ping", {}, false, {}, "", ""},
    {tessardtest::manager2, properties, "Get", {info1Manager, "NumberOfPowerBoards"}, false, {}, "", ""},
    {tessardtest::manager2, properties, "GetAll", {info1Manager}, false, {}, "", ""},
    {tessardtest::connectorPath, "com.kovanta.State2.Issues", "GetListing", {}, false, {}, "", ""},
    {tessardtest::connectorPath, "com.kovanta.PowerBoardManager2.Connector", "Unlock", {}, true, {}, "", ""},
    {tessardtest::manager2, "com.kovanta.Config1", "GetConfiguration", {"['GridType']"}, false, {}, "", ""},
    {tessardtest::manager2, "com.kovanta.Config1", "SetConfiguration", {"{}"}, true, {}, "", ""},
    {tessardtest::manager2 + "/PowerBoards", "com.kovanta.PowerBoardManager2.PowerBoard", "RemoveChargingLimitations",
     {}, true, {}, "", ""},
    {charging, "com.kovanta.tessard.Reboot", "TriggerPowerBoardReset", {}, true, {}, "", ""},
};

// Every method of tessard's interfaces, with one of the paths that carry it.
const std::vector<Member> allMembers = {
    {tessardtest::connectorPath, "com.kovanta.PowerBoardManager2.Connector", "Unlock", {}, true, {}, "", "()"},
    {tessardtest::manager2, "com.kovanta.PowerBoardManager2", "Reboot", {"uint32 2"}, true, {"u"}, "", "()"},
    {board2, "com.kovanta.PowerBoardManager2.PowerBoard", "ChangeAvailability", {"uint32 0"}, true, {"u"}, "u",
     "(uint32 1,)"},
    {board2, "com.kovanta.PowerBoardManager2.PowerBoard", "UpdateChargingLimitations", {"{'currentLimit': <16000>}"},
     true, {"a{sv}"}, "", "()"},
    {board2, "com.kovanta.PowerBoardManager2.PowerBoard", "RemoveChargingLimitations", {}, true, {}, "", "()"},
    {tessardtest::manager2, "com.kovanta.Config1", "SetConfiguration", {"{'key': <1>}"}, true, {"a{sv}"}, "", "()"},
    {tessardtest::manager2, "com.kovanta.Config1", "GetConfiguration", {"['key']"}, false, {"as"}, "a{sv}",
     "(@a{sv} {},)"},
    {board1, "com.kovanta.PowerBoardManager1.Control", "SetPowerLimitation", {"11000", "uint32 0", "@a{sv} {}"},
     true, {"i", "u", "a{sv}"}, "", "()"},
    {board1, "com.kovanta.PowerBoardManager1.Control", "Reboot", {"uint32 1"}, true, {"u"}, "", "()"},
    {board1, "com.kovanta.PowerBoardManager1.Control", "ChangeAvailability", {"uint32 1"}, true, {"u"}, "", "()"},
    {board1, "com.kovanta.PowerBoardManager1.Control", "skipRandomDelay", {}, true, {}, "", "()"},
    {charging, "com.kovanta.tessard.Ocpp", "EnableCharger", {}, true, {}, "", "()"},
    {charging, "com.kovanta.tessard.Ocpp", "DisableCharger", {}, true, {}, "", "()"},
    {charging, "com.kovanta.tessard.Ocpp", "NotifyTransactionStarted", {}, true, {}, "", "()"},
    {charging, "com.kovanta.tessard.Ocpp", "NotifyTransactionStopped", {}, true, {}, "", "()"},
    {charging, "com.kovanta.tessard.Ocpp", "GetChargedEnergyTotal", {}, false, {}, "i", "(0,)"},
    {charging, "com.kovanta.tessard.Reboot", "TriggerPowerBoardReset", {}, true, {}, "", "()"},
    {charging, "com.kovanta.tessard.Reboot", "DisableCharger", {}, true, {}, "", "()"},
    {charging, "com.kovanta.tessard.Reboot", "IsVehicleConnected", {}, false, {}, "b", "(false,)"},
    {board2, "com.kovanta.State2.Issues", "GetListing", {}, false, {}, "a(us)", "(@a(us) [],)"},
    {tessardtest::manager2, "org.freedesktop.DBus.Introspectable", "Introspect", {}, false, {}, "", ""},
    {tessardtest::manager2, "org.freedesktop.DBus.Peer", "Ping", {}, false, {}, "", ""},
    {tessardtest::manager2, properties, "Get", {info1Manager, "NumberOfPowerBoards"}, false, {}, "", ""},
    {tessardtest::manager2, properties, "GetAll", {info1Manager}, false, {}, "", ""},
};

// Not one of GDBus's standard interfaces (Introspectable, Peer, Properties).
bool isTessardsOwn(const std::string& interface)
{
    return interface.rfind("com.kovanta.", 0) == 0;
}

void checkClient(const testtools::PrivateBus& bus, const Client& client, const std::vector<Member>& members,
                 bool mayChange)
{
    for (const Member& member : members) {
        SCOPED_TRACE(std::string(client.who) + ": " + member.interface + "." + member.method);
        auto argv = client.prefix;
        for (const std::string& arg :
             {std::string("gdbus"), std::string("call"), std::string("--address"), bus.address(),
              std::string("--dest"), tessardtest::busName, std::string("--object-path"), member.path,
              std::string("--method"), member.interface + "." + member.method})
            argv.push_back(arg);
        argv.insert(argv.end(), member.args.begin(), member.args.end());
        const auto result = testtools::runCommand(argv);
        if (!member.changesTheBoard || mayChange) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_NE(result.status, 0);
            EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << result.err;
        }
    }
}

// A stand-in "com.kovanta.tessard" serving `members` (D-Bus interfaces of
// their own, not GDBus's standard ones) and one Info1 property to read.
std::unique_ptr<testtools::FakeService> serveFakeTessard(const testtools::PrivateBus& bus,
                                                         const std::vector<Member>& members)
{
    std::map<std::pair<std::string, std::string>, std::string> methods;  // (path, interface) -> method elements
    for (const Member& member : members) {
        if (!isTessardsOwn(member.interface))
            continue;
        std::string element = "<method name='" + member.method + "'>";
        for (const std::string& type : member.in)
            element += "<arg direction='in' type='" + type + "'/>";
        if (!member.out.empty())
            element += "<arg direction='out' type='" + member.out + "'/>";
        methods[{member.path, member.interface}] += element + "</method>";
    }
    std::map<std::string, std::string> nodes;  // path -> interface elements
    for (const auto& [key, elements] : methods)
        nodes[key.first] += "<interface name='" + key.second + "'>" + elements + "</interface>";
    nodes[tessardtest::manager2] += "<interface name='" + info1Manager +
                                    "'><property name='NumberOfPowerBoards' type='u' access='read'/></interface>";

    auto fake = std::make_unique<testtools::FakeService>(bus.address(), tessardtest::busName);
    for (const auto& [path, interfaces] : nodes)
        fake->serve(path, "<node>" + interfaces + "</node>");
    fake->setProperty(tessardtest::manager2, info1Manager, "NumberOfPowerBoards", Glib::Variant<guint32>::create(1),
                      false);
    for (const Member& member : members) {
        if (!isTessardsOwn(member.interface))
            continue;
        const std::string reply = member.reply;
        fake->onMethod(member.path, member.interface, member.method, [reply](const testtools::FakeService::Call&) {
            return Glib::VariantContainerBase(g_variant_parse(nullptr, reply.c_str(), nullptr, nullptr, nullptr));
        });
    }
    fake->ownName();  // the test runs as root, which the policy lets own the name
    return fake;
}

testtools::PrivateBusOptions shippedPolicy(const char* file)
{
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {file};
    return options;
}

TEST(BusPolicy, LetsEverybodyReadAndOnlyRootChangeTheBoard)
{
    testtools::PrivateBus bus(shippedPolicy(TESSARD_BUS_POLICY));
    RunningService service(bus);  // this test runs as root, which may own the name
    checkClient(bus, nobody, servedMembers, false);
    checkClient(bus, root, servedMembers, true);
    EXPECT_EQ(service.board().unlockCount(), 1);
}

TEST(BusPolicy, LetsTheDaemonGroupChangeTheBoard)
{
    testtools::PrivateBus bus(shippedPolicy(TESSARD_BUS_POLICY_GROUP_DAEMON));
    RunningService service(bus);
    checkClient(bus, daemonGroup, servedMembers, true);
    EXPECT_EQ(service.board().unlockCount(), 1);
}

// Every member of tessard's interfaces, on the fake tree.
TEST(BusPolicy, DeniesEveryChangingMemberToOthersThanRootAndTheDaemonGroup)
{
    const std::vector<std::tuple<const Client*, const char*, bool>> clients = {
        {&nobody, TESSARD_BUS_POLICY, false},
        {&root, TESSARD_BUS_POLICY, true},
        {&daemonGroup, TESSARD_BUS_POLICY_GROUP_DAEMON, true},
    };
    for (const auto& [client, policy, mayChange] : clients) {
        testtools::PrivateBus bus(shippedPolicy(policy));
        auto fake = serveFakeTessard(bus, allMembers);
        checkClient(bus, *client, allMembers, mayChange);
        // Only the calls that the bus let through reach the service.
        std::size_t expected = 0;
        for (const Member& member : allMembers)
            expected += isTessardsOwn(member.interface) && (mayChange || !member.changesTheBoard);
        std::size_t reached = 0;
        for (const auto& call : fake->calls())
            reached += isTessardsOwn(call.interface);
        EXPECT_EQ(reached, expected) << client->who;
    }
}

}  // namespace
