/*
 * Calls GetConfiguration and SetConfiguration on a served morvend and compares four views of the
 * outcome: the reply, the configuration in memory, the log and morvend.conf on disk. Each test
 * gets a fresh fixture, so it starts from the defaults (duration 2, start points 5, stop points 1
 * and 2) and without a file. Inside a test the state carries over from one call to the next, so
 * the order of cases and calls matters.
 */
#include "DBusCall.hpp"
#include "LogRecorder.hpp"
#include "ServedMorvend.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;
using Keys = std::vector<Glib::ustring>;
const char* const root = "/com/kovanta/Morvend1";
const char* const config1 = "com.kovanta.Config1";
const char* const invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// A D-Bus call takes its arguments as a tuple, even a single one: the list travels as (as), the
// dictionary below as (a{sv}).
Glib::VariantContainerBase keys(const Keys& list)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Keys>::create(list));
}

Glib::VariantContainerBase dictionary(const Dictionary& values)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(values));
}

// The unsigned type matters: the same number sent as gint32 is refused with std::bad_cast.
Glib::VariantBase u32(guint32 v) { return Glib::Variant<guint32>::create(v); }

class Config1Bus : public ServedMorvend {
protected:
    testtools::CallResult getConfiguration(const Keys& list) { return call(root, config1, "GetConfiguration", keys(list)); }
    testtools::CallResult setConfiguration(const Dictionary& values)
    {
        return call(root, config1, "SetConfiguration", dictionary(values));
    }
    std::string file() const { return directory.path("morvend.conf"); }
    std::string readFile() const
    {
        // A file that cannot be opened gives an empty text, so a search in it finds nothing
        // instead of throwing.
        std::ifstream in(file());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    LogRecorder log;
};

}  // namespace

TEST_F(Config1Bus, GetConfigurationAnswersWithTheItemTypes)
{
    // One missing key fails the whole call, even beside TxStartPoint, which exists. No keys at all
    // is a valid request with an empty dictionary as its answer.
    struct Case {
        Keys keys;
        const char* reply;  // printed with types, or the error text
        bool ok;
    } cases[] = {
        {{"MinimumStatusDuration", "TxStopPoint"},
         "({'MinimumStatusDuration': <uint32 2>, 'TxStopPoint': <[uint32 1, 2]>},)", true},
        {{}, "(@a{sv} {},)", true},
        {{"TxStartPoint"}, "({'TxStartPoint': <[uint32 5]>},)", true},
        {{"TxStartPoint", "Missing"}, "Invalid argument: No configuration item: Missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto result = getConfiguration(c.keys);
        // Stops here on a mismatch, since the checks below read either the reply or the error,
        // depending on the outcome.
        ASSERT_EQ(result.ok, c.ok) << result.errorMessage;
        if (c.ok) {
            // Printing with types tells uint32 2 from a plain 2, so a changed item type fails the
            // test too.
            EXPECT_EQ(result.reply.print(true), c.reply);
        } else {
            EXPECT_EQ(result.errorName, invalidArgs);
            EXPECT_EQ(result.errorMessage, c.reply);
        }
    }
}

// All or nothing: a refused dictionary changes no value and writes nothing; an
// accepted one is in the file when the call is answered.
TEST_F(Config1Bus, SetConfigurationChecksEveryEntryBeforeItStoresAny)
{
    // The cases run against one configuration, so durationAfter is cumulative: 2 through the four
    // refusals, 3600 once the upper end is accepted, and still 3600 after the case that sets only
    // TxStopPoint. In the case with the unknown key the map sorts MinimumStatusDuration first, so
    // storing entries while checking them would leave 10 behind.
    struct Case {
        const char* name;
        Dictionary values;
        const char* error;  // nullptr: accepted
        guint32 durationAfter;
        const char* stored;  // in the file after the call
    } cases[] = {
        {"below the range", {{"MinimumStatusDuration", u32(0)}},
         "Invalid argument: DataStore MIN/MAX validation failed!", 2, nullptr},
        {"above the range", {{"MinimumStatusDuration", u32(3601)}},
         "Invalid argument: DataStore MIN/MAX validation failed!", 2, nullptr},
        {"signed value", {{"MinimumStatusDuration", Glib::Variant<gint32>::create(5)}},
         "Invalid argument: std::bad_cast", 2, nullptr},
        {"unknown key beside a good one", {{"MinimumStatusDuration", u32(10)}, {"Unknown", u32(1)}},
         "Invalid argument: No configuration item: Unknown", 2, nullptr},
        {"upper end", {{"MinimumStatusDuration", u32(3600)}}, nullptr, 3600, "\"MinimumStatusDuration\": \"3600\""},
        {"empty stop list", {{"TxStopPoint", Glib::Variant<std::vector<guint32>>::create({})}}, nullptr, 3600,
         "\"TxStopPoint\": \"\""},
    };
    // Counts the accepted calls so far; the log is never reset, so its number of saves has to keep
    // pace, from 0 after the refusals to 2 at the end.
    size_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = setConfiguration(c.values);
        if (c.error) {
            ASSERT_FALSE(result.ok);
            EXPECT_EQ(result.errorName, invalidArgs);
            EXPECT_EQ(result.errorMessage, c.error);
        } else {
            EXPECT_TRUE(result.ok) << result.errorMessage;
            ++accepted;
        }
        EXPECT_EQ(env->configuration.getMinimumStatusDuration(), c.durationAfter);
        EXPECT_EQ(log.count("Configuration permanently saved!"), accepted);
        // No file exists before the first accepted call, so one that appears earlier was written
        // by a refused call.
        EXPECT_EQ(std::filesystem::exists(file()), accepted > 0);
        if (c.stored) {
            EXPECT_NE(readFile().find(c.stored), std::string::npos) << readFile();
        }
    }
    // The last case replaced the default of 1 and 2 with an empty list, which is a valid value and
    // not a request to keep the old one.
    EXPECT_TRUE(env->configuration.getTxStopPoint().empty());
    EXPECT_EQ(log.count("Timer with value"), 0u) << "no delayed save";
}

// What a caller is told is stored is on disk when the answer comes: a crash
// right after it loses nothing. The current value again writes nothing.
TEST_F(Config1Bus, WritesAChangeBeforeItAnswers)
{
    ASSERT_TRUE(setConfiguration({{"MinimumStatusDuration", u32(10)}}).ok);
    ASSERT_TRUE(std::filesystem::exists(file()));
    EXPECT_NE(readFile().find("\"MinimumStatusDuration\": \"10\""), std::string::npos) << readFile();
    EXPECT_EQ(log.count("Configuration permanently saved!"), 1u);

    // The content alone cannot show that nothing was written, as a rewrite of the same value looks
    // identical. The inode and the modification time can: replacing the file by a rename changes
    // the first, writing in place the second.
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    const std::string content = readFile();
    ASSERT_TRUE(setConfiguration({{"MinimumStatusDuration", u32(10)}}).ok);
    EXPECT_EQ(log.count("No changes to Configuration since last save. Abandoning ..."), 1u);
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile(), content);
    // Lets time pass so that a save postponed by a timer would show up as a second log line.
    env->passSeconds(120);
    EXPECT_EQ(log.count("Configuration permanently saved!"), 1u);
}

// A change that cannot be written is not reported as done: the call fails
// and the values stay as they were (in memory and in the file).
TEST_F(Config1Bus, RefusesAChangeThatItCannotStore)
{
    // Stores 10 first, so that the refused call has a value other than the default to fall back
    // to.
    ASSERT_TRUE(setConfiguration({{"MinimumStatusDuration", u32(10)}}).ok);
    // The file's place taken by a directory: the atomic rename fails.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    // Both values are acceptable in themselves, so only the storing can fail, and two items show
    // that the whole change is taken back, not just one entry.
    auto result = setConfiguration(
        {{"MinimumStatusDuration", u32(20)}, {"TxStartPoint", Glib::Variant<std::vector<guint32>>::create({1})}});
    ASSERT_FALSE(result.ok);
    // Not InvalidArgs as in the tests above: the caller's arguments were good.
    EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(result.errorMessage, "Failed to store configuration " + file());
    EXPECT_EQ(env->configuration.getMinimumStatusDuration(), 10u);
    EXPECT_EQ(env->configuration.getTxStartPoint(), std::vector<unsigned int>{5});
    EXPECT_EQ(log.countContaining("Failed to store configuration '" + file() + "'"), 1u);

    // Writable again: the next change writes everything.
    std::filesystem::remove(file());
    // Only the duration is sent, so the start points in the file come from memory and reveal
    // whether the refused 1 lingered there.
    ASSERT_TRUE(setConfiguration({{"MinimumStatusDuration", u32(30)}}).ok);
    EXPECT_NE(readFile().find("\"MinimumStatusDuration\": \"30\""), std::string::npos) << readFile();
    const std::string text = readFile();
    const auto start = text.find("TxStartPoint");
    // Cuts out the part from TxStartPoint up to TxStopPoint, because the stop points hold a "1" of
    // their own by default and would trip the search below. This relies on TxStartPoint being
    // written before TxStopPoint.
    const std::string startPoints = text.substr(start, text.find("TxStopPoint") - start);
    EXPECT_EQ(startPoints.find("\"1\""), std::string::npos) << "the refused TxStartPoint was stored: " << text;
    EXPECT_NE(startPoints.find("\"5\""), std::string::npos) << text;
}
