// The core's interfaces as the D-Bus side relies on them: issue identifiers
// and their wire form, and that one class can implement every base of the
// power-board facade (operations shared by two bases need one overrider).

#include "FakeCore.hpp"

#include <gtest/gtest.h>

namespace {

using PowerBoardManager::Issue;

TEST(Issue, FormatsFaultCodesWithAtLeastTwoDigits)
{
    const struct {
        std::int32_t code;
        const char* id;
    } cases[] = {{3, "PB03"}, {5, "PB05"}, {12, "PB12"}, {104, "PB104"}, {0, "PB00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Issue(c.code, 7).getId(), c.id);
    }
}

TEST(Issue, ComparesByIdentifierOnly)
{
    EXPECT_EQ(Issue("CB00", 1), Issue("CB00", 2));
    EXPECT_NE(Issue("PB03", 1), Issue("PB04", 1));
    EXPECT_EQ(Issue(3, 10), Issue("PB03", 99));
}

TEST(Issue, GivesTheListingPairOfTimestampAndIdentifier)
{
    auto [timestamp, id] = Issue("CB00", 1700000000).toTuple();
    EXPECT_EQ(timestamp, 1700000000u);
    EXPECT_EQ(id, "CB00");
}

TEST(Issue, StampsTheCurrentTimeWhenNoneIsGiven)
{
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    const Issue issue("CB00");
    EXPECT_GE(issue.getTimestamp(), before);
    EXPECT_LE(issue.getTimestamp(), before + 5);
}

TEST(Interfaces, OneBoardObjectServesEveryView)
{
    tessardtest::FakePowerBoard board;
    tessardtest::FakeRouter router;
    const dbus::Dependencies d = tessardtest::makeDependencies({&board}, {1}, router);
    tessardtest::BoardValues values;
    values.numberOfPhases = 2;
    board.setData(values);
    // The shared operations reach the same overrider from both views.
    EXPECT_EQ(d.connectorStatus[0][0]->getNumberOfPhases(), 2u);
    EXPECT_EQ(d.chargingServices->getNumberOfPhases(), 2u);
    EXPECT_EQ(d.powerBoardStatus[0]->getTemperatures().size(), d.chargingServices->getTemperatures().size());
    EXPECT_EQ(d.systemConfiguration, static_cast<configuring::Configuration*>(&board));
    EXPECT_EQ(d.chargingSystemConfiguration, static_cast<configuring::Configuration*>(&router));
}

}  // namespace
