// SIGINT and SIGTERM through GLib's unix signal source (lumend and
// gatewarden stop on them).

#include "framework/UnixSignals.hpp"

#include <MainLoopPump.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace {

TEST(UnixSignals, HandsSigtermAndSigintToTheMainLoopOneByOne)
{
    std::vector<int> received;
    framework::UnixSignals signals([&](int number) { received.push_back(number); });
    std::raise(SIGTERM);
    EXPECT_TRUE(testtools::pumpUntil([&] { return received.size() == 1; }));
    std::raise(SIGINT);
    EXPECT_TRUE(testtools::pumpUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
}

}  // namespace
