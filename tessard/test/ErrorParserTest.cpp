/*
 * Checks how fault codes of the power board are told apart as warnings or errors by means of an
 * XML file, listOfWarnings.conf. Each test writes the file, or leaves it out, in a temporary
 * directory and builds a parser for one system type on it. The parser takes the codes listed for
 * that type, and splitFaultCodes() sorts a list of faults by them. A file that is missing or
 * cannot be used gives no warning codes, so every fault then counts as an error.
 */
#include "tessard/src/issues/ErrorParser.hpp"

#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>

#include <set>
#include <syslog.h>
#include <vector>

using Kovanta_ChargePlatform::EvseSystemType;
using Kovanta_ChargePlatform::PowerBoardError;
using PowerBoardManager::ErrorParser;
using Codes = std::set<std::int32_t>;

namespace {

std::vector<PowerBoardError> faults(std::initializer_list<int> codes)
{
    std::vector<PowerBoardError> result;
    for (const int code : codes)
        result.push_back(PowerBoardError{code});
    return result;
}

// Two system types side by side, as the file lists them for every board kind.
const char* const twoTypes = R"(<HM><warnings><w>12</w><w>40</w></warnings></HM>
<HP><warnings><a>5</a></warnings><errors><e>7</e></errors></HP>
)";

}  // namespace

TEST(ErrorParser, ReadsTheWarningCodesOfTheBoardsSystemTypeOnly)
{
    // Home is found under HM and HomePlus under HP. The names of the elements inside warnings do
    // not matter, but the list is taken whole or not at all: in the rows with "none" and
    // 99999999999, which is too large for 32 bits, the valid 9 before it is lost too. Text after
    // the digits is no such failure, so " 12abc" gives 12.
    struct Case {
        const char* name;
        const char* xml;
        EvseSystemType type;
        Codes expected;
    } const cases[] = {
        {"first of two types", twoTypes, EvseSystemType::Home, {12, 40}},
        {"second of two types, other elements ignored", twoTypes, EvseSystemType::HomePlus, {5}},
        {"type without an element", twoTypes, EvseSystemType::Business, {}},
        {"system type without a name", twoTypes, EvseSystemType{42}, {}},
        {"text read like stoi", "<HM><warnings><w> 12abc</w><w>-3</w></warnings></HM>", EvseSystemType::Home,
         {12, -3}},
        {"attributes of a child are not looked at", R"(<HM><warnings><w id="x">9</w></warnings></HM>)",
         EvseSystemType::Home, {9}},
        {"attribute on warnings empties the list", R"(<HM><warnings kind="x"><w>9</w></warnings></HM>)",
         EvseSystemType::Home, {}},
        {"comment inside warnings empties the list", "<HM><warnings><!-- c --><w>9</w></warnings></HM>",
         EvseSystemType::Home, {}},
        {"child without digits empties the list", "<HM><warnings><w>9</w><w>none</w></warnings></HM>",
         EvseSystemType::Home, {}},
        {"number out of range empties the list", "<HM><warnings><w>9</w><w>99999999999</w></warnings></HM>",
         EvseSystemType::Home, {}},
        {"malformed XML", "<HM><warnings><w>9</w></HM>", EvseSystemType::Home, {}},
        {"empty file", "", EvseSystemType::Home, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::TempDirectory directory;
        // Written before the parser is built, into a directory of this row's own, so that no file
        // of an earlier row can be read.
        directory.write("listOfWarnings.conf", c.xml);
        EXPECT_EQ(ErrorParser(c.type, directory.path()).warningCodes(), c.expected);
    }
}

TEST(ErrorParser, AMissingOrUnreadableFileGivesNoWarningCodes)
{
    testtools::TempDirectory directory;
    // Given with a trailing slash here and without one elsewhere. The resulting path must be the
    // same, with no doubled slash.
    const ErrorParser missing(EvseSystemType::Home, directory.path() + "/");
    EXPECT_EQ(missing.path(), directory.path("listOfWarnings.conf"));
    EXPECT_TRUE(missing.warningCodes().empty());

    // A directory where the file should be cannot be read as a file.
    std::filesystem::create_directory(directory.path("listOfWarnings.conf"));
    // The path exists but is not a file, and this must end in an empty list rather than an
    // exception.
    EXPECT_TRUE(ErrorParser(EvseSystemType::Home, directory.path()).warningCodes().empty());
}

TEST(ErrorParser, SaysOnceWhenTheListIsMissingAndWhatThatMeans)
{
    // The field lines is the expected number of warnings in the journal. The third row has a file
    // without an entry for Home, which is not a missing file and stays silent.
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        std::size_t lines;
    } const cases[] = {
        {"missing", nullptr, 1},
        {"present", "<HM><warnings><w>9</w></warnings></HM>", 0},
        {"present without an entry for the type", "<HP><warnings><w>9</w></warnings></HP>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::TempDirectory directory;
        if (c.content)
            directory.write("listOfWarnings.conf", c.content);
        // Must exist before the parser, which writes its line while it is being constructed;
        // nothing else is called on it here.
        testtools::JournalCapture journal;
        const ErrorParser parser(EvseSystemType::Home, directory.path());
        EXPECT_EQ(journal.count(directory.path("listOfWarnings.conf") +
                                    " is missing: no fault code of the board counts as a warning, every one is "
                                    "reported as an error",
                                LOG_WARNING),
                  c.lines);
        // Counts every warning, whatever its text, so that no second one with other words slips
        // through.
        EXPECT_EQ(journal.messages(LOG_WARNING).size(), c.lines);
    }
}

TEST(ErrorParser, SplitsFaultCodesIntoErrorsAndWarningsKeepingTheirOrder)
{
    testtools::TempDirectory directory;
    directory.write("listOfWarnings.conf", twoTypes);
    const ErrorParser parser(EvseSystemType::Home, directory.path());

    // Starts with one entry to show that the split appends to its output lists and does not
    // replace them.
    std::vector<PowerBoardError> errors = faults({1});
    std::vector<PowerBoardError> warnings;
    // The codes for Home are 12 and 40. So 40 and 12 go to the warnings in the order of the input,
    // not sorted, and 3 and 7 go to the errors.
    parser.splitFaultCodes(faults({40, 3, 12, 7}), errors, warnings);
    EXPECT_EQ(errors, faults({1, 3, 7}));  // appended after what was there
    EXPECT_EQ(warnings, faults({40, 12}));

    // There is no such directory and hence no list, so even 12, a warning above, comes out as an
    // error.
    const ErrorParser empty(EvseSystemType::Home, directory.path("nowhere"));
    // Needed because the next split would otherwise append to the results of the first.
    errors.clear();
    warnings.clear();
    empty.splitFaultCodes(faults({3, 12}), errors, warnings);
    EXPECT_EQ(errors, faults({3, 12}));
    EXPECT_TRUE(warnings.empty());
}
