/*
 * Checks the fields of a journal record: first the shortening of source paths on its own, then
 * whole QLOG calls, whose records JournalCapture collects for comparison.
 */
#include "util/Log.hpp"

#include "JournalCapture.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, NamesTheSourceBelowTheTreeWithoutExtension)
{
    struct Case {
        const char* path;
        const char* field;
    };
    // The third path has two "/src/" folders and the last one counts. The fifth begins with "src/"
    // without a slash before it, and the sixth has no known folder, so its bare file name remains.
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
        EXPECT_EQ(util::codeFileField(c.path), c.field);
    }
}

// Returns the line of its QLOG call.
int logFromHere()
{
    // Call and return must share one line, or the returned number would not be that of the record.
    QLOG(LOG_WARNING, "value %d of %s", 7, "seven"); return __LINE__;
}

TEST(Log, WritesPriorityMessageLineAndFunctionOfTheCaller)
{
    testtools::JournalCapture journal;
    const int line = logFromHere();
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, LOG_WARNING);
    EXPECT_EQ(entries[0].message, "value 7 of seven");
    EXPECT_EQ(entries[0].file, "CODE_FILE=test/LogTest");
    // The number appears as digits because QLOG stringifies in two steps, which expands __LINE__
    // first.
    EXPECT_EQ(entries[0].line, "CODE_LINE=" + std::to_string(line));
    EXPECT_EQ(entries[0].function, "logFromHere");
}

TEST(Log, NamesOperatorCallInsideALambda)
{
    testtools::JournalCapture journal;
    [] { QLOG(LOG_INFO, "inside"); }();
    ASSERT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(journal.entries()[0].function, "operator()");
}

}  // namespace
