// The shipped bus policy: everybody reads, introspects and calls read-only
// methods; only root and the daemon group may change the board.
//
// Two object trees stand behind it: tessard's own service on a fake core,
// and a stand-in "com.kovanta.tessard" that serves every member of tessard's
// interfaces and counts the calls that reach it. The program itself is
// checked with the same members in the daemon's tests.

#include "PolicyMembers.hpp"
#include "RunningService.hpp"

#include <FakeService.hpp>
#include <giomm/dbuserror.h>
#include <gtest/gtest.h>
#include <map>

namespace {

using tessardtest::RunningService;
using namespace tessardtest::policy;

const std::string info1Manager = "com.kovanta.Info1.Manager.PowerBoard";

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
        const bool refused = !member.answeredWith.empty();  // as tessard: NotSupported
        fake->onMethod(member.path, member.interface, member.method,
                       [reply, refused](const testtools::FakeService::Call&) {
                           if (refused)
                               throw Gio::DBus::Error(Gio::DBus::Error::NOT_SUPPORTED, "not supported");
                           return Glib::VariantContainerBase(
                               g_variant_parse(nullptr, reply.c_str(), nullptr, nullptr, nullptr));
                       });
    }
    fake->ownName();  // the test runs as root, which the policy lets own the name
    return fake;
}


TEST(BusPolicy, LetsEverybodyReadAndOnlyRootChangeTheBoard)
{
    testtools::PrivateBus bus(shippedPolicy(TESSARD_BUS_POLICY));
    RunningService service(bus);  // this test runs as root, which may own the name
    service.board().setData({});
    checkClient(bus, nobody, allMembers(), false);
    checkClient(bus, root, allMembers(), true);
    EXPECT_EQ(service.board().unlockCount(), 1);
}

TEST(BusPolicy, LetsTheDaemonGroupChangeTheBoard)
{
    testtools::PrivateBus bus(shippedPolicy(TESSARD_BUS_POLICY_GROUP_DAEMON));
    RunningService service(bus);
    service.board().setData({});
    checkClient(bus, daemonGroup, allMembers(), true);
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
        auto fake = serveFakeTessard(bus, allMembers());
        checkClient(bus, *client, allMembers(), mayChange);
        // Only the calls that the bus let through reach the service.
        std::size_t expected = 0;
        for (const Member& member : allMembers())
            expected += isTessardsOwn(member.interface) && (mayChange || !member.changesTheBoard);
        std::size_t reached = 0;
        for (const auto& call : fake->calls())
            reached += isTessardsOwn(call.interface);
        EXPECT_EQ(reached, expected) << client->who;
    }
}

}  // namespace
