// Finding the issue publishers on the bus (the object-tree walk, the
// listing) and tracking their issues through the morvend binary.
#include "FakeIssueServices.hpp"
#include "FakeSystemd.hpp"
#include "FakeTessard.hpp"
#include "LogRecorder.hpp"
#include "MorvendProcess.hpp"
#include "dbus/IssuesClient.hpp"
#include "dbus/RemoteObjectTree.hpp"
#include "framework/dbus/Proxy.hpp"

#include <gtest/gtest.h>

using testtools::FakeSystemd;

using morvend::dbus::RemoteObjectTree;
using Paths = std::vector<std::string>;

namespace {

const char* const issuesInterface = "com.kovanta.State2.Issues";

// A service whose Introspect answers are written by the test.
struct ScriptedIntrospection {
    ScriptedIntrospection(const std::string& address, const std::string& name) : service(address, name) {}

    void answer(const std::string& path, const std::string& xml)
    {
        service.serve(path, R"(<node><interface name='org.freedesktop.DBus.Introspectable'>
            <method name='Introspect'><arg type='s' direction='out'/></method></interface></node>)");
        service.onMethod(path, "org.freedesktop.DBus.Introspectable", "Introspect",
                         [xml](const testtools::FakeService::Call&) {
                             return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(xml));
                         });
    }
    testtools::FakeService service;
};

}  // namespace

TEST(RemoteObjectTree, WalksQuellanDepthFirstToItsIssueObject)
{
    testtools::PrivateBus bus;
    FakeQuellan quellan(bus.address());
    quellan.ownName();
    morvend::dbus::Proxy proxy("com.kovanta.quellan");
    RemoteObjectTree tree(proxy);
    EXPECT_EQ(tree.getObjectPaths(),
              (Paths{"/", "/com", "/com/kovanta", "/com/kovanta/Hems1", "/com/kovanta/Hems1/ModBus"}));
    EXPECT_TRUE(tree.hasInterface("/com/kovanta/Hems1/ModBus", issuesInterface));
    EXPECT_TRUE(tree.hasInterface("/com/kovanta/Hems1/ModBus", "com.kovanta.Config1"));
    EXPECT_FALSE(tree.hasInterface("/com/kovanta/Hems1", issuesInterface));
    EXPECT_THROW(tree.hasInterface("/com/kovanta/Other", issuesInterface), std::out_of_range);
}

TEST(RemoteObjectTree, EndsAtARootWithoutChildrenAsVigildAnswers)
{
    testtools::PrivateBus bus;
    for (bool listsChildren : {false, true}) {
        SCOPED_TRACE(listsChildren);
        FakeVigild vigild(bus.address(), listsChildren);
        vigild.ownName();
        morvend::dbus::Proxy proxy("com.kovanta.vigild");
        RemoteObjectTree tree(proxy);
        if (!listsChildren) {
            EXPECT_EQ(tree.getObjectPaths(), Paths{"/"});
            EXPECT_FALSE(tree.hasInterface("/", issuesInterface));
        } else {
            ASSERT_EQ(tree.getObjectPaths().back(), "/com/kovanta/Monitoring1");
            EXPECT_TRUE(tree.hasInterface("/com/kovanta/Monitoring1", issuesInterface));
        }
    }
}

TEST(RemoteObjectTree, StopsSixteenLevelsDeep)
{
    testtools::PrivateBus bus;
    testtools::FakeService deep(bus.address(), "com.kovanta.deep");
    std::string path;
    for (char level = 'a'; level <= 't'; ++level)
        path += std::string("/") + level;  // 20 levels
    deep.serve(path, std::string("<node>") + IssuesPublisher::interfaceXml() + "</node>");
    deep.ownName();
    LogRecorder log;
    morvend::dbus::Proxy proxy("com.kovanta.deep");
    RemoteObjectTree tree(proxy);
    ASSERT_EQ(tree.getObjectPaths().size(), 17u);
    EXPECT_EQ(tree.getObjectPaths().back(), "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p");
    EXPECT_EQ(log.count("Not walking below OBJ: /a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p of com.kovanta.deep: deeper than 16 "
                        "levels",
                        3),
              1u);
}

// A node whose introspection data cannot be parsed, or whose name makes no
// object path (the walk used to hang on those, and with it morvend's main
// loop), is skipped with its branch; its siblings are walked.
TEST(RemoteObjectTree, SkipsNodesItCannotFollow)
{
    struct Case {
        const char* name;
        const char* root;       // the children the root lists
        const char* skipped;    // the log of the skipped node
    } cases[] = {
        {"unparsable data", "<node><node name='bad'/><node name='good'/></node>",
         "Skipping OBJ: /bad of com.kovanta.odd: no introspection data"},
        {"names that make no object path",
         "<node><node name='a b'/><node name='/x'/><node name='c/'/><node name='good'/></node>",
         "Skipping OBJ: /a b of com.kovanta.odd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::PrivateBus bus;
        ScriptedIntrospection odd(bus.address(), "com.kovanta.odd");
        odd.answer("/", c.root);
        odd.answer("/bad", "<node><interface name='com.kovanta.State2.Issues'>");
        odd.answer("/good", std::string("<node>") + IssuesPublisher::interfaceXml() + "</node>");
        odd.service.ownName();
        LogRecorder log;
        morvend::dbus::Proxy proxy("com.kovanta.odd");
        RemoteObjectTree tree(proxy);
        EXPECT_EQ(tree.getObjectPaths(), (Paths{"/", "/good"}));
        EXPECT_TRUE(tree.hasInterface("/good", issuesInterface));
        EXPECT_EQ(log.countContaining(c.skipped), 1u);
    }

    // A service that is not there: the failed call gives no data either.
    testtools::PrivateBus bus;
    morvend::dbus::Proxy absent("com.kovanta.absent");
    EXPECT_TRUE(RemoteObjectTree(absent).getObjectPaths().empty());
}

TEST(IssuesClient, ReturnsTheListingInItsOrder)
{
    testtools::PrivateBus bus;
    FakeQuellan quellan(bus.address());
    quellan.issues().setListing(FakeQuellan::issuesPath, {{100, "PB02"}, {100, "PB07"}, {90, "CB26"}});
    quellan.ownName();
    morvend::dbus::Proxy proxy("com.kovanta.quellan");
    const auto listing = morvend::dbus::IssuesClient(&proxy).getListing(FakeQuellan::issuesPath, issuesInterface);
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0], std::make_tuple(100u, Glib::ustring("PB02")));
    EXPECT_EQ(listing[1], std::make_tuple(100u, Glib::ustring("PB07")));
    EXPECT_EQ(listing[2], std::make_tuple(90u, Glib::ustring("CB26")));
    EXPECT_TRUE(morvend::dbus::IssuesClient(&proxy).getListing("/com/kovanta/Nothing", issuesInterface).empty());
}

namespace {

// morvend with all watched units active and issue publishers around it.
struct TrackingTest : ::testing::Test {
    TrackingTest()
    {
        for (const auto& unit : FakeSystemd::watchedUnits())
            systemd.addUnit(unit, "active");
    }
    void start()
    {
        morvend.state.write("Error_Counter.json", "{\"ErrorsOverLifetime\": 12}");
        tessard.ownName();
        quellan.ownName();
        systemd.ownName();
        morvend.start();
    }
    std::uint32_t errors() { return morvend.getU(MorvendProcess::root, "com.kovanta.State2.Issues.Box", "ErrorsOverLifetimeCounter"); }
    std::uint32_t combinedCode()
    {
        return morvend.getU(MorvendProcess::root, "com.kovanta.State2.Issues.Box", "CombinedIssueCode");
    }
    // Waits until a signal round trip through morvend is done.
    void sync() { morvend.call(MorvendProcess::root, "org.freedesktop.DBus.Peer", "Ping"); }

    testtools::PrivateBus bus;
    FakeSystemd systemd{bus.address()};
    FakeTessard tessard{bus.address(), 1, 2};
    FakeQuellan quellan{bus.address()};
    MorvendProcess morvend{bus};
};

const std::string comBoard = "/com/kovanta/Morvend1/ComBoard";

}  // namespace

TEST_F(TrackingTest, DiscoversOnlyTheSystemsPublishersThatItsWalkReaches)
{
    quellan.issues().setListing(FakeQuellan::issuesPath, {{50, "CB26"}});
    tessard.issues().setListing(FakeTessard::connectorPath(1, 1), {{60, "PB02"}});
    FakeQuellan stranger(bus.address(), "org.example.issues");
    stranger.issues().setListing(FakeQuellan::issuesPath, {{70, "CB31"}});
    stranger.ownName();
    FakeVigild vigild(bus.address(), false);
    vigild.issues().setListing(FakeVigild::issuesPath, {{80, "CB00"}});
    vigild.ownName();
    start();

    EXPECT_EQ(morvend.issueIds(comBoard), Paths{"CB26"});
    EXPECT_EQ(morvend.issueIds(MorvendProcess::connectorPath(1, 1)), Paths{"PB02"});
    EXPECT_EQ(morvend.issueIds(MorvendProcess::root), (Paths{"CB26", "PB02"}));
    EXPECT_EQ(quellan.issues().listingCalls(FakeQuellan::issuesPath), 1u);
    EXPECT_EQ(stranger.issues().listingCalls(FakeQuellan::issuesPath), 0u);
    EXPECT_EQ(vigild.issues().listingCalls(FakeVigild::issuesPath), 0u);
    EXPECT_EQ(morvend.countInOutput("Service 'com.kovanta.quellan' reports issues @ OBJ: /com/kovanta/Hems1/ModBus"), 1u);
    EXPECT_EQ(errors(), 13u);  // PB02 is an Error

    // Discovery runs once: SystemReady going false and true again does not
    // repeat it.
    systemd.setActiveState("lumend.service", "reloading");
    systemd.setActiveState("lumend.service", "active");
    ASSERT_TRUE(morvend.waitForOutput("Service 'lumend.service' became Active"));
    EXPECT_EQ(quellan.issues().listingCalls(FakeQuellan::issuesPath), 1u);
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(TrackingTest, CollectsFromAVigildThatListsItsChildren)
{
    FakeVigild vigild(bus.address(), true);
    vigild.issues().setListing(FakeVigild::issuesPath, {{80, "CB31"}});
    vigild.ownName();
    start();
    EXPECT_EQ(morvend.issueIds(comBoard), Paths{"CB31"});
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(TrackingTest, RepublishesThePublishersSignalsWithCatalogueData)
{
    start();
    SignalRecorder newIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "NewIssues");
    SignalRecorder clearedIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "ClearedIssues");

    tessard.issues().emitNew(FakeTessard::connectorPath(1, 1), 100, {"PB02"});
    ASSERT_TRUE(newIssues.waitFor(1));
    EXPECT_EQ(newIssues.received()[0].path, MorvendProcess::connectorPath(1, 1));
    EXPECT_EQ(newIssues.received()[0].parameters.print(true),
              "(uint32 100, [(uint32 2, 'PB02', 'Residual current detected', {'detailedDescription': <'The residual "
              "current monitor has opened the contactor.'>, 'ocppErrorCode': <uint32 3>, 'vendorErrorCode': "
              "<'0x0002'>, 'vendorId': <'kovanta'>})])");
    EXPECT_EQ(combinedCode(), 1u);
    EXPECT_EQ(morvend.issueIds(MorvendProcess::root), Paths{"PB02"});

    // A Warning and an Error at once: one signal of two records, one error
    // more, State 2.
    tessard.issues().emitNew(FakeTessard::connectorPath(1, 2), 200, {"PB07", "PB62"});
    ASSERT_TRUE(newIssues.waitFor(2));
    EXPECT_EQ(newIssues.received()[1].path, MorvendProcess::connectorPath(1, 2));
    EXPECT_EQ(newIssues.received()[1].parameters.get_n_children(), 2u);
    EXPECT_EQ(morvend.getU(MorvendProcess::connectorPath(1, 2), "com.kovanta.State2.Issues.Extension", "State"), 2u);
    EXPECT_EQ(combinedCode(), 1u | 2u | 32768u);
    EXPECT_EQ(errors(), 14u);

    // quellan's issue lands on the ComBoard.
    quellan.issues().emitNew(FakeQuellan::issuesPath, 300, {"CB26"});
    ASSERT_TRUE(newIssues.waitFor(3));
    EXPECT_EQ(newIssues.received()[2].path, comBoard);

    // PB02 on both connectors, cleared on one: the root keeps it.
    tessard.issues().emitNew(FakeTessard::connectorPath(1, 2), 400, {"PB02"});
    tessard.issues().emitCleared(FakeTessard::connectorPath(1, 1), 500, {"PB02"});
    ASSERT_TRUE(clearedIssues.waitFor(1));
    EXPECT_EQ(morvend.issueIds(MorvendProcess::connectorPath(1, 1)), Paths{});
    EXPECT_EQ(morvend.issueIds(MorvendProcess::root), (Paths{"CB26", "PB02", "PB07", "PB62"}));

    // Cleared together, added at two times: two signals with the add stamps.
    tessard.issues().emitCleared(FakeTessard::connectorPath(1, 2), 600, {"PB62", "PB02"});
    ASSERT_TRUE(clearedIssues.waitFor(3));
    sync();
    const auto cleared = clearedIssues.received();
    ASSERT_EQ(cleared.size(), 3u);
    EXPECT_EQ(cleared[0].parameters.print(true).substr(0, 12), "(uint32 100,");
    EXPECT_EQ(cleared[1].parameters.print(true).substr(0, 12), "(uint32 200,");
    EXPECT_EQ(cleared[2].parameters.print(true).substr(0, 12), "(uint32 400,");
    EXPECT_EQ(combinedCode(), 2u);

    // The counter (12 at start, PB02 twice and PB62) is saved 30 s (scaled)
    // after the last error, as a string.
    EXPECT_EQ(errors(), 15u);
    EXPECT_TRUE(morvend.waitUntil(
        [&] { return morvend.state.read("Error_Counter.json") == "{\n    \"ErrorsOverLifetime\": \"15\"\n}\n"; }))
        << morvend.state.read("Error_Counter.json");
    EXPECT_EQ(morvend.stop(), 0);
}

// A restarted publisher starts with its own, new list: what went away while
// it was gone is cleared, what is new is raised; the others stay as they were.
TEST_F(TrackingTest, APublisherWithANewOwnerIsReadAgainAndReplacesItsIssues)
{
    tessard.issues().setListing(FakeTessard::connectorPath(1, 1), {{60, "PB02"}});
    quellan.issues().setListing(FakeQuellan::issuesPath, {{50, "CB26"}});
    start();
    ASSERT_EQ(morvend.issueIds(MorvendProcess::root), (Paths{"CB26", "PB02"}));
    const auto state = [&] {
        return morvend.getU(MorvendProcess::connectorPath(1, 1), "com.kovanta.State2.Issues.Extension", "State");
    };
    ASSERT_EQ(state(), 2u);  // PB02 is an Error
    SignalRecorder newIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "NewIssues");
    SignalRecorder clearedIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "ClearedIssues");
    ASSERT_TRUE(morvend.waitForOutput("Service 'com.kovanta.tessard' reports issues"));
    sync();

    tessard.service().releaseName();
    tessard.issues().setListing(FakeTessard::connectorPath(1, 1), {{70, "PB07"}});
    tessard.ownName();

    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(MorvendProcess::root) == Paths{"CB26", "PB07"}; }))
        << ::testing::PrintToString(morvend.issueIds(MorvendProcess::root));
    EXPECT_EQ(tessard.issues().listingCalls(FakeTessard::connectorPath(1, 1)), 2u);
    EXPECT_TRUE(morvend.waitForOutput("Service 'com.kovanta.tessard' has a new owner"));
    EXPECT_EQ(morvend.issueIds(MorvendProcess::connectorPath(1, 1)), Paths{"PB07"});
    EXPECT_EQ(morvend.issueIds(comBoard), Paths{"CB26"});
    EXPECT_EQ(state(), 1u);  // PB07 is a Warning: no Error any more
    ASSERT_TRUE(clearedIssues.waitFor(1));
    ASSERT_TRUE(newIssues.waitFor(1));
    EXPECT_EQ(clearedIssues.received()[0].path, MorvendProcess::connectorPath(1, 1));
    EXPECT_NE(clearedIssues.received()[0].parameters.print(true).find("'PB02'"), std::string::npos);
    EXPECT_NE(newIssues.received()[0].parameters.print(true).find("'PB07'"), std::string::npos);
    EXPECT_EQ(morvend.stop(), 0);
}
