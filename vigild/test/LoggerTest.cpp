// Syslog messages on state changes: the severity filter, the texts of the
// threshold logger and the expansion of a task's format.

#include <gtest/gtest.h>

#include <string>
#include <syslog.h>

#include "gdata.h"
#include "logger.h"
#include "support/Capture.hpp"

namespace {

// Drives the loggers directly and reads back what they hand to syslog, so neither daemon nor bus
// is involved. The fixture is built anew for each test: logger_init runs first and the capture
// starts without messages. One test walks the severity filter through pairs of level and state,
// two pass tasks through the logger functions and follow their do_log flag, and the last checks
// expanded text in a buffer of limited size.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { logger_init(); }
    // A failing ASSERT in the severity loop ends that test at a level such as 3; back at 5, later
    // tests can still see their notice messages.
    void TearDown() override { gdata_set_severitylevel(5); }

    vigildtest::TraceCapture quiet;
    vigildtest::SyslogCapture syslog;
};

// State 0 is written at level 5 but not at 4, state 2 at level 3 but not at 2. The sign makes no
// difference to the word, 2 and -2 both give "failed", and state 7 is dropped even at level 5.
TEST_F(LoggerTest, FiltersMessagesByTheSeverityLevel)
{
    struct Case {
        int severity;
        int state;
        bool written;
        int priority;
        const char* word;
    } cases[] = {
        {5, 0, true, LOG_NOTICE, "notice"},  {4, 0, false, 0, ""},
        {4, -1, true, LOG_WARNING, "warning"}, {3, 1, false, 0, ""},
        {3, 2, true, LOG_ERR, "failed"},     {3, -2, true, LOG_ERR, "failed"},
        {3, 4, true, LOG_ERR, "fail"},       {2, 2, false, 0, ""},
        {5, 7, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("severity " + std::to_string(c.severity) + " state " + std::to_string(c.state));
        // The capture collects across cases, so without this the second written case would find
        // two messages instead of one.
        syslog.clear();
        gdata_set_severitylevel(c.severity);
        logger_syslog(c.state, "text");
        if (!c.written) {
            EXPECT_TRUE(syslog.messages().empty());
            continue;
        }
        ASSERT_EQ(syslog.messages().size(), 1u);
        EXPECT_EQ(syslog.messages()[0].first, c.priority);
        EXPECT_EQ(syslog.messages()[0].second, std::string("[") + c.word + "] text");
    }
}

// State and do_log stay zero here; a test sets them before it expects a message.
task memoryTask()
{
    task t{};
    t.name = "memoryusage";
    t.ID = 21;
    t.flags = TASK_HAS_MINFAIL | TASK_HAS_MINWARN | TASK_HAS_FORMAT;
    t.minfail = 10;
    t.minwarn = 25;
    t.format = "free memory %D %T threshold.";
    return t;
}

TEST_F(LoggerTest, WritesTheThresholdTextsOfAChange)
{
    task memory = memoryTask();
    memory.value = 8;
    memory.state = -2;
    memory.do_log = 1;

    task load{};
    load.name = "load";
    load.ID = 31;
    load.maxwarn = 75;
    load.value = 80;
    load.state = 1;
    load.do_log = 1;

    task back = load;
    back.value = 20;
    back.state = 0;
    back.do_log = 1;

    task unnumbered = load;
    unnumbered.ID = TASK_ID_UNNUMBERED;
    unnumbered.index = 3;
    unnumbered.do_log = 1;

    threshold_logger(&memory);
    threshold_logger(&load);
    common_logger(&back);
    threshold_logger(&unnumbered);
    ASSERT_EQ(syslog.messages().size(), 4u);
    // State -2 is a failure on the low side, so %D becomes "below" and %T the minfail value 10.
    // The load task has no format and gets the built-in wording instead.
    EXPECT_EQ(syslog.messages()[0].second, "[failed] ID: CB21[0]: value: 8 free memory below 10 threshold.");
    EXPECT_EQ(syslog.messages()[1].second, "[warning] ID: CB31[0]: value: 80 is above maximum warning threshold 75");
    EXPECT_EQ(syslog.messages()[2].second, "[notice] ID: CB31[0]: value: 20 is OK");
    EXPECT_EQ(syslog.messages()[3].second, "[warning] ID: CBnn[3]: value: 80 is above maximum warning threshold 75");
    // Logging consumes the flag, so one change yields one message.
    EXPECT_EQ(memory.do_log, 0);
}

TEST_F(LoggerTest, WritesNothingWithoutAChange)
{
    task memory = memoryTask();
    memory.state = -2;
    memory.do_log = 0;
    memory.logger = threshold_logger;
    EXPECT_EQ(logger(&memory), 0);
    EXPECT_TRUE(syslog.messages().empty());
    task none{};
    none.name = "none";
    none.do_log = 1;
    // Without a logger function the call fails and leaves do_log set, unlike the task above, whose
    // cleared flag makes the call a success that writes nothing.
    EXPECT_EQ(logger(&none), -1);
    EXPECT_EQ(none.do_log, 1);
}

TEST_F(LoggerTest, ExpandsTheFormatOfATask)
{
    task disk{};
    disk.minfail = 10;
    disk.minwarn = 25;
    disk.maxwarn = 50;
    disk.maxfail = 90;
    disk.parameter = "/tmp";
    disk.format = "%P: free space %D %T threshold.";
    struct Case {
        const char* format;
        int state;
        // Counts the terminator: with 4 there is room for three characters, so "/tmp" is dropped
        // whole while the "!" after it still fits.
        std::size_t size;
        const char* text;
    } cases[] = {
        {"%P: free space %D %T threshold.", -1, 128, "/tmp: free space below 25 threshold."},
        {"%P: free space %D %T threshold.", 0, 128, "/tmp: free space at normal threshold."},
        {"%P: free space %D %T threshold.", -2, 128, "/tmp: free space below 10 threshold."},
        {"%D %T", 2, 128, "above 90"},
        {"%D %T", 1, 128, "above 50"},
        {"100%% %x done%", 0, 128, "100%  done"},
        {"%P!", 0, 4, "!"},                 // the parameter does not fit: left out
        {"abcdefgh", 0, 5, "abcd"},         // cut, terminated in the last byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        disk.format = c.format;
        disk.state = static_cast<int8_t>(c.state);
        char buffer[128];
        EXPECT_EQ(logger_format(buffer, c.size, &disk), 0);
        EXPECT_STREQ(buffer, c.text);
    }
    disk.format = nullptr;
    char buffer[16];
    EXPECT_EQ(logger_format(buffer, sizeof(buffer), &disk), -1);

    task id{};
    id.ID = 7;
    id.index = 2;
    // Eight bytes hold seven characters and the terminator, which cuts the zero-padded number 07
    // after its first digit.
    logger_format_id(buffer, 8, &id);
    EXPECT_STREQ(buffer, "ID: CB0");
}

}  // namespace
