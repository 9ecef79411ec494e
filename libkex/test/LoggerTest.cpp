/*
 * Checks what a log call hands to its output function and how that function can be replaced. A
 * capture object stands in for the journal while it lives, and its entries are then compared field
 * by field. The last test installs the standard error printer instead and reads the text back
 * through a redirected descriptor. The output function is shared state, so each replacement has to
 * be undone before the next test.
 */
#include <JournalCapture.hpp>

#include <kex/logging/Logger.hpp>

#include <systemd/sd-journal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// A second call site, in another function, so the test can show that the caller's place does not
// reach the entry.
void logFromSomewhereElse() { logging::log(LOG_ERR, "Tolerance values are out of range for %s region", "EU"); }

TEST(Logger, NamesItselfAsTheLocationOfEveryEntry)
{
    testtools::JournalCapture journal;
    logging::log(LOG_DEBUG, "Opened serial port %s", "/dev/ttymxc2");
    logFromSomewhereElse();

    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        // Tied to the logger's own source: both entries carry this line although the calls stand
        // in different functions, so moving the code there changes the number.
        EXPECT_EQ(e.line, "CODE_LINE=126");
        EXPECT_EQ(e.function, "log");
        EXPECT_EQ(e.file.rfind("CODE_FILE=", 0), 0u);
        EXPECT_NE(e.file.find("logging/Logger"), std::string::npos) << e.file;
    }
    EXPECT_EQ(entries[0].file, entries[1].file);
}

TEST(Logger, PassesEveryPriorityAndFormatsTheArguments)
{
    testtools::JournalCapture journal;
    logging::log(7, "Set expectation of CRC usage for KEX communication: %d", 1);
    logging::log(3, "value %u of %lu, %s", 5u, 7ul, "text");
    logging::log(5, "100%% done");

    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].priority, 7);
    EXPECT_EQ(entries[0].message, "Set expectation of CRC usage for KEX communication: 1");
    EXPECT_EQ(entries[1].priority, 3);
    EXPECT_EQ(entries[1].message, "value 5 of 7, text");
    EXPECT_EQ(entries[2].message, "100% done");
}

TEST(Logger, WritesToTheJournalUnlessReplaced)
{
    EXPECT_EQ(logging::journalPrintFunction(), &sd_journal_print_with_location);
    {
        testtools::JournalCapture journal;
        EXPECT_NE(logging::journalPrintFunction(), &sd_journal_print_with_location);
    }
    EXPECT_EQ(logging::journalPrintFunction(), &sd_journal_print_with_location);
    // Without a journal daemon the entry is lost, but the caller goes on.
    logging::log(LOG_INFO, "no journal needed");
}

// What the process writes to standard error while `write` runs.
template <typename Write>
std::string standardErrorOf(Write write)
{
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    write();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // The redirected descriptor shares its file position with the capture, which therefore stands
    // behind the written text.
    std::rewind(capture);
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture))
        text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

TEST(Logger, PrintsToStandardErrorAsPriorityAndWholeText)
{
    // Long enough to show a cut if the text went through a small fixed buffer.
    const std::string longText(5000, 'x');
    const std::string written = standardErrorOf([&] {
        const auto journal = logging::setJournalPrintFunction(&logging::printToStandardError);
        logging::log(LOG_INFO, "Charging Daemon started ...");
        logging::log(LOG_DEBUG, "got %s: %d", "NumberPhases", 3);
        logging::log(LOG_ERR, "%s", longText.c_str());
        logging::setJournalPrintFunction(journal);
    });
    EXPECT_EQ(written, "<6>Charging Daemon started ...\n<7>got NumberPhases: 3\n<3>" + longText + "\n");
}

}  // namespace
