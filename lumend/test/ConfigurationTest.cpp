// The configuration store: the shipped definitions, entries.json and the
// typed getters, with fixture files in a temporary directory.

#include "lumend/src/configuration/Configuration.hpp"

#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using charging::Configuration;
using Words = std::vector<std::string>;

// These constants must match the names in the shipped definition file letter for letter, since
// entry lookup is case-sensitive.
const std::string maxStackLevel = "ChargeProfileMaxStackLevel";
const std::string maxPeriods = "ChargingScheduleMaxPeriods";
const std::string maxInstalled = "MaxChargingProfilesInstalled";
const std::string allowedUnits = "ChargingScheduleAllowedChargingRateUnit";

// Compares prefixes because the tests pin down how a message begins and leave the rest, which
// depends on the cause, open. An empty start would match the first message there is.
bool hasMessageStartingWith(const testtools::JournalCapture& journal, int priority, const std::string& start)
{
    // rfind with position 0 can match at the very start and nowhere else, so a message that merely
    // contains the text further on does not count.
    for (const auto& message : journal.messages(priority))
        if (message.rfind(start, 0) == 0)
            return true;
    return false;
}

// GoogleTest builds a new fixture for each test, so stored values written by one test cannot reach
// another. No entries.json is created here; a test that writes none runs with the file missing.
class ConfigurationTest : public ::testing::Test {
protected:
    testtools::TempDirectory dir{"lumend-test"};
    const std::string shipped = LUMEND_ENTRY_DEFINITION_FILE;
    // Has to stay below dir, because members are initialised in the order of their declaration and
    // this one calls dir.path().
    const std::string entries = dir.path("entries.json");
};

TEST_F(ConfigurationTest, ShipsTheFourKeysReadonlyWithTheirDefaults)
{
    // The capture starts before the store is built, since loading happens in the constructor and
    // so do its messages.
    testtools::JournalCapture journal;
    const Configuration config(shipped, entries);

    ASSERT_EQ(config.entries().size(), 4u);
    for (const auto& key : {maxStackLevel, maxPeriods, maxInstalled}) {
        SCOPED_TRACE(key);
        // Starts at a value other than the expected 42, so a getter that returns true without
        // writing would be noticed.
        std::int32_t value = 0;
        EXPECT_TRUE(config.getValue(key, value));
        EXPECT_EQ(value, 42);
        EXPECT_EQ(config.getEntry(key).type(), "i");
        EXPECT_TRUE(config.getEntry(key).readonly());
    }
    Words units;
    EXPECT_TRUE(config.getValue(allowedUnits, units));
    EXPECT_EQ(units, (Words{"Current", "Power"}));
    EXPECT_EQ(config.getEntry(allowedUnits).type(), "as");
    EXPECT_TRUE(config.getEntry(allowedUnits).readonly());
    // No entries.json exists in this test, so a missing file of stored values counts as normal and
    // is not even worth a warning.
    EXPECT_TRUE(journal.messages(LOG_ERR).empty());
    EXPECT_TRUE(journal.messages(LOG_WARNING).empty());
}

TEST_F(ConfigurationTest, UsesStoredValuesThatFitAndDropsOnlyThoseThatDoNot)
{
    // Covers one case per key: the string "2" converts to the integer 2, "many" does not convert,
    // a bare string is no list, and 7 already has the right type. "Unused" has no definition.
    dir.write("entries.json", R"({"ChargingScheduleMaxPeriods": "2", "MaxChargingProfilesInstalled": "many",
        "ChargingScheduleAllowedChargingRateUnit": "Current", "ChargeProfileMaxStackLevel": 7, "Unused": 1})");
    testtools::JournalCapture journal;
    const Configuration config(shipped, entries);

    std::int32_t value = 0;
    EXPECT_TRUE(config.getValue(maxPeriods, value));
    EXPECT_EQ(value, 2) << "a readonly entry takes its stored value";
    EXPECT_TRUE(config.getValue(maxStackLevel, value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(config.getValue(maxInstalled, value));
    EXPECT_EQ(value, 42) << "the entry stays, with its default";
    // The stored "Current" must not turn into a list of one unit. It is rejected as a whole and
    // the default with both units stays.
    Words units;
    EXPECT_TRUE(config.getValue(allowedUnits, units));
    EXPECT_EQ(units, (Words{"Current", "Power"})) << "profiles stay accepted";
    // The complete list is compared, so the converted "2" and the undefined "Unused" must pass
    // without a warning, and the two warnings must come in this order.
    EXPECT_EQ(journal.messages(LOG_WARNING),
              (Words{"Bad value (type) set for MaxChargingProfilesInstalled config key. Using default value!",
                     "Bad value (type) set for ChargingScheduleAllowedChargingRateUnit config key. Using default "
                     "value!"}));
    EXPECT_TRUE(journal.messages(LOG_ERR).empty());
}

TEST_F(ConfigurationTest, FallsBackToEveryDefaultWhenEntriesJsonIsNoJson)
{
    // The contents are an empty file, a truncated object, a trailing comma and bytes that are not
    // UTF-8. The third one holds a readable value 2 ahead of the error, yet 42 is expected below:
    // a file that fails to parse contributes nothing.
    for (const char* content : {"", "{", "{\"ChargingScheduleMaxPeriods\": 2,}", "\xff\xfe"}) {
        SCOPED_TRACE(content);
        dir.write("entries.json", content);
        testtools::JournalCapture journal;
        const Configuration config(shipped, entries);

        ASSERT_EQ(config.entries().size(), 4u);
        std::int32_t value = 0;
        EXPECT_TRUE(config.getValue(maxPeriods, value));
        EXPECT_EQ(value, 42);
        Words units;
        EXPECT_TRUE(config.getValue(allowedUnits, units));
        EXPECT_EQ(units, (Words{"Current", "Power"}));
        // One error for the whole file, not one per entry that falls back to its default.
        EXPECT_EQ(journal.messages(LOG_ERR).size(), 1u);
        EXPECT_TRUE(hasMessageStartingWith(journal, LOG_ERR, "Read Configuration Json failed! "));
    }
}

TEST_F(ConfigurationTest, FallsBackToEveryDefaultWhenEntriesJsonCannotBeRead)
{
    // A directory of that name exists but cannot be read as a file. Unlike a missing file, which
    // passes silently, this has to be reported as an error.
    std::filesystem::create_directory(entries);
    testtools::JournalCapture journal;
    const Configuration config(shipped, entries);
    std::int32_t value = 0;
    EXPECT_TRUE(config.getValue(maxPeriods, value));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(hasMessageStartingWith(journal, LOG_ERR, "Read Configuration Json failed! "));
}

// Valid JSON of an unexpected shape is treated like a missing file: defaults and no error. The
// array case holds the right key with the value 2 one level down, and it is not searched for
// there.
TEST_F(ConfigurationTest, TakesNoStoredValuesFromAMissingFileOrAnotherTopLevel)
{
    // The cast gives the braced list one element type; with a bare nullptr beside string literals
    // the loop would not compile.
    for (const char* content : {static_cast<const char*>(nullptr), "[2]", "[{\"ChargingScheduleMaxPeriods\": 2}]",
                                "\"ChargingScheduleMaxPeriods\"", "{}"}) {
        SCOPED_TRACE(content ? content : "no file");
        // The directory is shared by the iterations, so the previous content has to go first.
        // Removing a file that does not exist returns false and does not throw.
        std::filesystem::remove(entries);
        if (content)
            dir.write("entries.json", content);
        testtools::JournalCapture journal;
        const Configuration config(shipped, entries);
        std::int32_t value = 0;
        EXPECT_TRUE(config.getValue(maxPeriods, value));
        EXPECT_EQ(value, 42);
        EXPECT_TRUE(journal.messages(LOG_ERR).empty());
    }
}

// Without definitions there is nothing to fall back to, so the store is built empty and does not
// throw. Here a missing file is an error, whereas a missing entries.json is not.
TEST_F(ConfigurationTest, IsEmptyWithoutAReadableDefinitionFile)
{
    for (const char* content : {static_cast<const char*>(nullptr), "", "[{"}) {
        SCOPED_TRACE(content ? content : "no file");
        std::filesystem::remove(dir.path("definitions.json"));
        if (content)
            dir.write("definitions.json", content);
        testtools::JournalCapture journal;
        const Configuration config(dir.path("definitions.json"), entries);

        EXPECT_TRUE(config.entries().empty());
        EXPECT_TRUE(hasMessageStartingWith(journal, LOG_ERR, "Read Configuration Json failed! "));
        // Drops the message from loading, so that the comparison below sees just what getValue
        // logs.
        journal.clear();
        // The 5 shows that a failed read leaves the caller's variable alone.
        std::int32_t value = 5;
        EXPECT_FALSE(config.getValue(maxPeriods, value));
        EXPECT_EQ(value, 5);
        EXPECT_EQ(journal.messages(LOG_ERR), Words{"config entry \"ChargingScheduleMaxPeriods\" unknown!"});
    }
}

TEST_F(ConfigurationTest, FindsEntriesByTheirExactNameAndTheFirstOfTwo)
{
    const std::string definitions = dir.write("definitions.json", R"([
        {"name": "Twice", "type": "i", "description": "first", "readonly": false, "defaultValue": 1},
        {"name": "Broken", "type": "i", "description": "no default", "readonly": false},
        {"name": "Twice", "type": "s", "description": "second", "readonly": true, "defaultValue": "w"},
        {"name": "Units", "type": "as", "description": "list", "readonly": true, "defaultValue": ["Power"]},
        {"name": "Nothing", "type": "as", "description": "no value", "readonly": true}
    ])");
    testtools::JournalCapture journal;
    const Configuration config(definitions, entries);

    ASSERT_EQ(config.entries().size(), 5u) << "the broken definition stays as a placeholder";
    // Entries keep the order of the file, and the definition without a default still takes up
    // index 1, with its name lost.
    EXPECT_EQ(config.entries()[1].name(), "");
    EXPECT_EQ(config.getEntry("Twice").description(), "first");
    EXPECT_EQ(config.entries()[2].description(), "second");

    // The empty key must not find the placeholder, although the placeholder's name is empty too.
    // "Broken" is not found either, because the name did not survive.
    for (const std::string key : {"twice", "TWICE", "", "Broken"}) {
        SCOPED_TRACE(key);
        try {
            config.getEntry(key);
            ADD_FAILURE() << "found";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "Unkown configuration key: " + key);
        }
    }
    journal.clear();

    std::int32_t number = 9;
    EXPECT_TRUE(config.getValue("Twice", number));
    EXPECT_EQ(number, 1);
    std::string word = "old";
    // The lookup stops at the integer entry. It does not go on to the second "Twice", whose type
    // "s" would have fitted a string.
    EXPECT_FALSE(config.getValue("Twice", word)) << "the second definition is never reached";
    EXPECT_EQ(word, "old");

    number = 9;
    EXPECT_FALSE(config.getValue("Units", number));
    EXPECT_EQ(number, 9) << "an integer read of a list leaves the output untouched";
    Words units{"old", "content"};
    EXPECT_TRUE(config.getValue("Units", units));
    EXPECT_EQ(units, Words{"Power"}) << "the list replaces the old content";
    // "Nothing" keeps its name although it has no default, unlike "Broken" of type "i". The read
    // therefore fails for want of a fitting value, not because the key is unknown.
    EXPECT_FALSE(config.getValue("Nothing", units));
    EXPECT_EQ(units, Words{"Power"});
    EXPECT_FALSE(config.getValue("Broken", number));

    // Each of the four failed reads logs one error, in the order of the calls, and the successful
    // reads log none.
    EXPECT_EQ(journal.messages(LOG_ERR), (Words{"config entry \"Twice\" value does not fit typeid!",
                                                "config entry \"Units\" value does not fit typeid!",
                                                "config entry \"Nothing\" value does not fit typeid!",
                                                "config entry \"Broken\" unknown!"}));
}

TEST_F(ConfigurationTest, ReadsDefinitionsFromAnObjectToo)
{
    // The member names "a" and "b" play no part; an entry goes by its "name" field, which is also
    // what the stored value for "Two" is matched against.
    const std::string definitions = dir.write("definitions.json", R"({
        "a": {"name": "One", "type": "i", "description": "d", "readonly": true, "defaultValue": 1},
        "b": {"name": "Two", "type": "i", "description": "d", "readonly": true, "defaultValue": 2}})");
    dir.write("entries.json", R"({"Two": 3})");
    const Configuration config(definitions, entries);
    ASSERT_EQ(config.entries().size(), 2u);
    std::int32_t value = 0;
    EXPECT_TRUE(config.getValue("Two", value));
    EXPECT_EQ(value, 3);
}

TEST_F(ConfigurationTest, RefusesADefinitionWithoutMembers)
{
    const std::string definitions = dir.write("definitions.json", R"([
        {"name": "One", "type": "i", "description": "d", "readonly": true, "defaultValue": 1}, {}])");
    // An empty object makes the constructor throw, while a definition that merely lacks its
    // default becomes a placeholder. Types derived from std::logic_error satisfy the check as
    // well.
    EXPECT_THROW(Configuration(definitions, entries), std::logic_error);
}

}  // namespace
