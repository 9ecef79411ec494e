// One configuration entry: its definition, its stored value, its checks and
// its D-Bus value.

#include "ProfileFixtures.hpp"

#include "lumend/src/configuration/ConfigEntry.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <any>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using charging::ConfigEntry;
using charging::ConfigValue;
using lumendtest::treeOf;
using Words = std::vector<std::string>;
using Lines = std::vector<std::pair<int, std::string>>;

// A definition of "Key" with the type, the "readonly" and further members
// given as JSON.
std::string definition(const std::string& type, const std::string& members, const std::string& readonly = "true")
{
    // The type is put in quotes here but readonly goes in bare, so a test can pass true, 1 or a
    // quoted word. The comma is added only when members follow, since JSON allows none before the
    // closing brace.
    return R"({"name": "Key", "type": ")" + type + R"(", "description": "what it does", "readonly": )" + readonly +
           (members.empty() ? "" : ", " + members) + "}";
}

// The error and warning lines of the journal.
Lines problems(const testtools::JournalCapture& journal)
{
    // A smaller syslog number is more severe: LOG_ERR is 3, LOG_WARNING 4 and LOG_DEBUG 7. The
    // comparison thus drops the dump that each entry writes at debug priority.
    Lines lines;
    for (const auto& e : journal.entries())
        if (e.priority <= LOG_WARNING)
            lines.emplace_back(e.priority, e.message);
    return lines;
}

// Expected when a stored value does not convert to the type of the entry.
const std::string typeWarning = "Bad value (type) set for Key config key. Using default value!";
// Expected when a stored value converts but is not among the values allowed.
const std::string possibleWarning = "Bad value (possible values) set for Key config key. Using default value!";

// One definition with one stored tree and the state the entry must end in. The journal lines are
// part of that state, so a row with an empty list also demands silence.
struct EntryCase {
    const char* name;
    std::string definition;
    std::string stored;  // entries.json
    // True where the definition itself is refused: the caller then gets an entry without name,
    // type or value, and no exception.
    bool placeholder;
    // Empty braces mean that the entry has no value, which is not the same as an empty list.
    ConfigValue effective;
    Lines problems;
    // Stands last with a default, so rows can leave it out; the default fits the one in
    // definition().
    bool readonly = true;
};

TEST(ConfigEntry, ReadsDefinitionsAndStoredValuesAsTheTableSays)
{
    const std::string noStored = "{}";
    // Faults fall in two groups. One in the definition logs an error and gives the placeholder, so
    // a bad possible value discards an otherwise good default. One in the stored value logs a
    // warning and falls back to the default. Numbers are converted from their text, so 12 and "12"
    // are equal while 12.0 fails, and 2147483648 is one too many for 32 bits. An array has no text
    // of its own, which is why [12] is reported as "". Blanks around a word are dropped, but a
    // blank inside it is an error.
    const EntryCase cases[] = {
        // Integers.
        {"i default as string", definition("i", R"("defaultValue": "12")"), noStored, false, 12, {}},
        {"i default as number", definition("i", R"("defaultValue": 12)"), noStored, false, 12, {}},
        {"i default with blanks and sign", definition("i", R"("defaultValue": " -12 ")"), noStored, false, -12, {}},
        {"i default 12.0", definition("i", R"("defaultValue": 12.0)"), noStored, true, {},
         {{LOG_ERR, R"(conversion of "defaultValue" ("12.0") to a 32-bit signed integer failed)"}}},
        {"i default a word", definition("i", R"("defaultValue": "twelve")"), noStored, true, {},
         {{LOG_ERR, R"(conversion of "defaultValue" ("twelve") to a 32-bit signed integer failed)"}}},
        {"i default an array", definition("i", R"("defaultValue": [12])"), noStored, true, {},
         {{LOG_ERR, R"(conversion of "defaultValue" ("") to a 32-bit signed integer failed)"}}},
        {"i default beyond 32 bits", definition("i", R"("defaultValue": 2147483648)"), noStored, true, {},
         {{LOG_ERR, R"(conversion of "defaultValue" ("2147483648") to a 32-bit signed integer failed)"}}},
        {"i without default", definition("i", ""), noStored, true, {}, {{LOG_ERR, "No such node (defaultValue)"}}},
        {"i with a bad possible value", definition("i", R"("defaultValue": 1, "possibleValues": [1, "x"])"), noStored,
         true, {}, {{LOG_ERR, R"(conversion of "possibleValues" ("x") to a 32-bit signed integer failed)"}}},
        // Words.
        {"s word with blanks around", definition("s", R"("defaultValue": "  word  ")"), noStored, false,
         std::string("word"), {}},
        {"s two words", definition("s", R"("defaultValue": "two words")"), noStored, true, {},
         {{LOG_ERR, R"(conversion of "defaultValue" ("two words") to a word failed)"}}},
        {"s empty", definition("s", R"("defaultValue": "")"), noStored, true, {},
         {{LOG_ERR, R"(conversion of "defaultValue" ("") to a word failed)"}}},
        // Lists.
        {"as default list", definition("as", R"("defaultValue": ["a", " b "])"), noStored, false, Words{"a", "b"}, {}},
        {"as default scalar gives an empty list", definition("as", R"("defaultValue": "a")"), noStored, false,
         Words{}, {}},
        {"as without default", definition("as", ""), noStored, false, {}, {}},
        {"as default with two words in an element", definition("as", R"("defaultValue": ["a b"])"), noStored, true,
         {}, {{LOG_ERR, R"(conversion of "defaultValue" ("a b") to a word failed)"}}},
        // Readonly spellings.
        {"readonly false", definition("i", R"("defaultValue": 1)", "false"), noStored, false, 1, {}, false},
        {"readonly 1", definition("i", R"("defaultValue": 1)", "1"), noStored, false, 1, {}, true},
        {"readonly 0", definition("i", R"("defaultValue": 1)", "0"), noStored, false, 1, {}, false},
        {"readonly \"true\"", definition("i", R"("defaultValue": 1)", R"("true")"), noStored, false, 1, {}, true},
        {"readonly \" 0 \"", definition("i", R"("defaultValue": 1)", R"(" 0 ")"), noStored, false, 1, {}, false},
        {"readonly yes", definition("i", R"("defaultValue": 1)", R"("yes")"), noStored, true, {},
         {{LOG_ERR, R"(conversion of "readonly" ("yes") to a boolean failed)"}}},
        {"no readonly", R"({"name": "Key", "type": "i", "description": "d", "defaultValue": 1})", noStored, true, {},
         {{LOG_ERR, "No such node (readonly)"}}},
        {"no name", R"({"type": "i", "description": "d", "readonly": true, "defaultValue": 1})", noStored, true, {},
         {{LOG_ERR, "No such node (name)"}}},
        // Other type texts keep the entry without a value.
        {"type I", definition("I", R"("defaultValue": 1)"), noStored, false, {},
         {{LOG_WARNING, "Unkown entry definition type"}}},
        {"type int", definition("int", R"("defaultValue": 1)"), R"({"Key": 5})", false, {},
         {{LOG_WARNING, "Unkown entry definition type"}}},
        // Stored values.
        {"stored integer", definition("i", R"("defaultValue": 1)"), R"({"Key": "5"})", false, 5, {}},
        {"stored value of a readonly entry", definition("i", R"("defaultValue": 1)"), R"({"Key": 5})", false, 5, {}},
        {"stored name in other letter case", definition("i", R"("defaultValue": 1)"), R"({"key": 5, "KEY": 6})",
         false, 1, {}},
        {"stored twice: the first counts", definition("i", R"("defaultValue": 1)"), R"({"Key": 5, "Key": 6})", false,
         5, {}},
        {"stored among possible values", definition("i", R"("defaultValue": 1, "possibleValues": [1, 2])"),
         R"({"Key": 2})", false, 2, {}},
        {"stored outside possible values", definition("i", R"("defaultValue": 1, "possibleValues": [1, 2])"),
         R"({"Key": 3})", false, 1, {{LOG_WARNING, possibleWarning}}},
        {"possible values as a scalar allow all", definition("i", R"("defaultValue": 1, "possibleValues": 5)"),
         R"({"Key": 7})", false, 7, {}},
        {"stored word among possible values", definition("s", R"("defaultValue": "a", "possibleValues": ["a", "b"])"),
         R"({"Key": " b"})", false, std::string("b"), {}},
        {"stored list within possible values",
         definition("as", R"("defaultValue": ["Current", "Power"], "possibleValues": ["Current", "Power"])"),
         R"({"Key": ["Current"]})", false, Words{"Current"}, {}},
        {"stored list with another letter case",
         definition("as", R"("defaultValue": ["Current", "Power"], "possibleValues": ["Current", "Power"])"),
         R"({"Key": ["current"]})", false, Words{"Current", "Power"}, {{LOG_WARNING, possibleWarning}}},
        {"stored empty list with possible values",
         definition("as", R"("defaultValue": ["Current", "Power"], "possibleValues": ["Current", "Power"])"),
         R"({"Key": []})", false, Words{"Current", "Power"}, {{LOG_WARNING, possibleWarning}}},
        {"stored empty list without possible values", definition("as", R"("defaultValue": ["a"])"),
         R"({"Key": []})", false, Words{}, {}},
        // A stored value that does not convert drops only itself.
        {"stored word for an integer", definition("i", R"("defaultValue": 42)"), R"({"Key": "many"})", false, 42,
         {{LOG_WARNING, typeWarning}}},
        {"stored fraction for an integer", definition("i", R"("defaultValue": 42)"), R"({"Key": 4.5})", false, 42,
         {{LOG_WARNING, typeWarning}}},
        {"stored two words", definition("s", R"("defaultValue": "a")"), R"({"Key": "a b"})", false,
         std::string("a"), {{LOG_WARNING, typeWarning}}},
        {"stored scalar for a list", definition("as", R"("defaultValue": ["Current", "Power"])"),
         R"({"Key": "Current"})", false, Words{"Current", "Power"}, {{LOG_WARNING, typeWarning}}},
        {"stored list with an object", definition("as", R"("defaultValue": ["Current"])"),
         R"({"Key": ["Power", {"a": 1}]})", false, Words{"Current"}, {{LOG_WARNING, typeWarning}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per row, made before the entry because the lines are written while it is
        // being built.
        testtools::JournalCapture journal;
        const ConfigEntry entry = ConfigEntry::fromDefinition(treeOf(c.definition), treeOf(c.stored));
        // Compares priorities, texts and order, so an extra warning fails the row as well as an
        // absent one.
        EXPECT_EQ(problems(journal), c.problems);
        EXPECT_EQ(entry.effective(), c.effective);
        if (c.placeholder) {
            EXPECT_EQ(entry.name(), "");
            EXPECT_EQ(entry.type(), "");
            EXPECT_FALSE(entry.readonly());
            EXPECT_TRUE(entry.possibleValues().empty());
            // The definition may well have said "Key", but a placeholder does not answer to it.
            EXPECT_FALSE(entry.matches("Key"));
        } else {
            EXPECT_EQ(entry.name(), "Key");
            EXPECT_EQ(entry.description(), "what it does");
            // For a stored value this also shows that readonly does not keep the value from being
            // taken over.
            EXPECT_EQ(entry.readonly(), c.readonly);
            EXPECT_TRUE(entry.matches("Key"));
        }
    }
}

TEST(ConfigEntry, RefusesADefinitionWithoutMembers)
{
    // The first two texts have no members at all. In the third the node under "a" is tested, which
    // has a text but no children, and so counts as empty too.
    for (const char* text : {"{}", "[]", R"({"a": "scalar"})"}) {
        SCOPED_TRACE(text);
        const auto tree = treeOf(text);
        // Both branches are lvalues of the same type, so this refers into tree without a copy. The
        // named tree above keeps the node alive for the call.
        const auto& definition = std::string(text) == R"({"a": "scalar"})" ? tree.front().second : tree;
        try {
            // Unlike the faults in the table above, an empty definition is thrown back to the
            // caller and gives no placeholder.
            ConfigEntry::fromDefinition(definition, {});
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& e) {
            // The message is compared letter for letter, so any change to its spelling has to be
            // made in both places.
            EXPECT_EQ(std::string(e.what()), "empty Entrydefition given!");
        }
    }
}

// The dump is a side effect of fromDefinition(): the entry is thrown away and only the journal is
// looked at.
TEST(ConfigEntry, DumpsEveryEntryAtDebugPriority)
{
    struct Case {
        const char* name;
        std::string definition;
        std::string stored;
        std::vector<std::string> lines;
    };
    // A rule of dashes opens each dump and sets one entry apart from the next.
    const std::string head = "-----------------------------------";
    // The value shown is the one in effect, so a stored 5 hides the default 1. In a list each
    // element is followed by a comma and a blank, the last one included. A list without a value
    // still gets an empty value line, whereas an unknown type gets none.
    const Case cases[] = {
        {"integer, stored value", definition("i", R"("defaultValue": 1)"), R"({"Key": 5})",
         {head, "name: Key", "type: i", "description: what it does", "readonly: true", "value: 5"}},
        {"word", definition("s", R"("defaultValue": "w")", "false"), "{}",
         {head, "name: Key", "type: s", "description: what it does", "readonly: false", "value: w"}},
        {"list", definition("as", R"("defaultValue": ["Current", "Power"])"), "{}",
         {head, "name: Key", "type: as", "description: what it does", "readonly: true",
          "value: Current, Power, "}},
        {"list without value", definition("as", ""), "{}",
         {head, "name: Key", "type: as", "description: what it does", "readonly: true", "value: "}},
        {"other type", definition("x", ""), "{}",
         {head, "name: Key", "type: x", "description: what it does", "readonly: true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::JournalCapture journal;
        ConfigEntry::fromDefinition(treeOf(c.definition), treeOf(c.stored));
        // Limited to debug priority, because the row with type x also logs a warning about its
        // type.
        EXPECT_EQ(journal.messages(LOG_DEBUG), c.lines);
    }
}

TEST(ConfigEntry, GivesItsValueAsTheDBusTypeOfItsType)
{
    // Stored defaults to an empty object, so an entry made from a definition alone shows its
    // default value.
    const auto entryOf = [](const std::string& text, const std::string& stored = "{}") {
        return ConfigEntry::fromDefinition(treeOf(text), treeOf(stored));
    };
    const ConfigEntry integer = entryOf(definition("i", R"("defaultValue": 42)"));
    // The type is checked apart from the text, since a printed GVariant number such as 42 does not
    // show which type it has.
    EXPECT_EQ(integer.toVariant().get_type_string(), "i");
    EXPECT_EQ(integer.toVariant().print(), "42");
    EXPECT_EQ(integer.effectiveValue<std::int32_t>(), 42);

    const ConfigEntry word = entryOf(definition("s", R"("defaultValue": "w")"), R"({"Key": "v"})");
    EXPECT_EQ(word.toVariant().get_type_string(), "s");
    // The stored v has replaced the default w, and GVariant text puts strings in single quotes.
    EXPECT_EQ(word.toVariant().print(), "'v'");

    const ConfigEntry list = entryOf(definition("as", R"("defaultValue": ["Current", "Power"])"));
    EXPECT_EQ(list.toVariant().get_type_string(), "as");
    EXPECT_EQ(list.toVariant().print(), "['Current', 'Power']");
    EXPECT_EQ(list.effectiveValue<Words>(), (Words{"Current", "Power"}));
    // The value is handed out only as the type it is held in; asking for another one throws and
    // converts nothing.
    EXPECT_THROW(list.effectiveValue<std::int32_t>(), std::bad_any_cast);

    // A list definition without a default is accepted but holds no value. Reading it throws and
    // does not give an empty list, so callers have to expect the exception for such an entry.
    const ConfigEntry emptyList = entryOf(definition("as", ""));
    EXPECT_THROW(emptyList.toVariant(), std::bad_any_cast);
    EXPECT_THROW(emptyList.effectiveValue<Words>(), std::bad_any_cast);

    testtools::JournalCapture journal;
    // Covers a named entry of unknown type and a default-made one whose name and type are both
    // empty.
    for (const ConfigEntry& other : {entryOf(definition("int", "")), ConfigEntry()}) {
        // Needed in both rounds: the list of entries is built before the first one, which logs a
        // warning about the type, and the second would still see the warning of the first.
        journal.clear();
        // For the default-made entry the empty name leaves two blanks after "ConfigEntry" and the
        // text ends in a blank.
        const std::string text = "ConfigEntry " + other.name() + " has unknown type string " + other.type();
        try {
            other.toVariant();
            ADD_FAILURE() << "converted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
        // The same text is thrown and logged, as a single warning, so the journal shows the cause
        // even if a caller swallows the exception.
        EXPECT_EQ(problems(journal), (Lines{{LOG_WARNING, text}}));
    }
}

// A false result does not prove that two values differ: lists and absent values compare unequal
// even to their like. An integer and a text do not match either, so 1 is not "1".
TEST(ConfigEntry, ComparesOnlyIntegersAndTextsOfOneKind)
{
    struct Case {
        ConfigValue a, b;
        bool equal;
    };
    const Case cases[] = {
        {1, 1, true},
        {1, 2, false},
        {std::string("a"), std::string("a"), true},
        {std::string("a"), std::string("A"), false},
        {1, std::string("1"), false},
        {Words{"a"}, Words{"a"}, false},
        {{}, {}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The rows have no names, so a failure is traced by the index, counted from 0.
        SCOPED_TRACE(i);
        EXPECT_EQ(ConfigEntry::valuesEqual(cases[i].a, cases[i].b), cases[i].equal);
    }
}

TEST(ConfigEntry, DescribesItselfAndMatchesOnlyItsExactName)
{
    const ConfigEntry entry = ConfigEntry::fromDefinition(treeOf(definition("i", R"("defaultValue": 1)")), {});
    // Name and description only, each ended by a line break; the type and the value are not part
    // of this text.
    EXPECT_EQ(entry.toString(), "name: Key\ndescription: what it does\n");
    EXPECT_TRUE(entry.matches("Key"));
    EXPECT_FALSE(entry.matches("key"));
    // The blanks dropped from configured words are not dropped from a name asked for.
    EXPECT_FALSE(entry.matches("Key "));
    EXPECT_FALSE(entry.matches(""));
    // A default-made entry has the empty name and still refuses it, so a search for "" cannot end
    // at a placeholder.
    EXPECT_FALSE(ConfigEntry().matches(""));
}

}  // namespace
