// The log file: header block, task records filtered by the log level, the
// marker record, and rotation into bzip2 generations on real files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDirectory.hpp"
#include "common.h"
#include "gdata.h"
#include "logfile.h"
#include "support/Capture.hpp"

namespace {

// A closing newline adds no empty entry, so "a\n" counts as one line and the sizes below equal the
// number of lines written.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The length is compared first because the unsigned subtraction would wrap for a text shorter than
// the ending.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The number is padded to three digits: generation 0 is logfile.000.bz2.
std::string generation(int k)
{
    char name[32];
    std::snprintf(name, sizeof(name), "logfile.%03d.bz2", k);
    return name;
}

class LogfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char arg0[] = "/usr/bin/vigild";
        char arg1[] = "-L";
        char* argv[] = {arg0, arg1, nullptr};
        gdata_set_commandline(2, argv);
        logfile = dir.path("logfile");
        // Setting the name already creates the file, still empty, before logfile_init runs.
        gdata_set_logfile(logfile.c_str());
        gdata_set_loglevel(3);
        gdata_set_logsize(8388608);
        gdata_set_logcount(20);
        logfile_reset();
    }
    void TearDown() override
    {
        // Tests change the level, size and count, which are global, so the values of SetUp are put
        // back for whatever runs next in the process.
        logfile_reset();
        gdata_set_loglevel(3);
        gdata_set_logsize(8388608);
        gdata_set_logcount(20);
    }

    // A record of the temperature task.
    void record(int state, bool valid = true, int value = 45)
    {
        // Zero initialisation gives the index 0 seen in the records. Without the valid flag the
        // same task is logged as INV with NaN in place of its value.
        task t{};
        t.ID = 20;
        t.value = value;
        t.state = static_cast<int8_t>(state);
        t.do_logfile = 1;
        if (valid)
            t.flags |= TASK_VALUE_VALID;
        logfile_write_task(&t);
    }

    std::string log() const { return dir.read("logfile"); }

    vigildtest::TraceCapture quiet;
    testtools::TempDirectory dir{"vigild-logfile"};
    std::string logfile;
};

TEST_F(LogfileTest, StartsWithAHeaderAndWritesOneRecordPerRun)
{
    logfile_init();
    record(0);
    record(1, false);
    logfile_cleanup();
    const auto lines = linesOf(log());
    ASSERT_GE(lines.size(), 33u);
    EXPECT_EQ(lines[0], "##");
    EXPECT_EQ(lines[1].rfind("##\t", 0), 0u);
    EXPECT_TRUE(endsWith(lines[1], "\tSTART\t/usr/bin/vigild \"-L\"")) << lines[1];
    EXPECT_EQ(lines[2], "##");
    EXPECT_EQ(lines[3], "##\tname        \t    ID\t    ID\tinter-\t   min\t   min\t   max\t   max\tparam");
    EXPECT_EQ(lines[4], "##\t            \t      \t index\t   val\t  fail\t  warn\t  warn\t  fail\t");
    EXPECT_EQ(lines[5],
              "##\ttemperature \t  CB20\t     0\t    10\t   -40\t   -30\t    70\t    80\t"
              "/sys/class/thermal/thermal_zone0/temp");
    EXPECT_EQ(lines[11], "##\tmemoryusage \t  CB21\t     0\t    10\t    10\t    25\t   NaN\t   NaN");
    EXPECT_EQ(lines[28], "## date    time    \tstate\tID\tindex\tvalue");
    EXPECT_TRUE(endsWith(lines[29], "\tOK\tCB20\t0\t45")) << lines[29];
    EXPECT_TRUE(endsWith(lines[30], "\tINV\tCB20\t0\tNaN")) << lines[30];
    EXPECT_EQ(lines[31], "##");
    EXPECT_TRUE(endsWith(lines[32], "\tFINISHED\t/usr/bin/vigild \"-L\"")) << lines[32];
}

TEST_F(LogfileTest, KeepsOnlyTheRecordsOfTheLogLevel)
{
    struct Case {
        int level;
        std::vector<std::string> words;  // of the records written for the states below
    } cases[] = {
        {3, {"FAIL", "WARN", "OK", "WARN", "FAIL", "INV"}},
        {2, {"FAIL", "WARN", "WARN", "FAIL", "INV"}},
        {1, {"FAIL", "FAIL"}},
    };
    // States -2 to 2 give FAIL, WARN, OK, WARN, FAIL, followed by one invalid record. Level 2
    // drops only OK; level 1 drops INV as well as WARN and OK.
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        // The file goes first, otherwise the records of the previous level would be counted again.
        std::filesystem::remove(logfile);
        logfile_reset();
        gdata_set_loglevel(c.level);
        logfile_init();
        for (int state = -2; state <= 2; ++state)
            record(state);
        record(0, false);
        std::vector<std::string> words;
        for (const auto& line : linesOf(log()))
            if (line.rfind("##", 0) != 0) {
                std::istringstream fields(line);
                std::string date, time, word;
                // Date and time are separate fields, so the state is the third word.
                fields >> date >> time >> word;
                words.push_back(word);
            }
        EXPECT_EQ(words, c.words);
    }
}

TEST_F(LogfileTest, RotatesAFullLogIntoGenerationZero)
{
    // This is the smallest size the setter accepts, which keeps the number of records needed for a
    // rotation low.
    gdata_set_logsize(10240);
    logfile_init();
    std::string before = log();
    // On leaving the loop, before holds the log as it stood just ahead of the record that set off
    // the rotation. The bound of 1000 ends the loop if no rotation happens.
    for (int i = 0; i < 1000 && !dir.exists(generation(0)); ++i) {
        before = log();
        record(0);
    }
    ASSERT_TRUE(dir.exists(generation(0)));
    const std::string rotated = vigildtest::bunzip(dir.path(generation(0)));
    // The record that fills the log still belongs to the old file: the generation is the earlier
    // text plus exactly one line, and the fresh log starts with its own header, marked ROTATE
    // instead of START.
    ASSERT_EQ(rotated.compare(0, before.size(), before), 0);
    const auto tail = linesOf(rotated.substr(before.size()));
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_TRUE(endsWith(tail[0], "\tOK\tCB20\t0\t45"));
    EXPECT_GE(rotated.size(), 10240u);
    const auto lines = linesOf(log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(endsWith(lines[1], "\tROTATE\t/usr/bin/vigild \"-L\"")) << lines[1];
    EXPECT_FALSE(dir.exists("logfile.rotate.tmp"));
}

TEST_F(LogfileTest, MeasuresTheSizeAfterARecordTheLevelFiltersOut)
{
    gdata_set_logsize(10240);
    gdata_set_loglevel(1);
    logfile_init();
    {
        // The padding is appended past the logger, and the header before it takes the file beyond
        // 10240 bytes. The inner block closes the stream, so the text is on disk before it is read
        // and measured.
        std::ofstream pad(logfile, std::ios::app);
        pad << std::string(10240, '#') << "\n";
    }
    const std::string full = log();
    record(0);  // not written at level 1, but the file is measured
    ASSERT_TRUE(dir.exists(generation(0)));
    // Equality with the text read before the call shows that the filtered record left no trace in
    // the rotated file.
    EXPECT_EQ(vigildtest::bunzip(dir.path(generation(0))), full);
    EXPECT_EQ(log().find("\tOK\t"), std::string::npos);
}

TEST_F(LogfileTest, KeepsTheLogWhenCompressionFailsAndRotatesWithTheNextRecord)
{
    gdata_set_logsize(10240);
    logfile_init();
    // A directory where the temporary compressed file should go makes the
    // compression fail.
    std::filesystem::create_directory(dir.path("logfile.rotate.tmp"));
    for (int i = 0; i < 1000; ++i)
        record(0);
    EXPECT_FALSE(dir.exists(generation(0)));
    const std::string kept = log();
    // Growth well past the limit proves that records are still appended after a failed rotation,
    // rather than being dropped or the log being emptied.
    EXPECT_GT(kept.size(), 10240u + 500u);

    std::filesystem::remove(dir.path("logfile.rotate.tmp"));
    // With the obstacle gone a single record is enough to try again, and the generation holds all
    // the kept text plus that record.
    record(0);
    ASSERT_TRUE(dir.exists(generation(0)));
    const std::string rotated = vigildtest::bunzip(dir.path(generation(0)));
    EXPECT_EQ(rotated.compare(0, kept.size(), kept), 0);
    EXPECT_EQ(linesOf(rotated.substr(kept.size())).size(), 1u);
}

TEST_F(LogfileTest, WritesToStandardStreamsWithoutHeaderOrRotation)
{
    gdata_set_logfile("/dev/null");
    logfile_init();
    record(2);
    logfile_cleanup();
    // SetUp created logfile before the name was changed, hence one entry; it is empty because no
    // header was written to it.
    EXPECT_EQ(dir.entries(), 1u);  // only the log file of SetUp, untouched
    EXPECT_EQ(log(), "");
}

// file_rotate on prepared generations.
class RotateTest : public ::testing::Test {
protected:
    // The contents are plain text despite the bz2 name. Older generations are only moved, so a
    // readable label is enough to follow each one, and only generation 0 needs unpacking.
    void put(int k) { dir.write(generation(k), "generation " + std::to_string(k)); }
    std::string content(int k) const { return dir.read(generation(k)); }

    vigildtest::TraceCapture quiet;
    testtools::TempDirectory dir{"vigild-rotate"};
};

// A count of 20 means numbers 0 to 19. Each generation moves up by one, so the text of 18 ends in
// 19, the former 19 is lost and no number 20 appears.
TEST_F(RotateTest, DropsTheOldestOfAFullSetFirst)
{
    for (int k = 0; k < 20; ++k)
        put(k);
    dir.write("logfile", "the log\n");
    EXPECT_EQ(file_rotate(dir.path("logfile").c_str(), 20), 0);
    EXPECT_FALSE(dir.exists("logfile"));
    EXPECT_EQ(vigildtest::bunzip(dir.path(generation(0))), "the log\n");
    for (int k = 1; k < 20; ++k)
        EXPECT_EQ(content(k), "generation " + std::to_string(k - 1)) << k;
    EXPECT_FALSE(dir.exists(generation(20)));
}

// Generation 0 moves into the free number 1, which closes the gap, so 2 can stay where it is.
TEST_F(RotateTest, MovesOnlyTheGenerationsBelowTheFirstGap)
{
    put(0);
    put(2);
    dir.write("logfile", "the log\n");
    EXPECT_EQ(file_rotate(dir.path("logfile").c_str(), 20), 0);
    EXPECT_EQ(vigildtest::bunzip(dir.path(generation(0))), "the log\n");
    EXPECT_EQ(content(1), "generation 0");
    EXPECT_EQ(content(2), "generation 2");
    EXPECT_FALSE(dir.exists(generation(3)));
}

// A count of 0 is a value gdata_set_logcount accepts; the log is then removed without leaving a
// compressed copy.
TEST_F(RotateTest, DeletesTheLogWhenNoGenerationIsKept)
{
    dir.write("logfile", "the log\n");
    EXPECT_EQ(file_rotate(dir.path("logfile").c_str(), 0), 0);
    EXPECT_EQ(dir.entries(), 0u);
}

// Having nothing to rotate counts as success: both calls return 0 and create no file in the
// directory.
TEST_F(RotateTest, LeavesStreamsAndMissingFilesAlone)
{
    EXPECT_EQ(file_rotate(dir.path("missing").c_str(), 5), 0);
    EXPECT_EQ(file_rotate("STDERR", 5), 0);
    EXPECT_EQ(dir.entries(), 0u);
}

}  // namespace
