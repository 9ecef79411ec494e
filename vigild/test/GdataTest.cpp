// Global settings: the limits of the setters, the log-file setter that only
// takes a file it can open, and the command line text of the log headers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDirectory.hpp"
#include "gdata.h"
#include "support/Capture.hpp"

namespace {

// Values out of range are treated in two ways. Count and size move to the nearest limit, so -5
// becomes 0 and 200 becomes 128. Level and severity fall back to one fixed value whichever side
// was missed: levels 0 and 4 both give 2, severities 1 and 6 both give 4.
TEST(Gdata, SettersLimitTheirValuesAndReturnWhatTheyStored)
{
    vigildtest::TraceCapture quiet;
    struct Case {
        const char* name;
        int (*set)(int);
        int asked;
        int stored;
    } cases[] = {
        {"count below 0", gdata_set_logcount, -5, 0},
        {"count above 128", gdata_set_logcount, 200, 128},
        {"count in range", gdata_set_logcount, 7, 7},
        {"size below 10 KB", gdata_set_logsize, 5000, 10240},
        {"size above 100 MB", gdata_set_logsize, 104857601, 104857600},
        {"size in range", gdata_set_logsize, 102400, 102400},
        {"level 0", gdata_set_loglevel, 0, 2},
        {"level 4", gdata_set_loglevel, 4, 2},
        {"level 1", gdata_set_loglevel, 1, 1},
        {"severity 1", gdata_set_severitylevel, 1, 4},
        {"severity 6", gdata_set_severitylevel, 6, 4},
        {"severity 3", gdata_set_severitylevel, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(c.asked), c.stored);
    }
    // The settings are global and outlive this test, so the values of the last table rows are
    // replaced before it ends.
    gdata_set_logcount(20);
    gdata_set_logsize(8388608);
    gdata_set_loglevel(3);
    gdata_set_severitylevel(5);
    EXPECT_EQ(gdata_get_logcount(), 20);
}

TEST(Gdata, KeepsTheLogFileWhenTheNewOneCannotBeOpened)
{
    vigildtest::TraceCapture quiet;
    testtools::TempDirectory dir("vigild-gdata");
    const std::string good = dir.path("logfile");
    EXPECT_EQ(std::string(gdata_set_logfile(good.c_str())), good);
    EXPECT_TRUE(dir.exists("logfile"));
    const std::string missing = dir.path("missing/logfile");
    // The setter returns the name in force, not the one asked for. The directory "missing" was
    // never created, so the open fails and the earlier file stays set.
    EXPECT_EQ(std::string(gdata_set_logfile(missing.c_str())), good);
    EXPECT_EQ(std::string(gdata_get_logfile()), good);
    EXPECT_EQ(std::string(gdata_set_logfile("stderr")), "stderr");
    EXPECT_FALSE(dir.exists("stderr"));
}

TEST(Gdata, QuotesEveryArgumentOfTheCommandLine)
{
    vigildtest::TraceCapture quiet;
    std::vector<std::string> args = {"/usr/bin/vigild", "-L", "", "a b"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The vector has no closing null pointer, so the count alone bounds what may be read. The
    // program name stays bare and each later argument gets quotes, which keeps the empty one
    // visible as "".
    EXPECT_STREQ(gdata_set_commandline(1, argv.data()), "/usr/bin/vigild");
    EXPECT_STREQ(gdata_set_commandline(4, argv.data()), "/usr/bin/vigild \"-L\" \"\" \"a b\"");
    EXPECT_STREQ(gdata_get_commandline(), "/usr/bin/vigild \"-L\" \"\" \"a b\"");
}

TEST(Gdata, HoldsTheTwentyThreeTasksInTableOrder)
{
    vigildtest::TraceCapture quiet;
    std::vector<std::string> sources;
    int disks = 0;
    for (const task* t = gdata_get_task_head(); t; t = t->next) {
        sources.push_back(t->source);
        EXPECT_TRUE(t->flags & TASK_ENABLED) << t->source;
        // The back link of the successor must lead here again; the last task has none and is
        // compared with itself.
        EXPECT_EQ(t->next ? t->next->prev : t, t);
        if (std::string(t->source) == "diskusage") {
            // Disk tasks must carry the indexes 0 to 7 in list order.
            EXPECT_EQ(t->index, disks++);
        }
    }
    // A shorter list has to stop the test here, as the fixed positions below would read past its
    // end.
    ASSERT_EQ(sources.size(), 23u);
    EXPECT_EQ(gdata_get_task_count(), 23);
    EXPECT_EQ(sources.front(), "temperature");
    EXPECT_EQ(sources[6], "memoryusage");
    EXPECT_EQ(sources[7], "wearout");
    EXPECT_EQ(sources.back(), "load");
    EXPECT_EQ(disks, 8);
}

}  // namespace
