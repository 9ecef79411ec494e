/*
 * Tests a configuration section that exchanges values as D-Bus variants and keeps them in a JSON
 * file. The fixture's tests build a TestConfiguration on a path in a temporary directory; it holds
 * the registered defaults until setConfiguration() or load() replaces them. setConfiguration()
 * checks type and range and marks real changes, and save() writes only when something is marked.
 * Persistence is checked by loading a second object from the same path, and problems that are
 * logged instead of thrown are read from the log recorder.
 */
#include "LogRecorder.hpp"
#include "TempDirectory.hpp"
#include "framework/configuration/Configuration.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using framework::configuration::Configuration;
using framework::configuration::ConfigurationItemWithDefault;
using framework::configuration::ConfigurationItemWithRange;
using Values = Configuration::Values;
using UVec = std::vector<unsigned int>;

namespace {

// A section with one item of every type.
class TestConfiguration : public Configuration {
public:
    explicit TestConfiguration(const std::string& path) : Configuration(path, "Test1")
    {
        // The numbers are default, lowest and highest value. The order of these calls matters:
        // save() writes the members in it, and load() reads them in it, so it decides which values
        // are already taken when a bad member stops the loading.
        addItem(ConfigurationItemWithRange<unsigned int>("Duration", 2, 1, 3600));
        addItem(ConfigurationItemWithDefault<UVec>("StartPoint", {5}));
        // The bounds are whole vectors, not limits for each element: the default {2} lies between
        // {1, 2} and {3}.
        addItem(ConfigurationItemWithRange<UVec>("Window", {2}, {1, 2}, {3}));
        addItem(ConfigurationItemWithDefault<bool>("Enabled", true));
        addItem(ConfigurationItemWithDefault<int>("Offset", -5));
        addItem(ConfigurationItemWithDefault<Glib::ustring>("Name", "box"));
        addItem(ConfigurationItemWithDefault<std::vector<int>>("Levels", {-1, 1}));
    }
};

class ConfigurationTest : public ::testing::Test {
protected:
    std::string readFile() const
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // following load() reads it.
    void writeFile(const std::string& text) const { std::ofstream(path) << text; }

    testtools::TempDirectory dir{"configuration-test"};
    // Built from dir, so it has to be declared after it.
    std::string path = dir.path("test.conf");
    LogRecorder log;
};

Glib::VariantBase u32(guint32 v) { return Glib::Variant<guint32>::create(v); }
Glib::VariantBase uvec(const UVec& v) { return Glib::Variant<std::vector<guint32>>::create(v); }

}  // namespace

TEST_F(ConfigurationTest, ReturnsValuesWithTheDBusTypeOfTheirItems)
{
    TestConfiguration config(path);
    // Duration is asked for twice but answered once: seven keys give six values.
    Values values = config.getConfiguration({"Duration", "StartPoint", "Enabled", "Offset", "Name", "Levels", "Duration"});
    ASSERT_EQ(values.size(), 6u);
    // print(true) names a type only where the text alone would be ambiguous. Plain numbers mean
    // int32, so the unsigned 2 gets a prefix and the signed -5 does not.
    EXPECT_EQ(values["Duration"].print(true), "uint32 2");
    EXPECT_EQ(values["StartPoint"].print(true), "[uint32 5]");
    EXPECT_EQ(values["Enabled"].print(true), "true");
    EXPECT_EQ(values["Offset"].print(true), "-5");
    EXPECT_EQ(values["Name"].print(true), "'box'");
    EXPECT_EQ(values["Levels"].print(true), "[-1, 1]");
    EXPECT_TRUE(config.getConfiguration({}).empty());
    try {
        // One unknown key fails the whole request, although Duration exists.
        config.getConfiguration({"Duration", "Unknown"});
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "No configuration item: Unknown");
    }
}

TEST_F(ConfigurationTest, ChangesNothingWhenOneEntryFails)
{
    // Most cases put a valid new value beside the bad one. In the first, Duration 10 and
    // StartPoint {1} are acceptable and only Window {3, 0} is too large, so applying entries one
    // by one could leave traces that the checks below would find.
    struct Case {
        const char* name;
        Values values;
        bool badCast;
        const char* what;
    } cases[] = {
        {"out of range", {{"Duration", u32(10)}, {"StartPoint", uvec({1})}, {"Window", uvec({3, 0})}}, false,
         "DataStore MIN/MAX validation failed!"},
        {"zero", {{"StartPoint", uvec({1})}, {"Duration", u32(0)}}, false, "DataStore MIN/MAX validation failed!"},
        {"unknown key", {{"Duration", u32(10)}, {"Missing", u32(1)}}, false, "No configuration item: Missing"},
        {"wrong type", {{"StartPoint", uvec({1})}, {"Duration", Glib::Variant<gint32>::create(5)}}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestConfiguration config(path);
        if (c.badCast) {
            // The value 5 is in range, but it arrives as a signed integer for an unsigned item and
            // is not converted.
            EXPECT_THROW(config.setConfiguration(c.values), std::bad_cast);
        } else {
            try {
                config.setConfiguration(c.values);
                ADD_FAILURE() << "accepted";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), c.what);
            }
        }
        EXPECT_EQ(config.get<unsigned int>("Duration"), 2u);
        EXPECT_EQ(config.get<UVec>("StartPoint"), UVec{5});
        EXPECT_FALSE(config.isChanged());
    }
}

TEST_F(ConfigurationTest, ChecksVectorRangesLexicographically)
{
    // The first differing element decides, and a prefix is smaller than the longer vector. With
    // bounds {1, 2} and {3}, {2, 9} passes because 2 is between 1 and 3, and {1, 2, 0} because it
    // extends the lower bound. {3, 0} extends the upper bound and fails; {1} is only a prefix of
    // the lower one and fails too.
    struct Case {
        UVec value;
        bool accepted;
    } cases[] = {{{2, 9}, true}, {{1, 2}, true}, {{3}, true}, {{1, 2, 0}, true},
                 {{3, 0}, false}, {{1, 1, 9}, false}, {{1}, false}, {{}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.value));
        TestConfiguration config(path);
        if (c.accepted) {
            EXPECT_NO_THROW(config.setConfiguration({{"Window", uvec(c.value)}}));
            EXPECT_EQ(config.get<UVec>("Window"), c.value);
        } else {
            EXPECT_THROW(config.setConfiguration({{"Window", uvec(c.value)}}), std::out_of_range);
            EXPECT_EQ(config.get<UVec>("Window"), UVec{2});
        }
    }
}

TEST_F(ConfigurationTest, TakesObjectPathsForStringItems)
{
    TestConfiguration config(path);
    // An object path has its own D-Bus type, yet a string item accepts it and stores its text.
    config.setConfiguration(
        {{"Name", Glib::Variant<Glib::DBusObjectPathString>::create(Glib::DBusObjectPathString("/a/b"))}});
    EXPECT_EQ(config.get<Glib::ustring>("Name"), "/a/b");
}

TEST_F(ConfigurationTest, SavesEveryScalarAsAJsonStringInRegistrationOrder)
{
    TestConfiguration config(path);
    // The empty vector is the special case in the file below: it is saved as an empty string,
    // whereas a vector with one element stays an array.
    config.setConfiguration({{"Duration", u32(30)}, {"StartPoint", uvec({})}});
    config.save();
    EXPECT_EQ(readFile(), R"({
    "Test1": {
        "Duration": "30",
        "StartPoint": "",
        "Window": [
            "2"
        ],
        "Enabled": "true",
        "Offset": "-5",
        "Name": "box",
        "Levels": [
            "-1",
            "1"
        ]
    }
}
)");
    EXPECT_EQ(log.count("Configuration permanently saved!", 6), 1u);
    EXPECT_FALSE(config.isChanged());
    EXPECT_EQ(dir.entries(), 1u) << "temporary file left behind";

    // A new object starts from the defaults 2 and {5}, so 30 and the empty vector can only have
    // come from the file.
    TestConfiguration reloaded(path);
    reloaded.load();
    EXPECT_EQ(reloaded.get<unsigned int>("Duration"), 30u);
    EXPECT_EQ(reloaded.get<UVec>("StartPoint"), UVec{});
    EXPECT_EQ(reloaded.get<std::vector<int>>("Levels"), (std::vector<int>{-1, 1}));
}

TEST_F(ConfigurationTest, LeavesTheFileUntouchedWhenAnEqualValueIsSet)
{
    TestConfiguration config(path);
    config.setConfiguration({{"Duration", u32(7)}});
    config.save();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    config.setConfiguration({{"Duration", u32(7)}, {"StartPoint", uvec({5})}});
    // Neither entry differs from what is held: 7 was saved before and {5} is the default.
    EXPECT_FALSE(config.isChanged());
    config.save();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Replacing the file would change its inode and rewriting it in place its modification time,
    // so both are compared.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(log.count("No changes to Configuration since last save. Abandoning ...", 6), 1u);
}

TEST_F(ConfigurationTest, KeepsAFailedSaveForTheNextOne)
{
    // The parent directory does not exist yet, so the save fails. It is logged, not thrown, and
    // the change stays marked.
    TestConfiguration config(dir.path("missing/test.conf"));
    config.setConfiguration({{"Duration", u32(9)}});
    config.save();
    EXPECT_EQ(log.count("Failed to store configuration '" + dir.path("missing/test.conf") +
                            "': No such file or directory",
                        3),
              1u);
    EXPECT_TRUE(config.isChanged());

    std::filesystem::create_directory(dir.path("missing"));
    // No value is set in between: this save writes only because the failed one left the change
    // marked.
    config.save();
    EXPECT_FALSE(config.isChanged());
    TestConfiguration reloaded(dir.path("missing/test.conf"));
    reloaded.load();
    EXPECT_EQ(reloaded.get<unsigned int>("Duration"), 9u);
}

TEST_F(ConfigurationTest, KeepsTheDefaultsOfWhatItCannotLoad)
{
    // Loading stops at the first member it cannot read and keeps those before it. With Duration
    // missing, the valid StartPoint 7 is not taken; with a bad "x" in StartPoint, Duration 8 stays
    // and StartPoint keeps {5} instead of a partial {7}. An empty file text asks for a directory
    // at the path.
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        const char* logStart;
        int priority;  // of the record that says so: a missing file is the first start
        unsigned int duration;
        UVec startPoint;
    } cases[] = {
        {"no file", nullptr, "No stored configuration", 6, 2, {5}},
        {"broken json", "{ \"Test1\": ", "Failed to load stored configuration", 3, 2, {5}},
        {"a directory in its place", "", "Failed to load stored configuration", 3, 2, {5}},
        {"first member missing", R"({"Test1": {"StartPoint": ["7"]}})", "Failed to parse stored configuration", 3, 2, {5}},
        {"negative unsigned", R"({"Test1": {"Duration": "-1", "StartPoint": ["7"]}})",
         "Failed to parse stored configuration", 3, 2, {5}},
        {"stops at bad member", R"({"Test1": {"Duration": "8", "StartPoint": ["7", "x"]}})",
         "Failed to parse stored configuration", 3, 8, {5}},
        {"scalar for a vector", R"({"Test1": {"Duration": "8", "StartPoint": "7"}})",
         "Failed to parse stored configuration", 3, 8, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a file or a directory here; remove_all() handles both,
        // and also nothing.
        std::filesystem::remove_all(path);
        if (c.file && !*c.file)
            std::filesystem::create_directory(path);
        else if (c.file)
            writeFile(c.file);
        // A recorder for each case, so that the count of 1 is not mixed with records of earlier
        // cases.
        LogRecorder caseLog;
        TestConfiguration config(path);
        config.load();
        EXPECT_EQ(caseLog.countContaining(c.logStart), 1u);
        for (const auto& [priority, message] : caseLog.records()) {
            if (message.find(c.logStart) != std::string::npos) {
                EXPECT_EQ(priority, c.priority) << message;
            }
        }
        EXPECT_EQ(config.get<unsigned int>("Duration"), c.duration);
        EXPECT_EQ(config.get<UVec>("StartPoint"), c.startPoint);
        if (c.file && !*c.file)
            continue;  // nothing can be saved over a directory
        config.save();
        if (!c.file) {
            EXPECT_FALSE(std::filesystem::exists(path)) << "nothing changed, nothing written";
        }
    }
}

TEST_F(ConfigurationTest, PassesOnAStoredValueOutsideItsRange)
{
    // Unlike unreadable text, a readable value out of range is thrown to the caller. Duration 3 is
    // already taken by then, Window {4} exceeds {3} and keeps its default, and Enabled comes later
    // and is not reached.
    writeFile(R"({"Test1": {"Duration": "3", "StartPoint": ["1"], "Window": ["4"], "Enabled": "0"}})");
    TestConfiguration config(path);
    EXPECT_THROW(config.load(), std::out_of_range);
    EXPECT_EQ(config.get<unsigned int>("Duration"), 3u);
    EXPECT_EQ(config.get<UVec>("Window"), UVec{2});
    EXPECT_TRUE(config.get<bool>("Enabled"));
    // The lock was released: the store is still usable.
    EXPECT_NO_THROW(config.getConfiguration({"Duration"}));
}

TEST(ConfigurationRegistration, RefusesADefaultOutsideItsRange)
{
    struct Bad : Configuration {
        // The default 0 is below the minimum 1, so the exception leaves the constructor and no
        // object comes into being.
        Bad() : Configuration("/nonexistent", "Bad") { addItem(ConfigurationItemWithRange<int>("X", 0, 1, 2)); }
    };
    try {
        Bad bad;
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "DataStore MIN/MAX validation failed!");
    }
}
