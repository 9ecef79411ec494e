// The issue catalogue that is installed with the system (data/Error_Mapping.json),
// read by morvend's own catalogue code: it must know every identifier that
// the issue publishers raise, or their issues are never signalled nor listed
// with kind, text and OCPP code.
#include "issues/IssueCatalog.hpp"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using morvend::issues::IssueCatalog;

namespace {

// The string literals of a C or C++ source, comments left out.
std::vector<std::string> stringLiterals(const std::string& source)
{
    std::vector<std::string> literals;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos)
                break;
        } else if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i + 2);
            if (i == std::string::npos)
                break;
            ++i;
        } else if (source[i] == '\'' && !(i > 0 && std::isalnum(static_cast<unsigned char>(source[i - 1])))) {
            // A character literal (a quote after a digit separates digits).
            for (++i; i < source.size() && source[i] != '\''; ++i)
                i += source[i] == '\\' ? 1 : 0;
        } else if (source[i] == '"' && i > 0 && source[i - 1] == 'R') {
            // A raw string: R"delimiter( ... )delimiter"
            const size_t open = source.find('(', i);
            if (open == std::string::npos)
                break;
            const std::string end = ")" + source.substr(i + 1, open - i - 1) + "\"";
            const size_t close = source.find(end, open);
            if (close == std::string::npos)
                break;
            literals.push_back(source.substr(open + 1, close - open - 1));
            i = close + end.size() - 1;
        } else if (source[i] == '"') {
            std::string literal;
            for (++i; i < source.size() && source[i] != '"'; ++i) {
                if (source[i] == '\\')
                    literal += source[i++];
                literal += source[i];
            }
            literals.push_back(literal);
        }
    }
    return literals;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Identifiers that are formatted from a number, by their prefix: the numbers
// the code can format. A prefix that is not here fails the test until its
// range is added.
const std::map<std::string, std::pair<int, int>> formattedRanges = {
    // tessard: "PB%02d" of each fault code the power board reports, the bit
    // numbers of its 64-bit fault word.
    {"PB", {0, 63}},
};

bool isUpperLetter(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "CB00", "PB104", "CBnn": an issue identifier of the com board or the power
// board, two or more digits or "nn" after the prefix.
bool isLiteralId(const std::string& text)
{
    if (text.size() < 4 || (text.compare(0, 2, "CB") != 0 && text.compare(0, 2, "PB") != 0))
        return false;
    const std::string rest = text.substr(2);
    return rest == "nn" || std::all_of(rest.begin(), rest.end(), isDigit);
}

// The prefix of the first identifier that `text` formats from a number
// ("PB%02d" gives "PB"), or "" for none.
std::string formattedPrefix(const std::string& text)
{
    for (size_t percent = text.find('%'); percent != std::string::npos; percent = text.find('%', percent + 1)) {
        size_t end = percent + 1;
        while (end < text.size() && isDigit(text[end]))
            ++end;
        if (percent >= 2 && end < text.size() && text[end] == 'd' && isUpperLetter(text[percent - 2]) &&
            isUpperLetter(text[percent - 1]))
            return text.substr(percent - 2, 2);
    }
    return {};
}

// What the C++ sources below `folder` raise: literal identifiers ("CB00") and
// identifiers formatted with a two-letter prefix ("PB%02d").
std::set<std::string> raisedInSources(const std::string& folder)
{
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp")
            continue;
        for (const std::string& literal : stringLiterals(readFile(entry.path()))) {
            SCOPED_TRACE(entry.path().string() + ": \"" + literal + "\"");
            if (isLiteralId(literal)) {
                ids.insert(literal);
                continue;
            }
            const std::string prefix = formattedPrefix(literal);
            if (prefix.empty())
                continue;
            const auto range = formattedRanges.find(prefix);
            if (range == formattedRanges.end()) {
                ADD_FAILURE() << "an identifier formatted with the prefix " << prefix
                              << ": add the numbers it takes to formattedRanges";
                continue;
            }
            for (int number = range->second.first; number <= range->second.second; ++number) {
                char id[16];
                std::snprintf(id, sizeof id, "%s%02d", prefix.c_str(), number);
                ids.insert(id);
            }
        }
    }
    return ids;
}

// The issues of vigild's task table, as `vigild -d` prints them ("ID:" lines).
std::set<std::string> raisedByVigild()
{
    std::set<std::string> ids;
    std::unique_ptr<FILE, int (*)(FILE*)> dump(popen(VIGILD_BINARY " -d", "r"), pclose);
    if (!dump) {
        ADD_FAILURE() << "cannot run " << VIGILD_BINARY;
        return ids;
    }
    char line[512];
    while (std::fgets(line, sizeof line, dump.get())) {
        std::istringstream words(line);
        std::string key;
        std::string id;
        if (words >> key >> id && key == "ID:")
            ids.insert(id);
    }
    EXPECT_EQ(pclose(dump.release()), 0);
    return ids;
}

}  // namespace

TEST(ShippedIssueCatalog, HasAnEntryForEveryIdentifierThatThePublishersRaise)
{
    IssueCatalog catalog(MORVEND_SHIPPED_CATALOG);
    ASSERT_TRUE(catalog.load());

    const std::string top = WALLBOX_SOURCE_DIR;
    const std::set<std::string> tessard = raisedInSources(top + "/tessard/src");
    const std::set<std::string> quellan = raisedInSources(top + "/quellan/src");
    const std::set<std::string> vigild = raisedByVigild();
    // What each publisher is known to raise: the scan must find at least that.
    for (const auto& [publisher, found, known] :
         {std::make_tuple("tessard", tessard, std::set<std::string>{"CB00", "PB00", "PB02", "PB62", "PB63"}),
          std::make_tuple("quellan", quellan, std::set<std::string>{"CB26", "CB27", "CB28", "CB29"}),
          std::make_tuple("vigild", vigild, std::set<std::string>{"CB01", "CB20", "CB22", "CB23", "CB32"})}) {
        SCOPED_TRACE(publisher);
        for (const std::string& id : known)
            EXPECT_EQ(found.count(id), 1u) << id;
        for (const std::string& id : found)
            EXPECT_NO_THROW(catalog.getRecord(id)) << id << " has no catalogue entry";
    }
}

// Kind and OCPP code are matched by name and fall back to Ok and OtherError
// without a word: a misspelt name, or an entry that a second one with the
// same id hides, would go unnoticed on the device.
TEST(ShippedIssueCatalog, NamesOnlyKnownKindsAndOcppCodesOncePerIdentifier)
{
    using namespace morvend::issues;
    boost::property_tree::ptree document;
    boost::property_tree::read_json(MORVEND_SHIPPED_CATALOG, document);
    std::set<std::string> ids;
    for (const auto& [unused, entry] : document) {
        const std::string id = entry.get<std::string>("manufacturer_id", "");
        SCOPED_TRACE(id);
        EXPECT_TRUE(ids.insert(id).second) << "listed twice";
        EXPECT_FALSE(entry.get<std::string>("short_info", "").empty());
        const std::string kind = entry.get<std::string>("type");
        EXPECT_EQ(issueTypeName(issueTypeFromName(kind)), kind);
        const std::string ocpp = entry.get<std::string>("ocpp_error_code");
        EXPECT_EQ(ocppErrorCodeName(ocppErrorCodeFromName(ocpp)), ocpp);
    }
    IssueCatalog catalog(MORVEND_SHIPPED_CATALOG);
    ASSERT_TRUE(catalog.load());
    EXPECT_EQ(catalog.size(), ids.size());
}
