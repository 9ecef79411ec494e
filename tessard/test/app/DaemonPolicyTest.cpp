// The program on a bus with its shipped policy and no test grant: an
// unprivileged client reads and introspects but may not change the board;
// root may call every member and the board sees it.

#include "TessardProcess.hpp"

#include "PolicyMembers.hpp"

#include <gtest/gtest.h>

using namespace tessardtest::policy;

TEST(TessardBusPolicy, LetsEverybodyReadAndOnlyRootChangeTheBoard)
{
    testtools::PrivateBus bus(shippedPolicy(TESSARD_BUS_POLICY));
    tessardtest::TessardProcess tessard(bus);
    tessard.start();  // this test runs as root, which the policy lets own the name
    checkClient(bus, nobody, allMembers(), false);
    EXPECT_EQ(tessard.count("unlock"), 0u);
    EXPECT_EQ(tessard.count("varm_boot"), 0u);
    checkClient(bus, root, allMembers(), true);
    EXPECT_EQ(tessard.count("unlock"), 1u);
    EXPECT_EQ(tessard.count("varm_boot"), 3u);
}
