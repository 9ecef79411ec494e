#include "LogRecorder.hpp"
#include "TempDirectory.hpp"
#include "framework/TimerTask.hpp"
#include "issues/IssueCounter.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

using morvend::TimerTask;
using morvend::issues::IssueCounter;

namespace {

const char* const written13 = "{\n    \"ErrorsOverLifetime\": \"13\"\n}\n";

// The timer task is stepped by the test: one pass is 10 ms.
struct CounterTest : ::testing::Test {
    void passSeconds(int seconds)
    {
        for (int i = 0; i < seconds * 100; ++i)
            timers.pass();
    }

    testtools::TempDirectory dir;
    TimerTask timers;
    LogRecorder log;
};

}  // namespace

TEST_F(CounterTest, LoadsANumberAndWritesItBackAsAString)
{
    dir.write("Error_Counter.json", "{\"ErrorsOverLifetime\": 12}");
    IssueCounter counter(&timers, dir.path("Error_Counter.json"));
    EXPECT_EQ(counter.getCount(), 12u);
    counter.increment();
    counter.save();
    EXPECT_EQ(dir.read("Error_Counter.json"), written13);
    EXPECT_EQ(dir.entries(), 1u) << "temporary file left behind";
}

TEST_F(CounterTest, WritesOnceThirtySecondsAfterTheLastOfABurst)
{
    dir.write("Error_Counter.json", "{\"ErrorsOverLifetime\": \"10\"}");
    IssueCounter counter(&timers, dir.path("Error_Counter.json"));
    counter.increment();
    passSeconds(10);
    counter.increment();
    passSeconds(10);
    counter.increment();
    passSeconds(29);
    EXPECT_EQ(dir.read("Error_Counter.json"), "{\"ErrorsOverLifetime\": \"10\"}") << "written before the delay";
    passSeconds(1);
    EXPECT_EQ(dir.read("Error_Counter.json"), written13);
    passSeconds(60);
    EXPECT_EQ(log.countContaining("Timer with value '30000'ms expired"), 1u);
}

TEST_F(CounterTest, StartsAtZeroWhenTheFileCannotBeRead)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file
    } cases[] = {
        {"missing", nullptr},
        {"not JSON", "{\"ErrorsOverLifetime\": "},
        {"no member", "{\"Errors\": 3}"},
        {"negative", "{\"ErrorsOverLifetime\": -1}"},
        {"too large", "{\"ErrorsOverLifetime\": \"4294967296\"}"},
        {"text", "{\"ErrorsOverLifetime\": \"many\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.content ? dir.write("counter.json", c.content) : dir.path("none.json");
        LogRecorder caseLog;
        IssueCounter counter(&timers, path);
        EXPECT_EQ(counter.getCount(), 0u);
        EXPECT_EQ(caseLog.countContaining("Failed to load persistent Error counter '" + path + "'"), 1u);
    }
}

TEST_F(CounterTest, SavesWhenDestroyedAndItsPendingTimerNeverFiresAfterwards)
{
    dir.write("Error_Counter.json", "{\"ErrorsOverLifetime\": \"12\"}");
    auto counter = std::make_unique<IssueCounter>(&timers, dir.path("Error_Counter.json"));
    counter->increment();
    passSeconds(5);
    counter.reset();
    EXPECT_EQ(dir.read("Error_Counter.json"), written13);
    std::filesystem::remove(dir.path("Error_Counter.json"));
    passSeconds(40);
    EXPECT_FALSE(dir.exists("Error_Counter.json")) << "a save ran after the counter was gone";
}

TEST_F(CounterTest, KeepsTheCountWhenTheFileCannotBeWritten)
{
    IssueCounter counter(&timers, dir.path("missing/Error_Counter.json"));
    counter.increment();
    counter.save();
    EXPECT_EQ(counter.getCount(), 1u);
    EXPECT_EQ(log.countContaining("Failed to save persistent Error counter '" + dir.path("missing/Error_Counter.json")),
              1u);
    std::filesystem::create_directory(dir.path("missing"));
    counter.save();
    EXPECT_EQ(dir.read("missing/Error_Counter.json"), "{\n    \"ErrorsOverLifetime\": \"1\"\n}\n");
}

TEST(ErrorCounterPath, FollowsTheStateDirectory)
{
    const char* previous = std::getenv("STATE_DIRECTORY");
    const std::string saved = previous ? previous : "";
    ::unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(morvend::issues::getErrorCounterPath(), "/var/lib/evse/morvend/Error_Counter.json");
    ::setenv("STATE_DIRECTORY", "/run/state", 1);
    EXPECT_EQ(morvend::issues::getErrorCounterPath(), "/run/state/Error_Counter.json");
    if (previous)
        ::setenv("STATE_DIRECTORY", saved.c_str(), 1);
    else
        ::unsetenv("STATE_DIRECTORY");
}
