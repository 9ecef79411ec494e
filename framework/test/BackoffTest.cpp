/*
 * Checks how long to wait after repeated failures. One test walks a Backoff object through next(),
 * current(), failures() and reset() against a table of expected waits; the other asks the static
 * waitAfter() directly for extreme failure counts. In both, the settings are the first wait, then
 * the longest.
 */
#include "framework/Backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using framework::Backoff;
using namespace std::chrono_literals;

TEST(Backoff, DoublesWithEveryFailureUpToTheLongestAndStartsAgainAfterASuccess)
{
    struct Case {
        const char* name;
        Backoff::Settings settings;
        std::vector<std::chrono::milliseconds> waits;  // after the 1st, 2nd, ... failure
    };
    const std::vector<Case> cases = {
        {"1 s to 1 min", {1s, 60s}, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
        {"a longest wait that is no power of two of the first", {300ms, 1000ms}, {300ms, 600ms, 1000ms, 1000ms}},
        {"a first wait longer than the longest", {5s, 2s}, {2s, 2s}},
        {"no wait at all", {0ms, 10s}, {0ms, 0ms, 0ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Backoff backoff(c.settings);
        EXPECT_EQ(backoff.current(), 0ms);
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(backoff.next(), c.waits[i]);
            EXPECT_EQ(backoff.current(), c.waits[i]);
            EXPECT_EQ(backoff.failures(), i + 1);
        }
        backoff.reset();
        EXPECT_EQ(backoff.failures(), 0U);
        // After a reset the first wait returns: 300 ms again, not the 1000 ms reached before.
        EXPECT_EQ(backoff.next(), c.waits.front());
    }
}

TEST(Backoff, NeverOverflowsHoweverLongAFailureLasts)
{
    const Backoff::Settings hours{std::chrono::hours(1), std::chrono::hours(24 * 365)};
    // Doubling one hour four billion times would exceed any integer, so the cap must hold without
    // computing it.
    EXPECT_EQ(Backoff::waitAfter(hours, 4000000000U), std::chrono::hours(24 * 365));
    EXPECT_EQ(Backoff::waitAfter(hours, 0), 0ms);
}

}  // namespace
