// Finding the issue publishers on the bus (the object-tree walk, the
// listing) and tracking their issues through the morvend binary.
#include "Eventually.hpp"
#include "FakeSystemd.hpp"
#include "LogRecorder.hpp"
#include "MainLoopPump.hpp"
#include "MorvendProcess.hpp"
#include "dbus/RemoteObjectTree.hpp"
#include "framework/dbus/PeerLane.hpp"

#include <gtest/gtest.h>
#include <peers/FakeQuellan.hpp>
#include <peers/FakeTessard.hpp>
#include <peers/FakeVigild.hpp>

#include <mutex>

using testtools::FakeQuellan;
using testtools::FakeSystemd;
using testtools::FakeTessard;
using testtools::FakeVigild;

using morvend::dbus::RemoteObjectTree;
using Paths = std::vector<std::string>;

namespace {

const char* const issuesInterface = "com.kovanta.State2.Issues";

// State2.Issues as the publishers declare it, for the services below.
const char* const issuesXml = R"(<node><interface name='com.kovanta.State2.Issues'>
    <method name='GetListing'><arg type='a(us)' name='activeIssues' direction='out'/></method>
    <signal name='ClearedIssues'><arg type='u' name='timestamp'/><arg type='as' name='issues'/></signal>
    <signal name='NewIssues'><arg type='u' name='timestamp'/><arg type='as' name='issues'/></signal>
</interface></node>)";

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

// A service that is none of the system's issue publishers, with one on
// `path`: under a name outside com.kovanta, or, with `listed` false, on an
// object that no path above it lists as a child (its answers of Introspect
// are its own), so that a walk from "/" ends at the root.
struct StrangePublisher : ScriptedIntrospection {
    StrangePublisher(const std::string& address, const std::string& name, const std::string& path, bool listed,
                     const std::vector<std::tuple<guint32, Glib::ustring>>& listing)
        : ScriptedIntrospection(address, name)
    {
        service.serve(path, issuesXml);
        service.onMethod(path, issuesInterface, "GetListing", [listing](const testtools::FakeService::Call&) {
            return Glib::VariantContainerBase::create_tuple(
                Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring>>>::create(listing));
        });
        if (!listed) {
            for (const char* parent : {"/", "/com", "/com/kovanta"})
                answer(parent, "<node>\n</node>\n");
        }
        service.ownName();
    }
    std::size_t listingCalls() const
    {
        std::size_t count = 0;
        for (const auto& call : service.calls())
            count += call.method == "GetListing" ? 1 : 0;
        return count;
    }
};

struct RemoteObjectTreeTest : ::testing::Test {
    // The tree of `service`, walked without waiting on the main loop.
    static RemoteObjectTree walk(const std::string& service)
    {
        auto result = std::make_shared<std::vector<RemoteObjectTree>>();
        RemoteObjectTree::walkAsync(framework::dbus::PeerLane::of(service), std::chrono::seconds(5),
                                    [result](const RemoteObjectTree& tree) { result->push_back(tree); });
        if (!testtools::pumpUntil([&] { return !result->empty(); }))
            throw std::runtime_error("the walk of " + service + " did not end");
        testtools::pumpPending();
        EXPECT_EQ(result->size(), 1u) << "told more than once";
        return result->front();
    }
};

}  // namespace

TEST_F(RemoteObjectTreeTest, WalksQuellanDepthFirstToItsIssueObject)
{
    testtools::PrivateBus bus;
    FakeQuellan quellan(bus.address());
    const RemoteObjectTree tree = walk("com.kovanta.quellan");
    EXPECT_EQ(tree.getObjectPaths(),
              (Paths{"/", "/com", "/com/kovanta", "/com/kovanta/Hems1", "/com/kovanta/Hems1/ModBus"}));
    EXPECT_TRUE(tree.hasInterface("/com/kovanta/Hems1/ModBus", issuesInterface));
    EXPECT_TRUE(tree.hasInterface("/com/kovanta/Hems1/ModBus", "com.kovanta.Config1"));
    EXPECT_FALSE(tree.hasInterface("/com/kovanta/Hems1", issuesInterface));
    EXPECT_THROW(tree.hasInterface("/com/kovanta/Other", issuesInterface), std::out_of_range);
}

TEST_F(RemoteObjectTreeTest, WalksVigildToItsIssueObject)
{
    testtools::PrivateBus bus;
    FakeVigild vigild(bus.address());
    const RemoteObjectTree tree = walk("com.kovanta.vigild");
    EXPECT_EQ(tree.getObjectPaths(), (Paths{"/", "/com", "/com/kovanta", "/com/kovanta/Monitoring1"}));
    EXPECT_TRUE(tree.hasInterface("/com/kovanta/Monitoring1", issuesInterface));
    EXPECT_FALSE(tree.hasInterface("/", issuesInterface));
}

TEST_F(RemoteObjectTreeTest, EndsAtARootWithoutChildren)
{
    testtools::PrivateBus bus;
    StrangePublisher hidden(bus.address(), "com.kovanta.hidden", "/com/kovanta/Hidden1", false, {});
    const RemoteObjectTree tree = walk("com.kovanta.hidden");
    EXPECT_EQ(tree.getObjectPaths(), Paths{"/"});
    EXPECT_FALSE(tree.hasInterface("/", issuesInterface));
}

TEST_F(RemoteObjectTreeTest, StopsSixteenLevelsDeep)
{
    testtools::PrivateBus bus;
    testtools::FakeService deep(bus.address(), "com.kovanta.deep");
    std::string path;
    for (char level = 'a'; level <= 't'; ++level)
        path += std::string("/") + level;  // 20 levels
    deep.serve(path, issuesXml);
    deep.ownName();
    LogRecorder log;
    const RemoteObjectTree tree = walk("com.kovanta.deep");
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
TEST_F(RemoteObjectTreeTest, SkipsNodesItCannotFollow)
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
        odd.answer("/good", issuesXml);
        odd.service.ownName();
        LogRecorder log;
        const RemoteObjectTree tree = walk("com.kovanta.odd");
        EXPECT_EQ(tree.getObjectPaths(), (Paths{"/", "/good"}));
        EXPECT_TRUE(tree.hasInterface("/good", issuesInterface));
        EXPECT_EQ(log.countContaining(c.skipped), 1u);
        EXPECT_TRUE(tree.complete()) << "data that cannot be followed is an answer";
    }

    // A service that is not there: the failed call gives no data either,
    // and the walk is not complete (a later one may find more).
    testtools::PrivateBus bus;
    const RemoteObjectTree absent = walk("com.kovanta.absent");
    EXPECT_TRUE(absent.getObjectPaths().empty());
    EXPECT_FALSE(absent.complete());
    EXPECT_EQ(absent.firstUnanswered().rfind("OBJ: /: ", 0), 0u) << absent.firstUnanswered();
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
        tessard.join();
        quellan.join();
        systemd.ownName();
        morvend.start();
        // The discovery waits for no service: tessard's and quellan's
        // objects come as they answer, then their listings.
        ASSERT_TRUE(morvend.waitUntil([&] {
            const auto found = [&](const char* service) {
                return morvend.countInOutput("Service '" + std::string(service) + "' reports issues");
            };
            const auto read = [&](const char* service) {
                return morvend.countInOutput("Issues of " + std::string(service) + " @ OBJ:");
            };
            return found("com.kovanta.tessard") > 0 && found("com.kovanta.quellan") > 0 &&
                   read("com.kovanta.tessard") == found("com.kovanta.tessard") &&
                   read("com.kovanta.quellan") == found("com.kovanta.quellan");
        })) << morvend.output();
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
    FakeTessard tessard{bus.address(), {{2}, false}};
    FakeQuellan quellan{bus.address(), {false}};
    MorvendProcess morvend{bus};
};

const std::string comBoard = "/com/kovanta/Morvend1/ComBoard";

}  // namespace

TEST_F(TrackingTest, DiscoversOnlyTheSystemsPublishersThatItsWalkReaches)
{
    quellan.setIssues(FakeQuellan::issuesPath, {{50, "CB26"}});
    tessard.setIssues(FakeTessard::connectorPath(1, 1), {{60, "PB02"}});
    StrangePublisher stranger(bus.address(), "org.example.issues", FakeQuellan::issuesPath, true, {{70, "CB31"}});
    StrangePublisher hidden(bus.address(), "com.kovanta.hidden", "/com/kovanta/Hidden1", false, {{80, "CB00"}});
    start();

    EXPECT_EQ(morvend.issueIds(MorvendProcess::root), (Paths{"CB26", "PB02"}));
    EXPECT_EQ(morvend.issueIds(comBoard), Paths{"CB26"});
    EXPECT_EQ(morvend.issueIds(MorvendProcess::connectorPath(1, 1)), Paths{"PB02"});
    EXPECT_EQ(quellan.listingCalls(FakeQuellan::issuesPath), 1u);
    EXPECT_EQ(stranger.listingCalls(), 0u);
    EXPECT_EQ(hidden.listingCalls(), 0u);
    EXPECT_EQ(morvend.countInOutput("Service 'com.kovanta.quellan' reports issues @ OBJ: /com/kovanta/Hems1/ModBus"), 1u);
    EXPECT_EQ(errors(), 13u);  // PB02 is an Error

    // Discovery runs once: SystemReady going false and true again does not
    // repeat it.
    systemd.setActiveState("lumend.service", "reloading");
    systemd.setActiveState("lumend.service", "active");
    ASSERT_TRUE(morvend.waitForOutput("Service 'lumend.service' became Active"));
    EXPECT_EQ(quellan.listingCalls(FakeQuellan::issuesPath), 1u);
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(TrackingTest, CollectsVigildsIssuesOnTheComBoard)
{
    FakeVigild vigild(bus.address(), {false});
    vigild.setIssues(FakeVigild::issuesPath, {{80, "CB31"}});
    vigild.join();
    start();
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == Paths{"CB31"}; })) << morvend.output();
    EXPECT_EQ(vigild.listingCalls(FakeVigild::issuesPath), 1u);
    EXPECT_EQ(morvend.stop(), 0);
}

TEST_F(TrackingTest, RepublishesThePublishersSignalsWithCatalogueData)
{
    start();
    SignalRecorder newIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "NewIssues");
    SignalRecorder clearedIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "ClearedIssues");

    tessard.raiseIssues(FakeTessard::connectorPath(1, 1), 100, {"PB02"});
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
    tessard.raiseIssues(FakeTessard::connectorPath(1, 2), 200, {"PB07", "PB62"});
    ASSERT_TRUE(newIssues.waitFor(2));
    EXPECT_EQ(newIssues.received()[1].path, MorvendProcess::connectorPath(1, 2));
    EXPECT_EQ(newIssues.received()[1].parameters.get_n_children(), 2u);
    EXPECT_EQ(morvend.getU(MorvendProcess::connectorPath(1, 2), "com.kovanta.State2.Issues.Extension", "State"), 2u);
    EXPECT_EQ(combinedCode(), 1u | 2u | 32768u);
    EXPECT_EQ(errors(), 14u);

    // quellan's issue lands on the ComBoard.
    quellan.raiseIssues(FakeQuellan::issuesPath, 300, {"CB26"});
    ASSERT_TRUE(newIssues.waitFor(3));
    EXPECT_EQ(newIssues.received()[2].path, comBoard);

    // PB02 on both connectors, cleared on one: the root keeps it.
    tessard.raiseIssues(FakeTessard::connectorPath(1, 2), 400, {"PB02"});
    tessard.clearIssues(FakeTessard::connectorPath(1, 1), 500, {"PB02"});
    ASSERT_TRUE(clearedIssues.waitFor(1));
    EXPECT_EQ(morvend.issueIds(MorvendProcess::connectorPath(1, 1)), Paths{});
    EXPECT_EQ(morvend.issueIds(MorvendProcess::root), (Paths{"CB26", "PB02", "PB07", "PB62"}));

    // Cleared together, added at two times: two signals with the add stamps.
    tessard.clearIssues(FakeTessard::connectorPath(1, 2), 600, {"PB62", "PB02"});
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
    tessard.setIssues(FakeTessard::connectorPath(1, 1), {{60, "PB02"}});
    quellan.setIssues(FakeQuellan::issuesPath, {{50, "CB26"}});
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

    tessard.leave();
    tessard.setIssues(FakeTessard::connectorPath(1, 1), {{70, "PB07"}});
    tessard.join();

    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(MorvendProcess::root) == Paths{"CB26", "PB07"}; }))
        << ::testing::PrintToString(morvend.issueIds(MorvendProcess::root));
    EXPECT_EQ(tessard.listingCalls(FakeTessard::connectorPath(1, 1)), 2u);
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

namespace {

// morvend started before its publishers, as the units of a device start in
// parallel: every watched unit active, so that the discovery has run (and
// found nothing) when start() returns. It uses the catalogue that ships with
// the system.
struct LatePublisherTest : ::testing::Test {
    LatePublisherTest()
    {
        for (const auto& unit : FakeSystemd::watchedUnits())
            systemd.addUnit(unit, "active");
        systemd.ownName();
        morvend.start({{"MORVEND_ISSUE_CATALOG", MORVEND_SHIPPED_CATALOG}});
        // The discovery starts once systemd has answered for the units, a
        // little after the name is taken: a publisher that joins before that
        // is one found at the start, not a late one.
        EXPECT_TRUE(morvend.waitUntil([this] { return morvend.countInOutput("initializing issue tracking") == 1; }))
            << morvend.output();
    }
    void sync() { morvend.call(MorvendProcess::root, "org.freedesktop.DBus.Peer", "Ping"); }
    // The ids in the issue signals among `signals` that morvend emitted on
    // `path`.
    static std::vector<std::string> idsOn(const std::vector<SignalRecorder::Received>& signals,
                                          const std::string& path)
    {
        std::vector<std::string> ids;
        for (const auto& signal : signals) {
            if (signal.path != path)
                continue;
            Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring, Glib::ustring,
                                                 std::map<Glib::ustring, Glib::VariantBase>>>>
                records;
            signal.parameters.get_child(records, 1);
            for (const auto& record : records.get())
                ids.push_back(std::get<1>(record));
        }
        return ids;
    }

    testtools::PrivateBus bus;
    FakeSystemd systemd{bus.address()};
    MorvendProcess morvend{bus};
};

}  // namespace

// A publisher whose name appears after the discovery is walked then and
// followed as one found at the start: its listing, its later signals (each
// once), the combined code.
TEST_F(LatePublisherTest, FollowsAPublisherThatAppearsAfterTheDiscovery)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<testtools::IssuePublisher>(const std::string&)> make;
        std::string publisherPath;
        std::string morvendPath;
        const char* listed;  // active when the publisher appears
        const char* kind;    // its record in GetListing: "uint32 <kind>, '<id>', '<short text>'"
        const char* later;   // signalled by the publisher afterwards
        std::uint32_t combinedCode;  // of all active issues
    } cases[] = {
        {"tessard",
         [](const std::string& address) {
             return std::make_unique<FakeTessard>(address, testtools::FakeTessardOptions{{1}, false});
         },
         FakeTessard::connectorPath(1, 1), MorvendProcess::connectorPath(1, 1), "PB02",
         "uint32 2, 'PB02', 'Power board fault 2'", "PB07", 1u | 2u},
        {"quellan",
         [](const std::string& address) {
             return std::make_unique<FakeQuellan>(address, testtools::FakeQuellanOptions{false});
         },
         FakeQuellan::issuesPath, comBoard, "CB26",
         "uint32 1, 'CB26', 'No connection to the energy manager or the external meter'", "CB28",
         1u | 2u},  // tessard's issues stay
    };
    std::vector<std::unique_ptr<testtools::IssuePublisher>> publishers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignalRecorder newIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "NewIssues");
        auto& publisher = *publishers.emplace_back(c.make(bus.address()));
        publisher.setIssues(c.publisherPath, {{70, c.listed}});
        publisher.join();

        ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(c.morvendPath) == Paths{c.listed}; }))
            << morvend.output();
        const auto listing = morvend.call(MorvendProcess::root, "com.kovanta.State2.Issues.Extension", "GetListing");
        ASSERT_TRUE(listing.ok) << listing.errorMessage;
        EXPECT_NE(listing.reply.print(true).find("(uint32 70, " + std::string(c.kind)), std::string::npos)
            << listing.reply.print(true);
        ASSERT_TRUE(
            newIssues.waitUntil([&](const auto& signals) { return idsOn(signals, c.morvendPath).size() == 1; }));

        // Its signals reach morvend once: subscribed once.
        publisher.raiseIssues(c.publisherPath, 80, {c.later});
        ASSERT_TRUE(morvend.waitUntil(
            [&] { return morvend.issueIds(c.morvendPath) == (Paths{c.listed, c.later}); }));
        sync();
        EXPECT_EQ(idsOn(newIssues.received(), c.morvendPath), (std::vector<std::string>{c.listed, c.later}));
        EXPECT_EQ(morvend.getU(MorvendProcess::root, "com.kovanta.State2.Issues.Box", "CombinedIssueCode"),
                  c.combinedCode);
        EXPECT_EQ(publisher.listingCalls(c.publisherPath), 1u);
    }
    EXPECT_EQ(morvend.countInOutput("Service 'com.kovanta.tessard' appeared"), 1u);
    EXPECT_EQ(morvend.stop(), 0);
}

// One that comes, goes and comes back: the new owner's listing replaces what
// the first one reported, and its signals are followed (once).
TEST_F(LatePublisherTest, TakesTheListingOfAPublisherThatComesBack)
{
    auto quellan = std::make_unique<FakeQuellan>(bus.address(), testtools::FakeQuellanOptions{false});
    quellan->setIssues(FakeQuellan::issuesPath, {{50, "CB26"}, {50, "CB27"}});
    quellan->join();
    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == Paths{"CB26", "CB27"}; }));

    quellan.reset();  // its name goes with its connection
    quellan = std::make_unique<FakeQuellan>(bus.address(), testtools::FakeQuellanOptions{false});
    quellan->setIssues(FakeQuellan::issuesPath, {{60, "CB27"}, {60, "CB28"}});
    SignalRecorder newIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "NewIssues");
    SignalRecorder clearedIssues(bus.connect(), "com.kovanta.State2.Issues.Extension", "ClearedIssues");
    quellan->join();

    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == Paths{"CB27", "CB28"}; }))
        << ::testing::PrintToString(morvend.issueIds(comBoard));
    ASSERT_TRUE(clearedIssues.waitFor(1));
    EXPECT_NE(clearedIssues.received()[0].parameters.print(true).find("'CB26'"), std::string::npos);
    quellan->clearIssues(FakeQuellan::issuesPath, 70, {"CB28"});
    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == Paths{"CB27"}; }));
    sync();
    EXPECT_EQ(idsOn(newIssues.received(), comBoard), std::vector<std::string>{"CB28"});
    EXPECT_EQ(clearedIssues.received().size(), 2u);
    EXPECT_EQ(quellan->listingCalls(FakeQuellan::issuesPath), 1u);
    EXPECT_EQ(morvend.countInOutput("Service 'com.kovanta.quellan' has a new owner"), 1u);
    EXPECT_EQ(morvend.stop(), 0);
}

namespace {

// morvend with every watched unit active (so that the discovery runs at its
// start), after `publishers` have joined the bus.
struct DiscoveryAtStart {
    explicit DiscoveryAtStart(const std::function<void(testtools::PrivateBus&)>& publishers)
    {
        for (const auto& unit : FakeSystemd::watchedUnits())
            systemd.addUnit(unit, "active");
        publishers(bus);
        systemd.ownName();
        morvend.start();
    }

    testtools::PrivateBus bus;
    FakeSystemd systemd{bus.address()};
    MorvendProcess morvend{bus};
};

}  // namespace

// A publisher whose listing is not read at morvend's start is asked again,
// with the peers' back-off, until it answers: one that a busy publisher
// refused; or one that it answers only long after the call's time-out (a
// stopped process), which is reported failed but not asked again beside the
// call in flight (the bus keeps a slot of morvend's connection for every
// call until it is answered) and taken the moment it comes. Its issues reach
// morvend, and so do those it raises later.
TEST(DiscoveryRetry, ReadsAListingThatWasNotAnsweredAtTheStartOnceItIs)
{
    const struct {
        const char* name;
        std::function<void(FakeQuellan&)> unanswered;
        bool held;  // answered by the test, long after the time-out
    } cases[] = {
        {"refused twice",
         [](FakeQuellan& q) { q.refuse("GetListing", "org.freedesktop.DBus.Error.Failed", "busy", 2); }, false},
        {"answered long after the time-out", [](FakeQuellan& q) { q.neverAnswer("GetListing", 1); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeQuellan> quellan;
        DiscoveryAtStart stack([&](testtools::PrivateBus& bus) {
            quellan = std::make_unique<FakeQuellan>(bus.address(), testtools::FakeQuellanOptions{false});
            quellan->setIssues(FakeQuellan::issuesPath, {{50, "CB26"}});
            quellan->join();
            c.unanswered(*quellan);
        });
        MorvendProcess& morvend = stack.morvend;
        const std::string failed = "Failed to read the issues of com.kovanta.quellan @ OBJ: /com/kovanta/Hems1/ModBus";
        if (c.held) {
            ASSERT_TRUE(morvend.waitForOutput(failed + ": Timeout was reached", std::chrono::seconds(20)))
                << morvend.output();
            // Many of the back-off's waits (10 ms up to 600 ms, scaled).
            testtools::eventually([] { return false; }, std::chrono::seconds(2));
            EXPECT_EQ(quellan->listingCalls(FakeQuellan::issuesPath), 1u) << "asked again beside the read in flight";
            quellan->answerHeldCalls();
        }
        ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == Paths{"CB26"}; },
                                      std::chrono::seconds(20)))
            << morvend.output();
        EXPECT_EQ(morvend.countInOutput(failed), c.held ? 1u : quellan->listingCalls(FakeQuellan::issuesPath) - 1)
            << morvend.output();
        EXPECT_EQ(morvend.countInOutput("Read the issues of com.kovanta.quellan"), c.held ? 0u : 1u)
            << morvend.output();
        quellan->raiseIssues(FakeQuellan::issuesPath, 80, {"CB27"});
        EXPECT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == (Paths{"CB26", "CB27"}); }))
            << ::testing::PrintToString(morvend.issueIds(comBoard));
        EXPECT_EQ(morvend.stop(), 0);
    }
}

// A publisher whose root did not answer Introspect in time at morvend's
// start (a daemon that was stopped or busy) is reported, and its walk waits
// for that answer instead of asking again beside it; once the answer comes
// the walk goes on: its publisher object is found and subscribed, its
// listing read, and what it raises later reaches morvend.
TEST(DiscoveryRetry, WalksAPublisherOnWhoseObjectsAnswerOnlyAfterTheTimeOut)
{
    const std::string path = "/com/kovanta/Slow1";
    // Outlive the service, whose thread records into them.
    std::mutex heldMutex;  // guards held and introspections
    std::vector<std::shared_ptr<testtools::FakeService::PendingReply>> held;
    unsigned introspections = 0;
    std::unique_ptr<ScriptedIntrospection> slow;
    DiscoveryAtStart stack([&](testtools::PrivateBus& bus) {
        slow = std::make_unique<ScriptedIntrospection>(bus.address(), "com.kovanta.slow");
        slow->answer("/", "<node><node name='com'/></node>");
        // Its root answers only when the test lets it.
        slow->service.onMethodDeferred(
            "/", "org.freedesktop.DBus.Introspectable", "Introspect",
            [&](const testtools::FakeService::Call&, std::shared_ptr<testtools::FakeService::PendingReply> reply) {
                std::lock_guard<std::mutex> lock(heldMutex);
                ++introspections;
                held.push_back(reply);
            });
        slow->answer("/com", "<node><node name='kovanta'/></node>");
        slow->answer("/com/kovanta", "<node><node name='Slow1'/></node>");
        slow->answer(path, issuesXml);
        slow->service.serve(path, issuesXml);
        slow->service.onMethod(path, issuesInterface, "GetListing", [](const testtools::FakeService::Call&) {
            return Glib::VariantContainerBase::create_tuple(
                Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring>>>::create({{50, "CB31"}}));
        });
        slow->service.ownName();
    });
    MorvendProcess& morvend = stack.morvend;
    ASSERT_TRUE(morvend.waitForOutput("Looking for the issues of com.kovanta.slow", std::chrono::seconds(20)))
        << morvend.output();
    EXPECT_TRUE(morvend.waitForOutput("failed at OBJ: /: Timeout was reached", std::chrono::seconds(0)));
    // Many of the back-off's waits (10 ms up to 600 ms, scaled).
    testtools::eventually([] { return false; }, std::chrono::seconds(2));
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        EXPECT_EQ(introspections, 1u) << "walked again beside the walk in flight";
        for (const auto& reply : held)
            reply->returnValue(Glib::VariantContainerBase::create_tuple(
                Glib::Variant<Glib::ustring>::create("<node><node name='com'/></node>")));
        held.clear();
    }
    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == Paths{"CB31"}; },
                                  std::chrono::seconds(20)))
        << morvend.output();
    EXPECT_EQ(morvend.countInOutput("Looking for the issues of com.kovanta.slow"), 1u) << morvend.output();
    EXPECT_EQ(morvend.countInOutput("Service 'com.kovanta.slow' reports issues @ OBJ: " + path), 1u);
    slow->service.emitSignal(path, issuesInterface, "NewIssues",
                             Glib::VariantContainerBase::create_tuple(
                                 {Glib::Variant<guint32>::create(80),
                                  Glib::Variant<std::vector<Glib::ustring>>::create({"CB32"})}));
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == (Paths{"CB31", "CB32"}); }))
        << ::testing::PrintToString(morvend.issueIds(comBoard));
    EXPECT_EQ(morvend.stop(), 0);
}

// A listing asked before a NewIssues that morvend has handled since may be
// older than it (the answer reaches morvend's main loop through the lane's
// thread, the signal does not): it is not taken, and the publisher's issues
// are read again. The test holds the first answer to make that order happen.
TEST(DiscoveryRetry, AListingOlderThanANewIssueAlreadyTakenDoesNotDropIt)
{
    const std::string path = "/com/kovanta/Slow1";
    using Listing = std::vector<std::tuple<guint32, Glib::ustring>>;
    // Outlive the service, whose thread records into them.
    std::mutex mutex;  // guards the three below
    Listing issues{{50, "CB31"}};
    std::vector<std::pair<std::shared_ptr<testtools::FakeService::PendingReply>, Listing>> held;
    bool holding = true;
    std::unique_ptr<ScriptedIntrospection> publisher;
    DiscoveryAtStart stack([&](testtools::PrivateBus& bus) {
        publisher = std::make_unique<ScriptedIntrospection>(bus.address(), "com.kovanta.slow");
        publisher->answer("/", "<node><node name='com'/></node>");
        publisher->answer("/com", "<node><node name='kovanta'/></node>");
        publisher->answer("/com/kovanta", "<node><node name='Slow1'/></node>");
        publisher->answer(path, issuesXml);
        publisher->service.serve(path, issuesXml);
        // The listing as it is when the call comes, answered at once or, while
        // held, when the test lets it.
        publisher->service.onMethodDeferred(
            path, issuesInterface, "GetListing",
            [&](const testtools::FakeService::Call&, std::shared_ptr<testtools::FakeService::PendingReply> reply) {
                std::lock_guard<std::mutex> lock(mutex);
                if (holding)
                    held.emplace_back(reply, issues);
                else
                    reply->returnValue(Glib::VariantContainerBase::create_tuple(Glib::Variant<Listing>::create(issues)));
            });
        publisher->service.ownName();
    });
    MorvendProcess& morvend = stack.morvend;
    ASSERT_TRUE(morvend.waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !held.empty();
        },
        std::chrono::seconds(20)))
        << morvend.output();
    {
        std::lock_guard<std::mutex> lock(mutex);
        issues.emplace_back(80, "CB32");
    }
    publisher->service.emitSignal(path, issuesInterface, "NewIssues",
                                  Glib::VariantContainerBase::create_tuple(
                                      {Glib::Variant<guint32>::create(80),
                                       Glib::Variant<std::vector<Glib::ustring>>::create({"CB32"})}));
    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == Paths{"CB32"}; })) << morvend.output();
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = false;
        for (const auto& [reply, listing] : held)  // without CB32
            reply->returnValue(Glib::VariantContainerBase::create_tuple(Glib::Variant<Listing>::create(listing)));
        held.clear();
    }
    EXPECT_TRUE(morvend.waitForOutput("changed while they were read: reading them again")) << morvend.output();
    EXPECT_TRUE(morvend.waitUntil([&] { return morvend.issueIds(comBoard) == (Paths{"CB31", "CB32"}); },
                                  std::chrono::seconds(20)))
        << ::testing::PrintToString(morvend.issueIds(comBoard)) << "\n" << morvend.output();
    EXPECT_EQ(morvend.stop(), 0);
}
