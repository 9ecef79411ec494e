/*
 * Checks two things: how board and connector numbers are read from and written to object paths,
 * and how the topology is built from the counts that tessard reports over D-Bus. The topology
 * tests set up a private bus, put a fake tessard on it where one is needed, and read through both
 * create and createWithin. The log is checked along with the result, because it tells a default or
 * a capped count from a reported one. The bus has to exist first, since the fake connects to its
 * address.
 */
#include "FakeService.hpp"
#include "LogRecorder.hpp"
#include "PrivateBus.hpp"
#include "framework/ConnectorId.hpp"
#include "framework/ConnectorTopology.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

using framework::ConnectorId;
using framework::ConnectorTopology;

TEST(ConnectorId, ParsesTheLastBoardOrConnectorOfAPath)
{
    // A board followed by its connector wins over a board that stands alone, even a later one: 1/2
    // followed by PowerBoards/3 stays 1/2. Among several such pairs the last wins, and so does the
    // last lone board if there is no pair. Digits may be followed by other text (5x gives 5),
    // leading zeros do not count, and a missing connector is 0.
    struct Case {
        const char* path;
        std::uint32_t board, connector;
    } cases[] = {
        {"/com/kovanta/Morvend1/PowerBoards/1/Connectors/2", 1, 2},
        {"/com/kovanta/Gatewarden1/PowerBoards/3", 3, 0},
        {"/a/PowerBoards/2/Connectors/3/b", 2, 3},
        {"/a/PowerBoards/5x", 5, 0},
        {"/PowerBoards/1/PowerBoards/2", 2, 0},
        {"/PowerBoards/1/Connectors/2/PowerBoards/3", 1, 2},
        {"/PowerBoards/1/Connectors/2/PowerBoards/99999999999", 1, 2},
        {"/PowerBoards/007/Connectors/01", 7, 1},
        {"/PowerBoards/4294967295/Connectors/4294967295", 4294967295u, 4294967295u},
        {"/PowerBoards/2/Connectors/x/PowerBoards/4", 4, 0},
        {"/PowerBoards/1/Connectors/3/PowerBoards/2/Connectors/9", 2, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ConnectorId::fromObjectPath(c.path), ConnectorId(c.board, c.connector));
    }
}

TEST(ConnectorId, RejectsPathsOfNeitherFormAndHugeNumbers)
{
    // 4294967296 is one more than a 32-bit number holds. The loop variable is a std::string so
    // that it can be appended to the literal in the expected message.
    for (const std::string path : {"/com/kovanta/Morvend1/ComBoard", "/PowerBoards/4294967296",
                                   "/PowerBoards/1/Connectors/99999999999", "/PowerBoards/", "/PowerBoards/x/1", ""}) {
        SCOPED_TRACE(path);
        try {
            ConnectorId::fromObjectPath(path);
            // Records the failure without leaving the loop, so the remaining paths are still
            // tried.
            ADD_FAILURE() << "accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid input: " + path);
        }
    }
    // A long peer-supplied path costs no recursion.
    std::string longPath;
    // Makes 280000 characters in which every piece starts like a board and then fails at the x, so
    // a match has to get past 20000 false starts.
    for (int i = 0; i < 20000; ++i)
        longPath += "/PowerBoards/x";
    EXPECT_THROW(ConnectorId::fromObjectPath(longPath), std::out_of_range);
    EXPECT_EQ(ConnectorId::fromObjectPath(longPath + "/PowerBoards/6"), ConnectorId(6));
}

TEST(ConnectorId, BuildsPathsAndOrdersByBoardThenConnector)
{
    // A number that is 0 counts as absent and its part is left out of the path, so (0, 0) gives
    // the bare prefix.
    EXPECT_EQ(ConnectorId(7, 1).toObjectPath("/x"), "/x/PowerBoards/7/Connectors/1");
    EXPECT_EQ(ConnectorId(0, 0).toObjectPath("/x"), "/x");
    EXPECT_EQ(ConnectorId(0, 5).toObjectPath("/x"), "/x/Connectors/5");
    EXPECT_EQ(ConnectorId(3).toObjectPath("/x"), "/x/PowerBoards/3");
    // The board decides first: (1, 2) comes before (2, 1) although its connector is the higher
    // one.
    EXPECT_LT(ConnectorId(1, 2), ConnectorId(2, 1));
    EXPECT_LT(ConnectorId(1, 1), ConnectorId(1, 2));
    // Equal ids must not be less than one another, or sorted containers would break.
    EXPECT_FALSE(ConnectorId(1, 2) < ConnectorId(1, 2));
}

namespace {

// The type 'u' here and in boardXml must agree with the guint32 variants that fakeTessard sets.
const char* const managerXml = R"(<node><interface name='com.kovanta.Info1.Manager.PowerBoard'>
  <property name='NumberOfPowerBoards' type='u' access='read'/>
</interface></node>)";
const char* const boardXml = R"(<node><interface name='com.kovanta.Info1.Board.PowerBoard'>
  <property name='NumberOfConnectors' type='u' access='read'/>
</interface></node>)";

// A fake tessard reporting `connectors.size()` boards with these counts.
std::unique_ptr<testtools::FakeService> fakeTessard(const testtools::PrivateBus& bus, std::uint32_t boards,
                                                    const std::vector<std::uint32_t>& connectors)
{
    auto tessard = std::make_unique<testtools::FakeService>(bus.address(), "com.kovanta.tessard");
    tessard->serve("/com/kovanta/PowerBoardManager2", managerXml);
    tessard->setProperty("/com/kovanta/PowerBoardManager2", "com.kovanta.Info1.Manager.PowerBoard",
                         "NumberOfPowerBoards", Glib::Variant<guint32>::create(boards));
    // The reported number of boards and the served board objects are independent: with boards 2
    // and connectors {3}, two boards are reported but only board 1 has an object to ask.
    for (size_t n = 0; n < connectors.size(); ++n) {
        // Boards count from 1. With 0 the board part would drop out of the path and the object
        // would land on the manager's own path.
        std::string path = ConnectorId(static_cast<std::uint32_t>(n + 1)).toObjectPath("/com/kovanta/PowerBoardManager2");
        tessard->serve(path, boardXml);
        tessard->setProperty(path, "com.kovanta.Info1.Board.PowerBoard", "NumberOfConnectors",
                             Glib::Variant<guint32>::create(connectors[n]));
    }
    // The name is taken last, so that whoever sees it on the bus finds the objects and their
    // counts in place.
    tessard->ownName();
    return tessard;
}

// The two reads of the topology: without and with a bound.
const struct Read {
    const char* name;
    std::function<std::unique_ptr<ConnectorTopology>()> read;
} reads[] = {
    {"create", [] { return ConnectorTopology::create(); }},
    {"createWithin", [] { return ConnectorTopology::createWithin(std::chrono::seconds(10)); }},
};

}  // namespace

TEST(ConnectorTopology, IsOneBoardWithOneConnectorWithoutTessard)
{
    testtools::PrivateBus bus;
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        // A new recorder for each read keeps the expected counts at 1.
        LogRecorder log;
        auto topology = r.read();
        EXPECT_EQ(topology->getPowerBoards(), (ConnectorTopology::PowerBoards{{1, {1}}}));
        EXPECT_EQ(log.countContaining("(Using default for property `NumberOfPowerBoards`)"), 1u);
        EXPECT_EQ(log.countContaining("(Using default for property `NumberOfConnectors`)"), 1u);
    }
}

// A tessard that owns its name and answers nothing (a hung main loop): the
// bounded read ends within its bound with the defaults, and asks nothing
// more once a count has not been answered in time.
TEST(ConnectorTopology, TakesTheDefaultsWithinItsBoundFromATessardThatHangs)
{
    LogRecorder log;
    testtools::PrivateBus bus;
    auto tessard = fakeTessard(bus, 2, {2, 2});
    std::promise<void> release;
    // Blocks the service's loop until the promise is fulfilled. The shared future can be copied,
    // and so can the lambda that holds it.
    tessard->runAfter(std::chrono::milliseconds(0), [released = release.get_future().share()] { released.wait(); });
    auto topology = ConnectorTopology::createWithin(std::chrono::milliseconds(300));
    // Lets the fake's loop go on; the last read of this test needs its answers.
    release.set_value();
    EXPECT_EQ(topology->getPowerBoards(), (ConnectorTopology::PowerBoards{{1, {1}}}));
    EXPECT_EQ(log.countContaining("(Using default for property `NumberOfPowerBoards`)"), 1u);
    EXPECT_EQ(log.countContaining("(Using default for property `NumberOfConnectors`): not answered within 300 ms"),
              1u);
    // Answering again, it is read as it is.
    EXPECT_EQ(ConnectorTopology::createWithin(std::chrono::seconds(10))->getPowerBoards(),
              (ConnectorTopology::PowerBoards{{1, {1, 2}}, {2, {1, 2}}}));
}

TEST(ConnectorTopology, FollowsWhatTessardReports)
{
    struct Case {
        std::uint32_t boards;
        // One entry for each board object served. A reported 0 gives a board with an empty list,
        // whereas a board that cannot be read gets one connector.
        std::vector<std::uint32_t> connectors;
        ConnectorTopology::PowerBoards expected;
    } cases[] = {
        {2, {2, 1}, {{1, {1, 2}}, {2, {1}}}},
        {0, {}, {}},
        {1, {0}, {{1, {}}}},
        {2, {3}, {{1, {1, 2, 3}}, {2, {1}}}},  // board 2 unreadable: 1 connector
    };
    testtools::PrivateBus bus;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boards);
        auto tessard = fakeTessard(bus, c.boards, c.connectors);
        for (const Read& r : reads) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(r.read()->getPowerBoards(), c.expected);
        }
        tessard.reset();
        // The next case starts a new fake under the same name, so the old one must be gone from
        // the bus first.
        ASSERT_TRUE(bus.waitForNoOwner("com.kovanta.tessard"));
    }
}

TEST(ConnectorTopology, CapsCountsAtSixteen)
{
    LogRecorder log;
    testtools::PrivateBus bus;
    std::vector<std::uint32_t> connectors(16, 1);
    // Index 1 is board 2. The value fits in 32 bits unsigned but not signed, so a signed
    // conversion on the way would show.
    connectors[1] = 4000000000u;
    auto tessard = fakeTessard(bus, 1000, connectors);
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        // The recorder spans both reads, so the expected count grows from 1 to 2. The same base
        // serves the connector message, which also comes once per read.
        const std::size_t before = log.count("tessard reports 1000 power boards, using 16", 3);
        auto topology = r.read();
        ASSERT_EQ(topology->getPowerBoards().size(), 16u);
        EXPECT_EQ(topology->getNumberOfConnectors(2), 16u);
        EXPECT_EQ(topology->getNumberOfConnectors(16), 1u);
        EXPECT_EQ(log.count("tessard reports 1000 power boards, using 16", 3), before + 1);
        EXPECT_EQ(log.count("tessard reports 4000000000 connectors for PB 2, using 16", 3), before + 1);
    }
}

TEST(ConnectorTopology, NamesABoardItLacks)
{
    ConnectorTopology topology({{1, {1, 2}}, {2, {}}});
    EXPECT_EQ(topology.getConnectors(1), (std::vector<std::uint32_t>{1, 2}));
    // A board known to have no connectors gives an empty list; only a board missing from the map
    // throws.
    EXPECT_TRUE(topology.getConnectors(2).empty());
    try {
        topology.getConnectors(0);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "No connector configuration for PB 0");
    }
}
