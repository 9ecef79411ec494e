#include "LogRecorder.hpp"
#include "TempDirectory.hpp"
#include "framework/TimerTask.hpp"
#include "issues/IssueCounter.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

using framework::TimerTask;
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
    framework::TimerTask timers;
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

// A burst costs one write, 30 s after its first increment; errors that keep
// coming do not put the write off, so a crash loses at most 30 s of counts.
TEST_F(CounterTest, WritesThirtySecondsAfterTheFirstIncrementNotSavedYet)
{
    dir.write("Error_Counter.json", "{\"ErrorsOverLifetime\": \"10\"}");
    IssueCounter counter(&timers, dir.path("Error_Counter.json"));
    counter.increment();
    passSeconds(10);
    counter.increment();
    passSeconds(10);
    counter.increment();
    passSeconds(9);
    EXPECT_EQ(dir.read("Error_Counter.json"), "{\"ErrorsOverLifetime\": \"10\"}") << "written before the delay";
    passSeconds(1);
    EXPECT_EQ(dir.read("Error_Counter.json"), written13);

    // One increment every 20 s: each is written at most 30 s after it came.
    for (const char* expected : {"15", "17", "19"}) {
        SCOPED_TRACE(expected);
        counter.increment();
        passSeconds(20);
        counter.increment();
        passSeconds(10);
        EXPECT_EQ(dir.read("Error_Counter.json"),
                  std::string("{\n    \"ErrorsOverLifetime\": \"") + expected + "\"\n}\n");
    }
    EXPECT_EQ(log.countContaining("Timer with value '30000'ms expired"), 4u);
}

// A timed save that failed is retried after a back-off (1 s, 2 s, ...), not
// at every new error, with one error line until it works again.
TEST_F(CounterTest, RetriesAFailedSaveAfterABackoffNotAtEveryIncrement)
{
    const std::string path = dir.path("missing/Error_Counter.json");
    IssueCounter counter(&timers, path);
    counter.increment();
    passSeconds(30);
    for (int i = 0; i < 5; ++i)
        counter.increment();
    passSeconds(3);  // the retries after 1 s and after 2 s more
    EXPECT_EQ(log.countContaining("Failed to save the persistent Error counter to " + path + ": "), 1u);
    EXPECT_EQ(log.countContaining("Failed to save the persistent Error counter to " + path + " again:"), 2u);
    std::filesystem::create_directory(dir.path("missing"));
    counter.increment();
    EXPECT_FALSE(dir.exists("missing/Error_Counter.json")) << "written at an increment";
    passSeconds(4);  // the third retry
    EXPECT_EQ(dir.read("missing/Error_Counter.json"), "{\n    \"ErrorsOverLifetime\": \"7\"\n}\n");
    EXPECT_EQ(log.count("Saved the persistent Error counter to " + path + " again", 6), 1u);
}

// A file that is not there yet is the first start of the device: told at
// priority 6. One that is there and cannot be read is an error.
TEST_F(CounterTest, StartsAtZeroWhenTheFileIsMissingOrCannotBeRead)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file; "/": a directory in its place
        int priority;
        const char* message;  // the start of the one record about the file
    } cases[] = {
        {"missing", nullptr, 6, "Persistent Error counter '%s' does not exist yet - counting from 0"},
        {"a directory", "/", 3, "Failed to load persistent Error counter '%s': "},
        {"not JSON", "{\"ErrorsOverLifetime\": ", 3, "Failed to load persistent Error counter '%s': "},
        {"no member", "{\"Errors\": 3}", 3, "Failed to load persistent Error counter '%s': "},
        {"negative", "{\"ErrorsOverLifetime\": -1}", 3, "Failed to load persistent Error counter '%s': "},
        {"too large", "{\"ErrorsOverLifetime\": \"4294967296\"}", 3,
         "Failed to load persistent Error counter '%s': "},
        {"text", "{\"ErrorsOverLifetime\": \"many\"}", 3, "Failed to load persistent Error counter '%s': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::TempDirectory caseDir;
        const std::string path = caseDir.path("Error_Counter.json");
        if (c.content && std::string(c.content) == "/")
            std::filesystem::create_directory(path);
        else if (c.content)
            caseDir.write("Error_Counter.json", c.content);
        LogRecorder caseLog;
        IssueCounter counter(&timers, path);
        EXPECT_EQ(counter.getCount(), 0u);
        std::string expected = c.message;
        expected.replace(expected.find("%s"), 2, path);
        std::vector<std::pair<int, std::string>> about;
        for (const auto& record : caseLog.records()) {
            if (record.second.find(path) != std::string::npos)
                about.push_back(record);
        }
        ASSERT_EQ(about.size(), 1u);
        EXPECT_EQ(about[0].first, c.priority);
        EXPECT_EQ(about[0].second.substr(0, expected.size()), expected);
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
    EXPECT_EQ(log.countContaining("Failed to save the persistent Error counter to " +
                                  dir.path("missing/Error_Counter.json") + ":"),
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
