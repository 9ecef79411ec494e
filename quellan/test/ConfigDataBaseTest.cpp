/*
 * Checks the key/value table that ConfigDataBase keeps in an SQLite file. Each test writes through
 * the class and reads back either through it or through rows(), which opens its own connection and
 * so sees what really reached the file. Updates need an existing key, so the tests insert a key
 * before they set it. Numbers are stored as text and converted on reading, which is why a bad
 * number fails in getIntValue and not when it is written.
 */
#include "nmstate/ConfigDataBase.hpp"

#include "TempDirectory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

namespace {

using nmstate::ConfigDataBase;

// All rows of the table, read through a connection of its own.
std::map<std::string, std::string> rows(const std::string& path)
{
    std::map<std::string, std::string> result;
    sqlite3* db = nullptr;
    // EXPECT instead of ASSERT, since the ASSERT macros return without a value and so do not
    // compile in a function that returns a map.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT KEY, VALUE, typeof(VALUE) FROM modbus", -1, &select, nullptr), SQLITE_OK);
    while (sqlite3_step(select) == SQLITE_ROW) {
        // Numbers must be stored as text too; a column with integer values would fail here.
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)), "text");
        result[reinterpret_cast<const char*>(sqlite3_column_text(select, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return result;
}

void execute(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* error = nullptr;
    // On failure SQLite allocates the message, which sqlite3_free must release; freeing null does
    // nothing.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// GoogleTest builds a new fixture for each test, so no test sees another's rows. dir must stay
// declared before path, which is initialised from it.
class ConfigDataBaseTest : public ::testing::Test {
protected:
    testtools::TempDirectory dir{"quellan-test"};
    std::string path = dir.path("modbus_nmstate.db");
};

TEST_F(ConfigDataBaseTest, CreatesAnEmptyTableAndKeepsRowsAcrossConstructions)
{
    {
        ConfigDataBase db(path);
        // rows() opens the file read-only and cannot create it, so this shows that the constructor
        // made both file and table.
        EXPECT_TRUE(rows(path).empty());
        db.insertValue("Port", 502u);
        db.setValue("Port", 5020u);
    }
    // The first object is closed by now; the second must find the table and leave its row alone.
    ConfigDataBase again(path);
    EXPECT_EQ(again.getValue("Port"), "5020");
    EXPECT_EQ(rows(path), (std::map<std::string, std::string>{{"Port", "5020"}}));
}

TEST_F(ConfigDataBaseTest, InsertKeepsAnExistingValue)
{
    ConfigDataBase db(path);
    db.insertValue("Mode", 2u);
    db.insertValue("Mode", 0u);
    EXPECT_EQ(db.getIntValue("Mode"), 2);
}

TEST_F(ConfigDataBaseTest, UpdateOfAMissingKeyThrowsAndCreatesNothing)
{
    ConfigDataBase db(path);
    try {
        db.setValue("Nope", "1");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key does not exist in database: Nope");
    }
    EXPECT_FALSE(db.exists("Nope"));
    EXPECT_THROW(db.getValue("Nope"), std::out_of_range);
    EXPECT_TRUE(rows(path).empty());
}

TEST_F(ConfigDataBaseTest, RewritesTheFourLegacyModelNamesUnderAnyKey)
{
    const std::pair<const char*, const char*> cases[] = {
        {"EM24", "Carlo Gavazzi - EM24"},
        {"EM420", "TQ - EM420"},
        {"SDM630", "Eastron - SDM630"},
        {"PAC3200/2200", "Siemens - 7KM2200/3220"},
    };
    ConfigDataBase db(path);
    for (const auto& [legacy, full] : cases) {
        SCOPED_TRACE(legacy);
        for (const char* key : {"ExternalMeterModule", "SomethingElse"}) {
            // setValue needs an existing row. From the second model on the key is there already
            // and the insert changes nothing.
            db.insertValue(key, "x");
            db.setValue(key, legacy);
            EXPECT_EQ(db.getValue(key), full);
            // The row in the file has the full name as well, so the rewriting happens on writing,
            // not on reading.
            EXPECT_EQ(rows(path).at(key), full);
        }
    }
    db.setValue("SomethingElse", "sdm630");  // exact comparison only
    EXPECT_EQ(db.getValue("SomethingElse"), "sdm630");
}

TEST_F(ConfigDataBaseTest, ConvertsNumbersLikeStoi)
{
    ConfigDataBase db(path);
    // stoi skips leading blanks and stops at the first character that is no digit, so "12abc"
    // gives 12.
    db.insertValue("Value", "12abc");
    EXPECT_EQ(db.getIntValue("Value"), 12);
    db.setValue("Value", " -7");
    EXPECT_EQ(db.getIntValue("Value"), -7);

    // Without any digit stoi throws invalid_argument, which must reach the caller unchanged.
    db.setValue("Value", "");
    try {
        db.getIntValue("Value");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }

    // 4294967295 is the largest 32-bit unsigned value. It is stored in full, but is above the int
    // maximum of 2147483647, so reading it as a number throws out_of_range.
    db.setValue("Value", 4294967295u);
    EXPECT_EQ(db.getValue("Value"), "4294967295");
    try {
        db.getIntValue("Value");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }
}

TEST_F(ConfigDataBaseTest, StoresQuotesLiterallyAndTouchesNoOtherRow)
{
    ConfigDataBase db(path);
    db.insertValue("Port", "502");
    db.insertValue("Mode", "0");
    // Pasted into a statement, the quote would end the SQL string and the OR would match every
    // row; as a bound value it is plain text.
    const std::string hostile = "x' OR '1'='1";
    db.insertValue(hostile, hostile);
    db.setValue("Mode", hostile);
    db.setValue(hostile, "'; DROP TABLE modbus; --");

    EXPECT_EQ(db.getValue("Mode"), hostile);
    EXPECT_EQ(db.getValue(hostile), "'; DROP TABLE modbus; --");
    EXPECT_EQ(db.getValue("Port"), "502");
    EXPECT_FALSE(db.exists("x"));
    // Port, Mode and the row whose key is the quoted text.
    EXPECT_EQ(rows(path).size(), 3u);
}

TEST_F(ConfigDataBaseTest, AFailedWriteOfSeveralRowsWritesNone)
{
    {
        ConfigDataBase db(path);
        for (const char* key : {"L1", "L2", "L3"})
            db.insertValue(key, "6");
    }
    // The third row refuses every change, as a full disk would.
    execute(path, "CREATE TRIGGER refuse BEFORE UPDATE ON modbus WHEN OLD.KEY = 'L3' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ConfigDataBase db(path);
    try {
        // L1 and L2 precede the refused L3, so finding 6 in all three rows shows that the earlier
        // updates were rolled back.
        db.setValues({{"L1", "10"}, {"L2", "10"}, {"L3", "10"}});
        FAIL() << "no exception";
    } catch (const nmstate::ConfigDataBaseException& e) {
        EXPECT_STREQ(e.what(), "Database exception: refused");
    }
    EXPECT_EQ(rows(path), (std::map<std::string, std::string>{{"L1", "6"}, {"L2", "6"}, {"L3", "6"}}));

    // A missing key must undo the rows before it in the same way, though it throws another type.
    EXPECT_THROW(db.setValues({{"L1", "10"}, {"Missing", "1"}}), std::out_of_range);
    EXPECT_EQ(db.getValue("L1"), "6");
}

TEST_F(ConfigDataBaseTest, AFileThatCannotBeOpenedThrowsTheDatabaseException)
{
    try {
        // SQLite can create a missing file but not its missing folders.
        ConfigDataBase db(dir.path("missing/sub/modbus_nmstate.db"));
        FAIL() << "no exception";
    } catch (const nmstate::ConfigDataBaseException& e) {
        // rfind with position 0 tests for a prefix; the text after it is SQLite's and is left
        // open.
        EXPECT_EQ(std::string(e.what()).rfind("Database exception: ", 0), 0u) << e.what();
    }
}

}  // namespace
