// lumend's journal records keep the fields of libkex's journal function.

#include "framework/Logger.hpp"

#include <JournalCapture.hpp>
#include <kex/logging/Logger.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

namespace {

// The process logger with lumend's fields, as main starts it.
class LumendLog : public ::testing::Test {
protected:
    // The logger is one object shared by the whole process, so fields set here would carry over
    // into later tests; TearDown puts an empty set back.
    void SetUp() override { framework::processLogger().setFields(framework::kexJournalFields()); }
    void TearDown() override { framework::processLogger().setFields({}); }
};

TEST_F(LumendLog, WritesWithTheFixedLocationOfTheFoundationLogger)
{
    // The capture is created before the first log call, so that the records below land in it.
    testtools::JournalCapture journal;
    WALLBOX_LOG(LOG_INFO, "Charging Daemon started ...");
    WALLBOX_LOG(LOG_DEBUG, "adding new profile %d", 42);
    WALLBOX_LOG(LOG_WARNING, "Configuration %s is readonly!", std::string("MaxChargingProfilesInstalled").c_str());
    WALLBOX_LOG(LOG_ERR, "config entry \"%s\" unknown!", "Key");

    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 4u);
    // The four calls stand on different source lines of a test body, yet each record must carry
    // the same file, line and function: the location comes from the fields set in SetUp, not from
    // the call site.
    for (const auto& e : entries) {
        EXPECT_EQ(e.file, logging::codeFileField);
        EXPECT_EQ(e.line, "CODE_LINE=126");
        EXPECT_EQ(e.function, "log");
    }
    // Entries are compared by index, so this also checks that records arrive in call order.
    EXPECT_EQ(entries[0].priority, LOG_INFO);
    EXPECT_EQ(entries[0].message, "Charging Daemon started ...");
    EXPECT_EQ(entries[1].priority, LOG_DEBUG);
    EXPECT_EQ(entries[1].message, "adding new profile 42");
    EXPECT_EQ(entries[2].priority, LOG_WARNING);
    EXPECT_EQ(entries[2].message, "Configuration MaxChargingProfilesInstalled is readonly!");
    EXPECT_EQ(entries[3].priority, LOG_ERR);
    EXPECT_EQ(entries[3].message, "config entry \"Key\" unknown!");
}

// Error texts are logged as "%s" values: a percent sign in them is no
// conversion.
TEST_F(LumendLog, WritesAnErrorTextUnchanged)
{
    // The samples cover conversions with no matching argument, a lone percent sign and an empty
    // text, which must still give one record.
    const std::string texts[] = {
        "No such node (name)",
        "100% sure: %s %d %n %%",
        "%",
        "",
        "Read Profile Json failed! profiles.json(1): expected value",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // A fresh capture per text keeps earlier records out, so the comparison below expects
        // exactly one message.
        testtools::JournalCapture journal;
        WALLBOX_LOG(LOG_ERR, "%s", text.c_str());
        EXPECT_EQ(journal.messages(LOG_ERR), std::vector<std::string>{text});
    }
}

TEST_F(LumendLog, PassesAValueWithPercentSignsAsItStands)
{
    testtools::JournalCapture journal;
    // Formatting happens once: the %s and %n brought in by the argument must not be expanded in a
    // second pass.
    WALLBOX_LOG(LOG_ERR, "Read Configuration Json failed! %s", std::string("bad %s %n").c_str());
    EXPECT_EQ(journal.messages(LOG_ERR), std::vector<std::string>{"Read Configuration Json failed! bad %s %n"});
}

}  // namespace
