#include "PolicyMembers.hpp"

#include <ChildProcess.hpp>
#include <gtest/gtest.h>

namespace tessardtest::policy {

namespace {

const std::string tessard = "com.kovanta.tessard";
const std::string manager1 = "/com/kovanta/PowerBoardManager1";
const std::string manager2 = "/com/kovanta/PowerBoardManager2";
// Built from the paths above: strings in one file are initialised in order of definition, so
// manager1 and manager2 have to stay before these.
const std::string board1 = manager1 + "/PowerBoards/1";
const std::string board2 = manager2 + "/PowerBoards/1";
const std::string connector2 = board2 + "/Connectors/1";
const std::string charging = "/com/kovanta/charging";
const std::string properties = "org.freedesktop.DBus.Properties";
const std::string info1Manager = "com.kovanta.Info1.Manager.PowerBoard";
const std::string notSupported = "org.freedesktop.DBus.Error.NotSupported";

}  // namespace

// With no prefix, gdbus keeps the ids of the test process, so this client is root only when the
// test itself runs as root.
const Client root{"root", {}};
const Client nobody{"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
// Shares its uid with nobody and differs only in the gid, so whatever it may do beyond nobody is
// owed to the group.
const Client daemonGroup{"group daemon", {"setpriv", "--reuid=65534", "--regid=1", "--clear-groups"}};

const std::vector<Member>& allMembers()
{
    // Arguments carry explicit GVariant types where the bare text would not tell them: "0" alone
    // reads as int32, and an empty "{}" has no type without "@a{sv}". A reply is always a tuple,
    // hence "()" for no result and the trailing comma in "(0,)". The rows of the org.freedesktop
    // interfaces leave the reply empty, since GDBus answers those itself.
    static const std::vector<Member> members = {
        {connector2, "com.kovanta.PowerBoardManager2.Connector", "Unlock", {}, true, {}, "", "()", ""},
        {board2, "com.kovanta.PowerBoardManager2.PowerBoard", "ChangeAvailability", {"uint32 0"}, true, {"u"}, "u",
         "(uint32 1,)", ""},
        {board2, "com.kovanta.PowerBoardManager2.PowerBoard", "UpdateChargingLimitations",
         {"{'currentLimit': <16000>}"}, true, {"a{sv}"}, "", "()", ""},
        {board2, "com.kovanta.PowerBoardManager2.PowerBoard", "RemoveChargingLimitations", {}, true, {}, "", "()", ""},
        {manager2, "com.kovanta.Config1", "SetConfiguration", {"{'GridType': <uint32 1>}"}, true, {"a{sv}"}, "", "()",
         ""},
        {manager2, "com.kovanta.Config1", "GetConfiguration", {"['GridType']"}, false, {"as"}, "a{sv}", "(@a{sv} {},)",
         ""},
        {board1, "com.kovanta.PowerBoardManager1.Control", "SetPowerLimitation", {"11000", "uint32 0", "@a{sv} {}"},
         true, {"i", "u", "a{sv}"}, "", "()", notSupported},
        {board1, "com.kovanta.PowerBoardManager1.Control", "ChangeAvailability", {"uint32 1"}, true, {"u"}, "", "()",
         ""},
        {board1, "com.kovanta.PowerBoardManager1.Control", "skipRandomDelay", {}, true, {}, "", "()", ""},
        {charging, "com.kovanta.tessard.Ocpp", "EnableCharger", {}, true, {}, "", "()", ""},
        {charging, "com.kovanta.tessard.Ocpp", "DisableCharger", {}, true, {}, "", "()", ""},
        {charging, "com.kovanta.tessard.Ocpp", "NotifyTransactionStarted", {}, true, {}, "", "()", ""},
        {charging, "com.kovanta.tessard.Ocpp", "NotifyTransactionStopped", {}, true, {}, "", "()", ""},
        {charging, "com.kovanta.tessard.Ocpp", "GetChargedEnergyTotal", {}, false, {}, "i", "(0,)", ""},
        {charging, "com.kovanta.tessard.Reboot", "DisableCharger", {}, true, {}, "", "()", ""},
        {charging, "com.kovanta.tessard.Reboot", "IsVehicleConnected", {}, false, {}, "b", "(false,)", ""},
        {board2, "com.kovanta.State2.Issues", "GetListing", {}, false, {}, "a(us)", "(@a(us) [],)", ""},
        {manager2, "org.freedesktop.DBus.Introspectable", "Introspect", {}, false, {}, "", "", ""},
        {manager2, "org.freedesktop.DBus.Peer", "Ping", {}, false, {}, "", "", ""},
        {manager2, properties, "Get", {info1Manager, "NumberOfPowerBoards"}, false, {}, "", "", ""},
        {manager2, properties, "GetAll", {info1Manager}, false, {}, "", "", ""},
        // These reset the board.
        {manager2, "com.kovanta.PowerBoardManager2", "Reboot", {"uint32 2"}, true, {"u"}, "", "()", ""},
        {board1, "com.kovanta.PowerBoardManager1.Control", "Reboot", {"uint32 1"}, true, {"u"}, "", "()", ""},
        {charging, "com.kovanta.tessard.Reboot", "TriggerPowerBoardReset", {}, true, {}, "", "()", ""},
    };
    return members;
}

bool isTessardsOwn(const std::string& interface)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "com.kovanta.Config1" passes, "org.freedesktop.DBus.Peer" does not.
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
              std::string("--dest"), tessard, std::string("--object-path"), member.path, std::string("--method"),
              member.interface + "." + member.method})
            argv.push_back(arg);
        argv.insert(argv.end(), member.args.begin(), member.args.end());
        const auto result = testtools::runCommand(argv, std::chrono::seconds(30));
        // Denial is judged before answeredWith, because a call stopped by the bus never gets the
        // service's own answer. SetPowerLimitation shows both: nobody must see AccessDenied, while
        // root gets past the bus and must see NotSupported. The error name is checked besides the
        // status, as gdbus also fails for other reasons, such as a wrong path.
        if (member.changesTheBoard && !mayChange) {
            EXPECT_NE(result.status, 0);
            EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << result.err;
        } else if (member.answeredWith.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_NE(result.err.find(member.answeredWith), std::string::npos) << result.err;
        }
    }
}

testtools::PrivateBusOptions shippedPolicy(const char* file)
{
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {file};
    return options;
}

}  // namespace tessardtest::policy
