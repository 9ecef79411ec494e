#include "framework/Logger.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using morvend::Logger;
using morvend::LoggerSettings;

namespace {

// Console output of a logger into two memory streams.
class ConsoleCapture {
public:
    ConsoleCapture() : out_(open_memstream(&outBuffer_, &outSize_)), err_(open_memstream(&errBuffer_, &errSize_)) {}
    ~ConsoleCapture()
    {
        std::fclose(out_);
        std::fclose(err_);
        std::free(outBuffer_);
        std::free(errBuffer_);
    }
    std::FILE* out() { return out_; }
    std::FILE* err() { return err_; }
    std::string outText()
    {
        std::fflush(out_);
        return std::string(outBuffer_, outSize_);
    }
    std::string errText()
    {
        std::fflush(err_);
        return std::string(errBuffer_, errSize_);
    }

private:
    char* outBuffer_ = nullptr;
    size_t outSize_ = 0;
    char* errBuffer_ = nullptr;
    size_t errSize_ = 0;
    std::FILE* out_;
    std::FILE* err_;
};

struct JournalRecord {
    int priority;
    std::string file, line, function, message;
};
std::vector<JournalRecord> journal;

int fakeJournal(int priority, const char* file, const char* line, const char* func, const char* format, va_list ap)
{
    char message[256];
    std::vsnprintf(message, sizeof message, format, ap);
    journal.push_back({priority, file, line, func, message});
    return 0;
}

}  // namespace

TEST(Logger, WritesConsoleLinesWithThePrefixAndStreamOfTheirPriority)
{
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
        Logger logger(morvend::morvendLoggerSettings(), fakeJournal, capture.out(), capture.err());
        logger.setConsole(true);
        logger.log(c.priority, "board %d gone", 2);
        EXPECT_EQ(capture.outText(), c.out);
        EXPECT_EQ(capture.errText(), c.err);
    }
}

TEST(Logger, KeepsALineEndOfTheMessageAsAnEmptyLine)
{
    ConsoleCapture capture;
    Logger logger(morvend::morvendLoggerSettings(), fakeJournal, capture.out(), capture.err());
    logger.setConsole(true);
    logger.log(6, "Option -%c requires an argument.\n", 'c');
    EXPECT_EQ(capture.outText(), "INFO:  Option -c requires an argument.\n\n");
}

TEST(Logger, NamesItselfAsTheLocationOfEveryJournalRecord)
{
    journal.clear();
    Logger logger(morvend::morvendLoggerSettings(), fakeJournal);
    logger.log(3, "first %s", "error");
    logger.log(7, "second");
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

TEST(Logger, AppliesTheThresholdAndTimeStampsOfTheGatewardenSettings)
{
    ConsoleCapture capture;
    Logger logger(morvend::gatewardenLoggerSettings("src/logger/Logger.cpp"), fakeJournal, capture.out(),
                  capture.err());
    logger.setConsole(true);
    logger.setThreshold(4);
    logger.log(6, "dropped");
    logger.log(7, "dropped");
    logger.log(3, "tag %s refused", "A1");
    logger.log(4, "late");
    std::string out = capture.outText();
    EXPECT_EQ(capture.errText(), "");
    // "HH:MM:SS ERROR:  tag A1 refused\nHH:MM:SS WARNING: late\n"
    ASSERT_EQ(out.size(), 9 + 7 + 1 + 14 + 1 + 9 + 8 + 1 + 4 + 1) << out;
    EXPECT_EQ(out.substr(8, 24), " ERROR:  tag A1 refused\n");
    EXPECT_EQ(out.substr(40), " WARNING: late\n");

    journal.clear();
    logger.setConsole(false);
    logger.log(3, "x");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].function, "gatewardenLogger");
    EXPECT_EQ(journal[0].line, "CODE_LINE=73");
    EXPECT_EQ(journal[0].file, "CODE_FILE=src/logger/Logger.cpp");
}

TEST(Logger, HandsEveryRecordToTheTap)
{
    Logger logger(morvend::morvendLoggerSettings(), fakeJournal);
    std::vector<std::string> seen;
    logger.setTap([&](int priority, const std::string& message) {
        seen.push_back(std::to_string(priority) + " " + message);
    });
    logger.log(6, "Timer with value '%i'ms started", 60000);
    EXPECT_EQ(seen, std::vector<std::string>{"6 Timer with value '60000'ms started"});
}
