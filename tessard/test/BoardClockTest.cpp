#include "tessard/src/setup/BoardClock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using PowerBoardManager::BoardClock;

namespace {

constexpr std::uint64_t T = 1700000000;

}  // namespace

// The board's clock shows a reboot when it reads well below what it read or
// was set to, once it has shown that it keeps the time it is set to. A
// clock that steps back by less than a minute (a board that resyncs it),
// or that tessard sets back itself, shows none; a board that stops keeping
// its time shows two, not one after every set.
TEST(BoardClock, ShowsARebootOnlyByAClockThatKeptItsTimeAndWentWellBack)
{
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "s<seconds>" a set, "r<seconds>" a reading
        std::uint64_t reboots;
        bool tells;  // at the end
    } const cases[] = {
        {"a board that starts anew", {"sT", "rT", "r0"}, 1, true},
        {"... and keeps its time once set again", {"sT", "rT", "r0", "sT+9", "rT+9", "r3"}, 2, true},
        {"a board that starts anew again right after it was set up again", {"sT", "rT", "r0", "sT+9", "r1"}, 2, false},
        {"a board that stops keeping its time", {"sT", "rT", "r0", "sT+9", "r0", "sT+20", "r0", "sT+30", "r0"}, 2,
         false},
        {"a clock one second back", {"sT", "rT+5", "rT+4", "rT+5"}, 0, true},
        {"a clock 59 s back", {"sT", "rT+100", "rT+41"}, 0, true},
        {"a clock 61 s back", {"sT", "rT+100", "rT+39"}, 1, true},
        {"a clock set back by tessard", {"sT+500", "rT+500", "sT", "rT"}, 0, true},
        {"a board without a clock", {"sT", "r0", "sT+9", "r0"}, 0, false},
        {"nothing set yet", {"rT", "r0"}, 0, false},
    };
    const auto seconds = [](const std::string& text) -> std::uint64_t {
        if (text.rfind("T", 0) == 0)
            return T + (text.size() > 1 ? std::stoull(text.substr(2)) : 0u);
        return std::stoull(text);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardClock clock;
        for (const std::string& step : c.steps) {
            if (step[0] == 's')
                clock.onSet(seconds(step.substr(1)));
            else
                clock.onReading(seconds(step.substr(1)));
        }
        EXPECT_EQ(clock.reboots(), c.reboots);
        EXPECT_EQ(clock.tells(), c.tells);
    }
}

// The evidence names the floor, the reading and the moment of the reading
// before (the board had not started anew then); the floor a start takes
// from the record makes a reading below it a reboot at once.
TEST(BoardClock, NamesTheReadingBeforeAndTakesAFloorFromTheRecord)
{
    BoardClock clock;
    const BoardClock::Clock::time_point first = BoardClock::Clock::now();
    clock.onSet(T);
    clock.onReading(T, first);
    EXPECT_TRUE(clock.onReading(2, first + std::chrono::seconds(2)));
    ASSERT_TRUE(clock.lastEvidence());
    EXPECT_EQ(clock.lastEvidence()->before_s, T);
    EXPECT_EQ(clock.lastEvidence()->now_s, 2u);
    EXPECT_EQ(clock.lastEvidence()->since, first);

    BoardClock started;
    EXPECT_FALSE(started.keptFloor());
    started.seed(T);
    EXPECT_TRUE(started.tells());
    EXPECT_EQ(started.keptFloor(), T);
    EXPECT_TRUE(started.onReading(5));
    EXPECT_EQ(started.reboots(), 1u);
}
