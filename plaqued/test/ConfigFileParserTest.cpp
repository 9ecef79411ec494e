// Reading the entry list and the board files, printing the board
// information block, and writing a value back.
#include "plaqued/src/ConfigFileParser.hpp"

#include "JournalCapture.hpp"
#include "TempDirectory.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace plaqued {
namespace {

// 0x34 0x12 0x56 0x78 at bytes 6..9.
const std::string fuseBytes = std::string("\x00\x00\x00\x00\x00\x00\x34\x12\x56\x78", 10);

// JsonCpp's operator>> throws on malformed text, so a slip in a test's JSON ends that test rather
// than passing as a null value.
Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    in >> value;
    return value;
}

class BoardFiles : public ::testing::Test {
protected:
    // One list element over `file` (written with `bytes`).
    Json::Value element(const std::string& fields, const std::string& bytes)
    {
        // The file name is the same each time, so an element has to be read before the next one is
        // made.
        const std::string path = dir.write("board", bytes);
        // With empty `fields` the text has a comma right before the closing brace, which the JSON
        // reader must accept; the "no location" row depends on it.
        return parseJson("{\"name\": \"X\", \"path\": \"" + path + "\", " + fields + "}");
    }

    testtools::TempDirectory dir{"plaqued-test"};
    testtools::JournalCapture journal;
};

struct ReadCase {
    const char* what;
    std::string fields;
    std::string bytes;
    std::string value;
};

TEST_F(BoardFiles, ReadsEachKindOfValueFromItsFile)
{
    // 4660 is 0x1234, the bytes 0x34 0x12 read with the low byte first. The star row reads the
    // single byte 0x12, that is 18, which has no key of its own.
    const std::string translate = "\"translate\": {\"4660\": \"rev B\", \"*\": \"other\"}";
    // Up to four bytes form a little-endian number: 0x34 alone is 52, and all four give
    // 0x78561234, or 2018906676. Longer values are hex in file order. The rows with offset 16,
    // written as "0x10", "16", "020" and a number, skip 16 zero bytes and read the 7 behind them.
    // "File too short" asks for bytes 6 to 13 of a ten-byte file.
    const std::vector<ReadCase> cases = {
        {"par: first line", "\"location\": \"par\"", "AB12\nsecond\n", "AB12"},
        {"par: no line feed", "\"location\": \"par\"", "AB12", "AB12"},
        {"par: blanks and CR kept", "\"location\": \"par\"", " A \r\n", " A \r"},
        {"par: translate ignored", "\"location\": \"par\", " + translate, "4660\n", "4660"},
        {"fuses: two bytes at 6", "\"location\": \"fuses\", \"offset\": 6, \"length\": 2", fuseBytes, "4660"},
        {"fuses: translated", "\"location\": \"fuses\", \"offset\": 6, \"length\": 2, " + translate, fuseBytes,
         "rev B"},
        {"fuses: star", "\"location\": \"fuses\", \"offset\": 7, \"length\": 1, " + translate, fuseBytes, "other"},
        {"fuses: one byte", "\"location\": \"fuses\", \"offset\": 6, \"length\": 1", fuseBytes, "52"},
        {"fuses: length 0", "\"location\": \"fuses\", \"offset\": 6, \"length\": 0", fuseBytes, "0"},
        {"fuses: four bytes", "\"location\": \"fuses\", \"offset\": 6, \"length\": 4", fuseBytes, "2018906676"},
        {"fuses: hex beyond 4", "\"location\": \"fuses\", \"offset\": 0, \"length\": 6",
         std::string("\x00\x0a\x20\xff\x01\x02", 6), "000a20ff0102"},
        {"fuses: offset 0x10", "\"location\": \"fuses\", \"offset\": \"0x10\", \"length\": 1",
         std::string(16, '\0') + "\x07", "7"},
        {"fuses: offset text 16", "\"location\": \"fuses\", \"offset\": \"16\", \"length\": 1",
         std::string(16, '\0') + "\x07", "7"},
        {"fuses: offset octal 020", "\"location\": \"fuses\", \"offset\": \"020\", \"length\": 1",
         std::string(16, '\0') + "\x07", "7"},
        {"fuses: offset number 16", "\"location\": \"fuses\", \"offset\": 16, \"length\": 1",
         std::string(16, '\0') + "\x07", "7"},
        {"fuses: file too short", "\"location\": \"fuses\", \"offset\": 6, \"length\": 8", fuseBytes, ""},
        {"fuses: offset beyond the end", "\"location\": \"fuses\", \"offset\": 100, \"length\": 1", fuseBytes, ""},
        {"fuses: offset beyond 32 bits reads 0", "\"location\": \"fuses\", \"offset\": \"0x100000000\", \"length\": 1",
         "\x05", "5"},
        {"other location", "\"location\": \"text\"", "AB12\n", ""},
        {"no location", "", "AB12\n", ""},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ConfigFileParser::getValueInPathFile(element(c.fields, c.bytes)), c.value);
    }
}

TEST_F(BoardFiles, ReadsAMissingFileAsEmpty)
{
    for (const char* location : {"par", "fuses"}) {
        SCOPED_TRACE(location);
        // Nothing is written at this path. Length 2 makes the fuses case ask for real bytes, as
        // length 0 gives "0" when the file exists.
        const auto e = parseJson(std::string("{\"path\": \"") + dir.path("missing") + "\", \"location\": \"" +
                                 location + "\", \"length\": 2}");
        EXPECT_EQ(ConfigFileParser::getValueInPathFile(e), "");
    }
}

// Conversion stops at the first character that does not fit, so "12abc" gives 12 without a record;
// text without digits or beyond the 64-bit range is logged. "020" is octal: 2 times 8.
TEST_F(BoardFiles, ConvertsOffsetsWithTheirBaseAndLogsBadOnes)
{
    const struct {
        std::string text;
        std::int64_t value;
        const char* logged;  // priority-3 message, or nullptr
    } cases[] = {
        {"", 0, nullptr},
        {"16", 16, nullptr},
        {"0x10", 16, nullptr},
        {"020", 16, nullptr},
        {"  -4", -4, nullptr},
        {"12abc", 12, nullptr},
        {"abc", 0, "Invalid-Argument: could not convert value: abc"},
        {"99999999999999999999", 0, "Out-Of-Range: could not convert value: 99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this, a record from an earlier row could satisfy this one or spoil a row that
        // expects none.
        journal.clear();
        EXPECT_EQ(ConfigFileParser::convert(c.text), c.value);
        if (c.logged)
            EXPECT_TRUE(journal.contains(3, c.logged));
        else
            EXPECT_TRUE(journal.messages(3).empty());
    }
}

TEST_F(BoardFiles, LogsAnOffsetBeyond32BitsAndReadsItAs0)
{
    // 4294967296 is 2 to the power of 32, one more than 32 bits can hold. It fits convert's 64-bit
    // result, so the refusal comes from a narrower limit on offsets. The read then starts at byte
    // 0 and finds 9.
    const auto e = element("\"location\": \"fuses\", \"offset\": 4294967296, \"length\": 1", "\x09");
    EXPECT_EQ(ConfigFileParser::getValueInPathFile(e), "9");
    EXPECT_TRUE(journal.contains(3, "Out-Of-Range: could not convert value: 4294967296"));
}

TEST(BoardInfoEntry, DumpsElevenLabelledLinesWithoutThePath)
{
    BoardInfoEntry entry;
    entry.name = "Serial";
    entry.interface = "Board";
    entry.objectPath = "a";
    // Set although it must not appear: the comparison of the whole text below fails on any extra
    // line.
    entry.path = "/secret/path";
    entry.location = "fuses";
    entry.offset = 0x1f;
    entry.length = 2;
    entry.type = "u";
    entry.content = "42";
    entry.isRead = true;
    entry.isSignal = true;
    EXPECT_EQ(entry.dump(), "name:       Serial\n"
                            "interface:  Board\n"
                            "objectPath: a\n"
                            "location:   fuses\n"
                            "offset:     0x0000001f\n"
                            "length:     2\n"
                            "type:       u\n"
                            "content:    42\n"
                            "isRead:     1\n"
                            "isWrite:    0\n"
                            "isSignal:   1\n");
}

// Feeds whole lists to parseData and catches the printed block in a string.
class EntryList : public ::testing::Test {
protected:
    bool parse(const std::string& list)
    {
        const std::string path = dir.write("list.json", list);
        return parser.parseData(path);
    }

    testtools::TempDirectory dir{"plaqued-test"};
    testtools::JournalCapture journal;
    // Declared before parser, which keeps a reference to it: members are destroyed in reverse
    // order, so the stream outlives the parser.
    std::ostringstream out;
    ConfigFileParser parser{out};
};

TEST_F(EntryList, PrintsTheBoardInformationBlock)
{
    const std::string serial = dir.write("serial", "AB12\nsecond\n");
    ASSERT_TRUE(parse("// the board\n[\n"
                      " {\"name\": \"Serial\", \"interface\": \"Board\", \"path\": \"" + serial +
                      "\", \"location\": \"par\", \"type\": \"s\", \"read\": true},\n"
                      " {\"name\": \"AVeryLongPropertyNameOver24\", \"interface\": \"Board\"}\n"
                      "] text after the list"));
    // Names are padded to 24 columns: Serial gets 18 blanks, while the 27-character name is
    // neither cut nor padded. The second entry has no location, so its value is empty, but its
    // line is still printed.
    EXPECT_EQ(out.str(), "#### Begin board information ####\n"
                         "Serial                  : AB12\n"
                         "AVeryLongPropertyNameOver24: \n"
                         "#### End board information ####\n");
    ASSERT_EQ(parser.entries().size(), 2u);
    EXPECT_EQ(parser.entries()[0].content, "AB12");
    EXPECT_TRUE(parser.entries()[0].isRead);
    EXPECT_FALSE(parser.entries()[0].isWrite);
    EXPECT_TRUE(journal.contains(6, "Current Entry: Serial"));
}

TEST_F(EntryList, GivesNoEntriesForAnEmptyArrayOrAPlainValue)
{
    // A root that is no array counts as an empty list, even an object that looks like a single
    // entry. The frame lines are printed all the same.
    for (const char* list : {"[]", "42", "{\"name\": \"X\"}"}) {
        SCOPED_TRACE(list);
        out.str("");
        ASSERT_TRUE(parse(list));
        EXPECT_TRUE(parser.entries().empty());
        EXPECT_EQ(out.str(), "#### Begin board information ####\n#### End board information ####\n");
    }
}

TEST_F(EntryList, RefusesListsThatCannotBePublished)
{
    // One bad entry refuses the whole list. A length must be a number, although an offset may be
    // text. The name with a quote would break the single-quoted attributes that
    // DBusServices::generateXMLFile writes.
    const struct {
        const char* what;
        std::string list;
    } cases[] = {
        {"not JSON", "[{\"name\": "},
        {"empty file", ""},
        {"element not an object", "[1]"},
        {"length as text", "[{\"name\": \"A\", \"interface\": \"B\", \"length\": \"2\"}]"},
        {"read as text", "[{\"name\": \"A\", \"interface\": \"B\", \"read\": \"yes\"}]"},
        {"name as object", "[{\"name\": {}, \"interface\": \"B\"}]"},
        {"property name with a quote", "[{\"name\": \"A'B\", \"interface\": \"B\"}]"},
        {"empty property name", "[{\"interface\": \"B\"}]"},
        {"empty interface", "[{\"name\": \"A\"}]"},
        {"interface with a blank", "[{\"name\": \"A\", \"interface\": \"B C\"}]"},
        {"object path with a leading slash", "[{\"name\": \"A\", \"interface\": \"B\", \"objectpath\": \"/a\"}]"},
        {"object path with a dot", "[{\"name\": \"A\", \"interface\": \"B\", \"objectpath\": \"a.b\"}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out.str("");
        journal.clear();
        EXPECT_FALSE(parse(c.list));
        EXPECT_EQ(out.str(), "");
        EXPECT_FALSE(journal.messages(3).empty());
    }
    EXPECT_FALSE(parser.parseData(dir.path("missing.json")));
    EXPECT_TRUE(journal.contains(3, "Error in parsing"));
}

// The tests address entries by list position: 0 a plain file, 1 fuses in that same file, 2 a path
// in a missing directory, 3 a device, 4 a symbolic link. Inserting an entry before the end shifts
// these numbers.
class Writing : public EntryList {
protected:
    void SetUp() override
    {
        file = dir.write("value", "5\n");
        ::chmod(file.c_str(), 0640);
        // A board file named through a relative symbolic link.
        ::chmod(dir.write("board/linked", "6\n").c_str(), 0600);
        // The system resolves the relative target from the link's own directory, not from the
        // working directory of the test. A failed assertion here skips the test body.
        ASSERT_EQ(::symlink("board/linked", dir.path("link").c_str()), 0);
        ASSERT_TRUE(parse("[{\"name\": \"Value\", \"interface\": \"Board\", \"path\": \"" + file +
                          "\", \"location\": \"par\", \"type\": \"u\", \"read\": true, \"write\": true},"
                          " {\"name\": \"Fuse\", \"interface\": \"Board\", \"path\": \"" + file +
                          "\", \"location\": \"fuses\", \"length\": 1, \"write\": true},"
                          " {\"name\": \"Gone\", \"interface\": \"Board\", \"path\": \"" + dir.path("no/dir/file") +
                          "\", \"location\": \"par\", \"write\": true},"
                          " {\"name\": \"Null\", \"interface\": \"Board\", \"path\": \"/dev/null\","
                          " \"location\": \"par\", \"write\": true},"
                          " {\"name\": \"Linked\", \"interface\": \"Board\", \"path\": \"" + dir.path("link") +
                          "\", \"location\": \"par\", \"type\": \"u\", \"read\": true, \"write\": true}]"));
    }

    std::string file;
};

TEST_F(Writing, ReplacesTheFileOrTheOneALinkNamesAndKeepsItsMode)
{
    const struct {
        const char* what;
        std::size_t index;
        const char* written;  // the regular file that gets the value
        mode_t mode;
    } cases[] = {
        {"a regular file", 0, "value", 0640},
        {"a symbolic link: the file it names, the link stays", 4, "board/linked", 0600},
    };
    const std::size_t entries = dir.entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        parser.updateValueInPathFile(c.index, "42");
        EXPECT_EQ(dir.read(c.written), "42\n");
        EXPECT_EQ(parser.entries()[c.index].content, "42");
        // lstat does not follow links, so this looks at the written path itself and not at
        // something it might point to.
        struct stat status {};
        ASSERT_EQ(::lstat(dir.path(c.written).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(dir.entries(), entries) << "a temporary file was left behind";
        // A temporary file for the linked entry could also be left beside the link's target, so
        // that directory is counted too; "linked" is its only file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("board")), {}), 1)
            << "a temporary file was left behind";
    }
    // Renaming over the link's own path would have turned the link into a regular file and left
    // board/linked at 6.
    struct stat linkStatus {};
    ASSERT_EQ(::lstat(dir.path("link").c_str(), &linkStatus), 0);
    EXPECT_TRUE(S_ISLNK(linkStatus.st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(dir.path("link")), "board/linked");
}

TEST_F(Writing, WritesADeviceInPlace)
{
    // The device discards what it gets, so nothing can be read back; the entry's new content shows
    // that the write went through. A rename over the path would leave a regular file where the
    // check below expects a character device.
    parser.updateValueInPathFile(3, "x");
    EXPECT_EQ(parser.entries()[3].content, "x");
    struct stat status {};
    ASSERT_EQ(::stat("/dev/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST_F(Writing, RefusesFusesLineFeedsAndFailedWritesAndKeepsTheOldValue)
{
    // A "par" value is read back as its first line only, so "7\n8" would return as 7. The list has
    // five entries, which puts index 9 past its end.
    const struct {
        const char* what;
        std::size_t index;
        std::string value;
    } cases[] = {
        {"fuses", 1, "7"},
        {"line feed", 0, "7\n8"},
        {"directory missing", 2, "7"},
        {"no such entry", 9, "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, as a reference would follow a change and compare equal to itself. The size check
        // keeps index 9 away from the vector.
        const std::string before = c.index < parser.entries().size() ? parser.entries()[c.index].content : "";
        EXPECT_THROW(parser.updateValueInPathFile(c.index, c.value), ConfigFileParser::WriteError);
        if (c.index < parser.entries().size()) {
            EXPECT_EQ(parser.entries()[c.index].content, before);
        }
        // The fuses entry names this file too, so a write let through for it would show here.
        EXPECT_EQ(dir.read("value"), "5\n");
    }
}

}  // namespace
}  // namespace plaqued
