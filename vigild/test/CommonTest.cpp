// The common utilities: the list, the word splitter, the trace line, the
// root prefix of fixed paths and local time stamps.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "builtin/temperature.h"
#include "common.h"
#include "support/Capture.hpp"

namespace {

// Returns non-zero for a match, the reverse of strcmp(), because d_list_search() takes non-zero as
// found.
int equalsKey(const void* data, const void* key)
{
    return std::strcmp(static_cast<const char*>(data), static_cast<const char*>(key)) == 0;
}

TEST(CommonList, LinksSearchesAndUnlinksElements)
{
    // The head lives on the stack and carries no data. The searches below start at head.next,
    // since equalsKey() would pass its null data to strcmp().
    d_list head{nullptr, nullptr, -2, nullptr};
    d_list* a = d_list_create();
    d_list* b = d_list_create();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(b->id, a->id);
    // The elements only borrow these local arrays, so deleting an element must not free its data.
    char first[] = "first";
    char second[] = "second";
    a->data = first;
    b->data = second;
    EXPECT_EQ(d_list_add(&head, a), a);
    EXPECT_EQ(d_list_add(&head, b), b);  // newest first: head, b, a
    EXPECT_EQ(head.next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->prev, b);

    EXPECT_EQ(d_list_search(head.next, equalsKey, "first"), a);
    EXPECT_EQ(d_list_search(head.next, equalsKey, "third"), nullptr);
    // A missing compare function or key finds nothing rather than crashing.
    EXPECT_EQ(d_list_search(head.next, nullptr, "first"), nullptr);
    EXPECT_EQ(d_list_search(head.next, equalsKey, nullptr), nullptr);
    EXPECT_EQ(d_list_add(&head, nullptr), nullptr);

    // Removing joins the neighbours and clears the element's own links but does not free it, so b
    // can still be inspected and is deleted later.
    EXPECT_EQ(d_list_remove(b), b);
    EXPECT_EQ(head.next, a);
    EXPECT_EQ(a->prev, &head);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->prev, nullptr);
    // Unlinked before it is freed, so the head is never left pointing to released memory.
    d_list_delete(d_list_remove(a));
    d_list_delete(b);
    EXPECT_EQ(head.next, nullptr);
    EXPECT_EQ(d_list_delete(nullptr), 0);
}

TEST(CommonText, SplitsWordsAndEndsTheListWhenThereIsRoom)
{
    char text[] = "a  b\tc";
    // Eight places for three words leave room for the null end mark checked below.
    char* words[8];
    EXPECT_EQ(str_tokenize(text, words, 8), 3);
    EXPECT_STREQ(words[0], "a");
    EXPECT_STREQ(words[1], "b");
    EXPECT_STREQ(words[2], "c");
    EXPECT_EQ(words[3], nullptr);

    char again[] = "a  b\tc";
    // The third place holds a marker outside the limit of 2 passed below. It is only compared,
    // never followed, and shows any write past the limit.
    char* two[3] = {nullptr, nullptr, reinterpret_cast<char*>(0x1)};
    EXPECT_EQ(str_tokenize(again, two, 2), 2);
    EXPECT_STREQ(two[1], "b");
    EXPECT_EQ(two[2], reinterpret_cast<char*>(0x1));  // untouched: no room for an end mark
}

TEST(CommonTrace, WritesTheLineFormatAndCutsLongMessages)
{
    vigildtest::TraceCapture capture;
    TRACE(1, "value %d", 42);
    TRACE(2, "%s", std::string(3000, 'x').c_str());
    ASSERT_EQ(capture.lines().size(), 2u);
    const std::string& line = capture.lines()[0];
    // rfind() with position 0 can match only at the start, so this tests the prefix of the line.
    EXPECT_EQ(line.rfind("(1) [", 0), 0u) << line;
    EXPECT_NE(line.find(" CommonTest.cpp: "), std::string::npos) << line;
    EXPECT_NE(line.find("value 42"), std::string::npos) << line;
    // The limit applies to the whole line, including level, time and file name, and not to the
    // message alone.
    EXPECT_EQ(capture.lines()[1].size(), 1022u);
}

TEST(CommonTrace, NamesFilesAloneWhereverTheTreeLives)
{
    // A tree checked out below a folder named "src", and the relative paths
    // a compiler launcher may hand the compiler, change no name: files by
    // their base name, the daemon's sources as the build names them.
    const struct {
        const char* file;
        const char* shown;
    } cases[] = {
        {"/home/dev/src/wallbox/vigild/test/CommonTest.cpp", "CommonTest.cpp"},
        {"/src/wallbox/vigild/src/builtin/load.c", "load.c"},
        {"../../vigild/test/support/Capture.cpp", "Capture.cpp"},
        {"./main.c", "main.c"},
        {"builtin/load.c", "builtin/load.c"},
        {"scheduler.c", "scheduler.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        vigildtest::TraceCapture capture;
        // Called directly because TRACE would put in this file's own name.
        trace_line(2, c.file, "f", 7, "text");
        ASSERT_EQ(capture.lines().size(), 1u);
        // The space before and the colon after the name make the match exact: a line showing a
        // longer path ending in "/load.c" would not pass for "load.c".
        EXPECT_NE(capture.lines()[0].find(std::string(" ") + c.shown + ": f(7) text"), std::string::npos)
            << capture.lines()[0];
    }
}

TEST(CommonTrace, NamesTheDaemonsSourcesByTheirPathBelowSrc)
{
    vigildtest::TraceCapture capture;
    // A root that does not exist makes the reading fail, and so draws a trace line from a real
    // daemon source with the file name its build gave it.
    root_prefix_set("/nonexistent/vigild-trace-root");
    task t{};
    t.parameter = "/sys/class/thermal/thermal_zone0/temp";
    EXPECT_EQ(temperature_exec(&t), -1);
    // Reset before the ASSERT, which may leave the test early and would pass the prefix on to
    // later tests.
    root_prefix_set(nullptr);
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_NE(capture.lines().back().find(" builtin/temperature.c: temperature_exec("), std::string::npos)
        << capture.lines().back();
}

TEST(CommonPath, PutsTheTestRootBeforeFixedPaths)
{
    char path[64];
    root_prefix_set("/tmp/fixture");
    EXPECT_EQ(root_path(path, sizeof(path), "/proc/meminfo"), 0);
    EXPECT_STREQ(path, "/tmp/fixture/proc/meminfo");
    // The joined path has 12 + 13 = 25 characters and needs 26 bytes, so 10 must be refused.
    EXPECT_EQ(root_path(path, 10, "/proc/meminfo"), -1);
    root_prefix_set("");
    EXPECT_EQ(root_path(path, sizeof(path), "/proc/meminfo"), 0);
    EXPECT_STREQ(path, "/proc/meminfo");
    // The prefix is shared by the whole process, so it is cleared for the tests that follow.
    root_prefix_set(nullptr);
}

TEST(CommonTime, FormatsLocalTimeOrReportsNoRoom)
{
    char buffer[32];
    EXPECT_GT(time_string(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S"), 0);
    // Ten characters of date, a space and eight of time make 19.
    EXPECT_EQ(std::strlen(buffer), 19u);
    EXPECT_EQ(time_string(buffer, 4, "%Y-%m-%d"), -1);
}

}  // namespace
