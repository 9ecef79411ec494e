/*
 * Tests the logger at three depths: a Logger built in the test, the process logger behind
 * WALLBOX_LOG, and a daemon started with its own environment. Loggers built here write console
 * lines into memory streams and hand journal records to fakeJournal, which collects them in one
 * global vector. The process logger's tests use a counting sink, a JournalCapture or captured
 * standard error instead. The vector, the counter, the process logger and the environment outlive
 * a single test, so a test has to clear or restore what it relies on.
 */
#include "JournalCapture.hpp"
#include "PrivateBus.hpp"
#include "framework/Logger.hpp"

#include <kex/logging/Logger.hpp>

#include <chrono>
#include <map>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using framework::Console;
using framework::JournalFields;
using framework::Logger;

namespace {

// Console output of a logger into two memory streams.
class ConsoleCapture {
public:
    ConsoleCapture() : out_(open_memstream(&outBuffer_, &outSize_)), err_(open_memstream(&errBuffer_, &errSize_)) {}
    ~ConsoleCapture()
    {
        // Closing flushes and may still move the buffer, so the buffers are freed only afterwards;
        // memory from open_memstream belongs to the caller.
        std::fclose(out_);
        std::fclose(err_);
        std::free(outBuffer_);
        std::free(errBuffer_);
    }
    std::FILE* out() { return out_; }
    std::FILE* err() { return err_; }
    std::string outText()
    {
        // The buffer pointer and size are only up to date after a flush; without it the text could
        // be stale or the pointer still null.
        std::fflush(out_);
        return std::string(outBuffer_, outSize_);
    }
    std::string errText()
    {
        std::fflush(err_);
        return std::string(errBuffer_, errSize_);
    }

private:
    // Buffers and sizes stay declared before the streams: members are initialised in this order,
    // and the other way round these defaults would wipe what open_memstream had stored.
    char* outBuffer_ = nullptr;
    size_t outSize_ = 0;
    char* errBuffer_ = nullptr;
    size_t errSize_ = 0;
    std::FILE* out_;
    std::FILE* err_;
};

// Holds copies of the strings, since the sink's pointers need not outlive the call. File and line
// keep their whole field text, such as "CODE_LINE=51".
struct JournalRecord {
    int priority;
    std::string file, line, function, message;
};
// Grows across tests; a test that counts or indexes records clears it first.
std::vector<JournalRecord> journal;

// Argument 5 is the format; the 0 says the values come as a va_list, so only the format string
// itself can be checked.
__attribute__((format(printf, 5, 0)))
int fakeJournal(int priority, const char* file, const char* line, const char* func, const char* format, va_list ap)
{
    // Longer messages are cut to 255 characters, so long texts cannot be compared through this
    // sink.
    char message[256];
    std::vsnprintf(message, sizeof message, format, ap);
    journal.push_back({priority, file, line, func, message});
    return 0;
}

// Counts the records that reach it, without formatting them.
int sinkCalls = 0;
int countingSink(int, const char*, const char*, const char*, const char*, va_list)
{
    ++sinkCalls;
    return 0;
}

// A fixed location: its records carry these fields wherever log() is called from.
JournalFields morvendFields()
{
    return JournalFields::fixed(framework::loggerFileField(), "CODE_LINE=51", "morvendLogger");
}

// Sets an environment variable for as long as it lives.
class ScopedEnvironment {
public:
    // Keeps the pointer, not a copy, so the name must outlive the object; string literals do. A
    // null value removes the variable, which differs from setting it to "".
    ScopedEnvironment(const char* name, const char* value) : name_(name)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Removes the variable rather than bringing back a value it had before.
    ~ScopedEnvironment() { unsetenv(name_); }

private:
    const char* name_;
};

// Returns the line of its WALLBOX_LOG call.
int logFromHere()
{
    // Call and return share one line so that __LINE__ gives the same number for both; splitting
    // them would break the comparison in the test.
    WALLBOX_LOG(LOG_WARNING, "value %d of %s", 7, "seven"); return __LINE__;
}

}  // namespace

TEST(Logger, WritesConsoleLinesWithThePrefixAndStreamOfTheirPriority)
{
    // Only 3, 6 and 7 carry a prefix, and only 3 goes to the error stream; 2 and 4 come out bare
    // on the normal one.
    struct Case {
        int priority;
        std::string out, err;
    } cases[] = {
        {3, "", "ERROR: board 2 gone\n"},
        {6, "INFO:  board 2 gone\n", ""},
        {7, "DEBUG: board 2 gone\n", ""},
        {2, "board 2 gone\n", ""},
        {4, "board 2 gone\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        ConsoleCapture capture;
        Logger logger(morvendFields(), fakeJournal, capture.out(), capture.err());
        // Priority 7 has to pass the threshold for its row to print anything.
        logger.setThreshold(LOG_DEBUG);
        logger.setConsole(Console::Plain);
        logger.log(c.priority, "board %d gone", 2);
        EXPECT_EQ(capture.outText(), c.out);
        EXPECT_EQ(capture.errText(), c.err);
    }
}

TEST(Logger, KeepsALineEndOfTheMessageAsAnEmptyLine)
{
    ConsoleCapture capture;
    Logger logger(morvendFields(), fakeJournal, capture.out(), capture.err());
    logger.setConsole(Console::Plain);
    // The message brings one line end and the logger adds its own, hence two in the expected text.
    logger.log(6, "Option -%c requires an argument.\n", 'c');
    EXPECT_EQ(capture.outText(), "INFO:  Option -c requires an argument.\n\n");
}

TEST(Logger, NamesItselfAsTheLocationOfEveryJournalRecord)
{
    journal.clear();
    Logger logger(morvendFields(), fakeJournal);
    logger.setThreshold(LOG_DEBUG);
    logger.log(3, "first %s", "error");
    logger.log(7, "second");
    // Stops the test here if a record is missing, as the checks below index the vector.
    ASSERT_EQ(journal.size(), 2u);
    for (const auto& record : journal) {
        EXPECT_EQ(record.function, "morvendLogger");
        EXPECT_EQ(record.line, "CODE_LINE=51");
        EXPECT_EQ(record.file.rfind("CODE_FILE=", 0), 0u);
        EXPECT_NE(record.file.find("framework/Logger.cpp"), std::string::npos);
    }
    EXPECT_EQ(journal[0].priority, 3);
    EXPECT_EQ(journal[0].message, "first error");
    EXPECT_EQ(journal[1].priority, 7);
}

TEST(Logger, KeepsTheFieldsOfLibkexForTheDaemonsThatLoggedThroughIt)
{
    const JournalFields fields = framework::kexJournalFields();
    EXPECT_EQ(fields.codeFile, logging::codeFileField);
    EXPECT_EQ(fields.codeLine, "CODE_LINE=126");
    EXPECT_EQ(fields.function, "log");
    EXPECT_FALSE(fields.fromCallSite);
}

TEST(Logger, AppliesTheThresholdAndTimeStampsOfTheGatewardenConsole)
{
    ConsoleCapture capture;
    Logger logger(JournalFields::fixed("CODE_FILE=src/logger/Logger.cpp", "CODE_LINE=73", "gatewardenLogger"),
                  fakeJournal, capture.out(), capture.err());
    // In this mode the error line goes to the normal stream too, so errText() stays empty.
    logger.setConsole(Console::Timestamped);
    logger.setThreshold(4);
    logger.log(6, "dropped");
    logger.log(7, "dropped");
    logger.log(3, "tag %s refused", "A1");
    logger.log(4, "late");
    std::string out = capture.outText();
    EXPECT_EQ(capture.errText(), "");
    // "HH:MM:SS ERROR:  tag A1 refused\nHH:MM:SS WARNING: late\n"
    ASSERT_EQ(out.size(), 9 + 7 + 1 + 14 + 1 + 9 + 8 + 1 + 4 + 1) << out;
    // The clock time varies, so the checks skip it. The first line has 9 + 7 + 1 + 14 + 1 = 32
    // characters; the second line's text after its 8 time characters therefore starts at 32 + 8 =
    // 40.
    EXPECT_EQ(out.substr(8, 24), " ERROR:  tag A1 refused\n");
    EXPECT_EQ(out.substr(40), " WARNING: late\n");

    // Drops the records of the lines above, so the one counted next is the one logged with the
    // console off.
    journal.clear();
    logger.setConsole(Console::Off);
    logger.log(3, "x");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].function, "gatewardenLogger");
    EXPECT_EQ(journal[0].line, "CODE_LINE=73");
    EXPECT_EQ(journal[0].file, "CODE_FILE=src/logger/Logger.cpp");
}

TEST(Logger, NamesTheCallSiteBelowTheTreeWithoutExtension)
{
    struct Case {
        const char* path;
        const char* field;
    };
    // The path is cut at the last src or test directory: the third row has src twice and keeps
    // only "src/util/DelayLoop". A bare file name just loses its extension.
    const Case cases[] = {
        {"/work/x/quellan/src/nmstate/QuellanState.cpp", "CODE_FILE=src/nmstate/QuellanState"},
        {"/work/x/quellan/src/dbus/ProxyContainer.hpp", "CODE_FILE=src/dbus/ProxyContainer"},
        {"/home/src/user/quellan/src/util/DelayLoop.cpp", "CODE_FILE=src/util/DelayLoop"},
        {"/work/x/quellan/test/LogTest.cpp", "CODE_FILE=test/LogTest"},
        {"src/dlm/DlmEngine.cpp", "CODE_FILE=src/dlm/DlmEngine"},
        {"Main.cpp", "CODE_FILE=Main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(framework::callSiteFileField(c.path), c.field);
    }
}

// The process logger, set back to its start state after each test.
class ProcessLogger : public ::testing::Test {
protected:
    void TearDown() override
    {
        // WALLBOX_LOG uses this same object everywhere in the process, so settings left behind
        // would reach later tests.
        logger.setFields({});
        logger.setConsole(Console::Off);
        logger.setJournalSink(nullptr);
        logger.setThreshold(LOG_INFO);
        sinkCalls = 0;
    }

    Logger& logger = framework::processLogger();
};

TEST_F(ProcessLogger, WritesPriorityMessageLineAndFunctionOfTheCaller)
{
    logger.setFields(JournalFields::callSite());
    testtools::JournalCapture capture;
    const int line = logFromHere();
    // Inside a lambda the function name is "operator()", not that of the enclosing test.
    [] { WALLBOX_LOG(LOG_INFO, "inside"); }();
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].priority, LOG_WARNING);
    EXPECT_EQ(entries[0].message, "value 7 of seven");
    EXPECT_EQ(entries[0].file, "CODE_FILE=test/LoggerTest");
    EXPECT_EQ(entries[0].line, "CODE_LINE=" + std::to_string(line));
    EXPECT_EQ(entries[0].function, "logFromHere");
    EXPECT_EQ(entries[1].function, "operator()");
}

TEST_F(ProcessLogger, NeitherEvaluatesNorSendsARecordBelowTheThreshold)
{
    logger.setJournalSink(&countingSink);
    int evaluated = 0;
    // Counts its own calls, which shows whether the macro evaluated its arguments.
    const auto argument = [&evaluated] { return ++evaluated; };
    struct Case {
        int threshold, priority;
        // A lower number is more severe: threshold 6 drops priority 7 but writes 6 itself and 3.
        bool written;
    } cases[] = {
        {LOG_INFO, LOG_DEBUG, false}, {LOG_INFO, LOG_INFO, true},    {LOG_INFO, LOG_ERR, true},
        {LOG_WARNING, LOG_INFO, false}, {LOG_DEBUG, LOG_DEBUG, true}, {LOG_ERR, LOG_WARNING, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold) + " priority " + std::to_string(c.priority));
        logger.setThreshold(c.threshold);
        sinkCalls = 0;
        evaluated = 0;
        WALLBOX_LOG(c.priority, "register %d read", argument());
        EXPECT_EQ(sinkCalls, c.written ? 1 : 0);
        EXPECT_EQ(evaluated, c.written ? 1 : 0);
    }
}

TEST_F(ProcessLogger, CaptureSeesEveryPriorityOfTheLoggerAndOfLibkex)
{
    testtools::JournalCapture outer;
    {
        testtools::JournalCapture inner;
        // Eight priorities, 0 to 7, and one libkex record make the 9 expected. Debug records count
        // although the threshold was not lowered here, and the outer capture sees them as well.
        for (int priority = 0; priority <= LOG_DEBUG; ++priority)
            WALLBOX_LOG(priority, "priority %d", priority);
        logging::log(LOG_DEBUG, "RESP: |%s|", "ok");
        EXPECT_EQ(inner.entries().size(), 9u);
        EXPECT_TRUE(inner.contains(LOG_DEBUG, "priority 7"));
        EXPECT_TRUE(inner.contains(LOG_DEBUG, "RESP: |ok|"));
    }
    EXPECT_EQ(outer.entries().size(), 9u);
    WALLBOX_LOG(LOG_DEBUG, "after the inner capture");
    EXPECT_EQ(outer.count("after the inner capture", LOG_DEBUG), 1u);
}

TEST_F(ProcessLogger, TakesTheThresholdFromTheEnvironment)
{
    // Names count in either case and digits from 0 to 7. An empty value acts as unset, while "8",
    // "-1" and "6 " with its trailing space fall back to LOG_INFO with a warning.
    struct Case {
        const char* value;
        int threshold;
        bool warned;
    } cases[] = {
        {nullptr, LOG_INFO, false}, {"", LOG_INFO, false},       {"debug", LOG_DEBUG, false},
        {"7", LOG_DEBUG, false},    {"WARNING", LOG_WARNING, false}, {"err", LOG_ERR, false},
        {"0", LOG_EMERG, false},    {"verbose", LOG_INFO, true},  {"8", LOG_INFO, true},
        {"-1", LOG_INFO, true},     {"6 ", LOG_INFO, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnvironment level("WALLBOX_LOG_LEVEL", c.value);
        // No row expects -1, so a threshold that was never read fails the check.
        int threshold = -1;
        {
            testtools::JournalCapture capture;
            EXPECT_FALSE(framework::startLogging(JournalFields::callSite(), "FRAMEWORK_TEST_LOG"));
            threshold = logger.threshold();
            EXPECT_EQ(capture.countContaining("is not a log level"), c.warned ? 1u : 0u);
            if (c.warned) {
                EXPECT_EQ(capture.entries().at(0).priority, LOG_WARNING);
            }
        }
        EXPECT_EQ(threshold, c.threshold);
    }
}

TEST_F(ProcessLogger, SendsRecordsToStandardErrorWhenTheDaemonsVariableSaysSo)
{
    ScopedEnvironment output("FRAMEWORK_TEST_LOG", "stderr");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(framework::startLogging(JournalFields::fixed("CODE_FILE=x", "CODE_LINE=1", "log"),
                                        "FRAMEWORK_TEST_LOG"));
    // Far longer than a usual line buffer, to show that the text arrives uncut.
    const std::string longText(5000, 'x');
    WALLBOX_LOG(LOG_INFO, "Charging Daemon started ...");
    WALLBOX_LOG(LOG_DEBUG, "dropped at info");
    WALLBOX_LOG(LOG_ERR, "%s", longText.c_str());
    // Each line starts with its priority in angle brackets; the debug record is absent because the
    // threshold is info.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<6>Charging Daemon started ...\n<3>" + longText + "\n");
}

// The test daemon reads WALLBOX_LOG_LEVEL as every daemon does, at start.
TEST(LogLevelOfADaemon, FollowsItsEnvironment)
{
    struct Case {
        const char* level;
        bool debug;
        bool warned;
    } cases[] = {{nullptr, false, false}, {"debug", true, false}, {"info", false, false}, {"loud", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(unset)");
        testtools::PrivateBus bus;
        // An empty value reads as an unset one (the private bus sets debug
        // for daemons whose test says nothing).
        std::map<std::string, std::string> environment{{"WALLBOX_LOG_LEVEL", c.level ? c.level : ""}};
        auto daemon = bus.startDaemon({FRAMEWORK_TEST_DAEMON}, environment);
        // Waits until the daemon serves, so that it is not stopped before its start-up lines are
        // out.
        ASSERT_TRUE(daemon->waitForOutput("test daemon serving", std::chrono::seconds(5))) << daemon->output();
        EXPECT_EQ(daemon->stop(), 0);
        // Read after the stop, when the daemon writes no more. Comparing "found" with the flag
        // also checks that the line is absent in the other rows.
        const std::string out = daemon->output();
        EXPECT_EQ(out.find("DEBUG: Registering DBus object /com/kovanta/Test1") != std::string::npos, c.debug)
            << out;
        EXPECT_EQ(out.find("WALLBOX_LOG_LEVEL \"loud\" is not a log level") != std::string::npos, c.warned) << out;
    }
}
