// The JSON configuration store: entries with defaults, typed access through
// the hooks of a derived class, delayed atomic saving, broken files.

#include "tessard/src/configuring/ChargingConfigurator.hpp"
#include "tessard/src/configuring/Configurator.hpp"
#include "tessard/src/configuring/StateDirectory.hpp"

#include <Eventually.hpp>
#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <json/reader.h>
#include <json/writer.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

using namespace std::chrono_literals;
using testtools::eventually;

namespace {

using Values = std::map<Glib::ustring, Glib::VariantBase>;

// Records every hook call as "<letter>:<key>=<value>"; a SetConfiguration
// that holds one of the keys in `refused` is refused as a whole.
class RecordingConfigurator : public configuring::Configurator {
public:
    // Loading is started here because a virtual call from the base constructor would not reach the
    // override below, and keysToLoad_ would not exist yet. The hooks append to calls, which is
    // also constructed by the time this body runs.
    RecordingConfigurator(const std::string& path, const configuring::FileStoreSettings& settings,
                          std::vector<std::pair<std::string, char>> keysToLoad = {}, std::set<std::string> refuse = {})
        : configuring::Configurator(path, settings), keysToLoad_(std::move(keysToLoad)), refused_(std::move(refuse))
    {
        loadConfiguration();
    }

    // In the order the hooks ran; the tests compare the whole list, so an extra or reordered call
    // fails them.
    std::vector<std::string> calls;
    int updates = 0;

protected:
    // Looks through all settings before handing any to the base class, so a refused key in last
    // place still keeps every hook from running.
    void applySettings(const std::vector<configuring::Setting>& settings) override
    {
        for (const auto& setting : settings)
            if (refused_.count(setting.key))
                throw configuring::InvalidConfiguration("Value for " + setting.key + " is out of range.");
        configuring::Configurator::applySettings(settings);
    }
    void loadConfiguration() override
    {
        // Letters other than u, i and d load as bool, so an 's' here would not load a string.
        for (const auto& [key, letter] : keysToLoad_) {
            switch (letter) {
            case 'u': loadValue<std::uint32_t>(key); break;
            case 'i': loadValue<std::int32_t>(key); break;
            case 'd': loadValue<double>(key); break;
            default: loadValue<bool>(key); break;
            }
        }
    }
    void setUIntValue(const std::string& key, std::uint32_t value) override { record("u", key, std::to_string(value)); }
    void setIntValue(const std::string& key, std::int32_t value) override { record("i", key, std::to_string(value)); }
    // std::to_string prints six decimals, so 2.5 is recorded as "d:B=2.500000".
    void setDoubleValue(const std::string& key, double value) override { record("d", key, std::to_string(value)); }
    void setBoolValue(const std::string& key, bool value) override { record("b", key, value ? "true" : "false"); }
    void setStringValue(const std::string& key, const std::string& value) override { record("s", key, value); }
    void configurationUpdated() override { ++updates; }

private:
    void record(const std::string& letter, const std::string& key, const std::string& value)
    {
        calls.push_back(letter + ":" + key + "=" + value);
    }

    std::vector<std::pair<std::string, char>> keysToLoad_;
    std::set<std::string> refused_;
};

// Text that does not parse gives a plain JSON string instead of an exception. Looping over that
// value finds no entries, so savedValue() answers "absent" for it.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors))
        return Json::Value("unparsable");
    return value;
}

// The "value" of `key` in a saved file as compact JSON, or "absent".
std::string savedValue(const std::string& text, const std::string& key)
{
    Json::StreamWriterBuilder compact;
    // An empty indentation puts the value on one line without padding. Strings keep their quotes:
    // a stored new comes back as "new" with the quotes included.
    compact["indentation"] = "";
    // isObject() has to come first, because the test file holds a bare 3 among its entries and
    // looking up a member in a number is an error.
    for (const auto& entry : parse(text))
        if (entry.isObject() && entry["key"] == key)
            return Json::writeString(compact, entry["value"]);
    return "absent";
}

// The type goes in front because values of different types can print alike: a guint32 5 gives "u
// 5", a gint32 5 gives "i 5".
std::string printed(const Glib::VariantBase& value)
{
    return value.get_type_string() + " " + value.print();
}

class ConfigurationFile : public testing::Test {
protected:
    // Every call opens the same path with the current settings, so a test can change the files or
    // the store interval first. Resetting the returned pointer stops the store and brings entries
    // still waiting onto disk, which is why many tests reset before reading the file.
    std::unique_ptr<RecordingConfigurator> open(std::vector<std::pair<std::string, char>> keysToLoad = {},
                                                std::set<std::string> refuse = {})
    {
        return std::make_unique<RecordingConfigurator>(dir.path("state/test.conf"), settings, std::move(keysToLoad),
                                                       std::move(refuse));
    }
    std::string file() const { return dir.read("state/test.conf"); }

    testtools::JournalCapture journal;
    testtools::TempDirectory dir;
    // Has to stay below dir, whose path its initialiser uses; members are initialised in the order
    // of their declaration.
    configuring::FileStoreSettings settings{20ms, dir.path("defaults")};
};

// Covers the cases the store must tell apart: a plain value (A), null with a default (B) and
// without one (E), a type given by its long name (C), an unknown type (D), and two elements that
// are no usable entries, the 3 and the one with a numeric key. The tests also compare the saved
// file with this exact text, so even its layout matters.
const char* const configFile = R"([
  {"key": "A", "type": "u", "value": 5},
  {"key": "B", "type": "d", "value": null},
  {"key": "C", "type": "uint32", "value": 7},
  {"key": "D", "type": "x", "value": 1},
  {"key": "E", "type": "b", "value": null},
  3,
  {"key": 5, "type": "u", "value": 1},
  {"key": "S", "type": "s", "value": "text"}
])";

// A is also in the state file, whose value must win over 99; B fills a null there; F exists only
// here.
const char* const defaultFile = R"([
  {"key": "A", "type": "u", "value": 99},
  {"key": "B", "type": "d", "value": 2.5},
  {"key": "F", "type": "i", "value": -3}
])";

}  // namespace

TEST_F(ConfigurationFile, AnswersFromTheFileCompletedByTheDefaultFile)
{
    dir.write("state/test.conf", configFile);
    dir.write("defaults/test.conf", defaultFile);
    auto configurator = open();

    struct Case {
        const char* key;
        const char* answer;  // nullptr: left out
        const char* journal;
    };
    // The journal column is checked only where it is set; nullptr does not claim that nothing was
    // logged.
    const Case cases[] = {
        {"A", "u 5", nullptr},
        {"B", "d 2.5", "using default: 2.5\n"},
        {"C", "u 7", nullptr},
        {"D", nullptr, "Configuration D not found: Type unknown x"},
        {"E", nullptr, "Configuration E not set (NULL)"},
        {"F", "i -3", "creating entry: F -> -3\n"},
        {"G", nullptr, "Configuration G not found: Key not found in file"},
        {"S", "s 'text'", nullptr},
    };
    std::vector<std::string> keys;
    for (const auto& c : cases)
        keys.push_back(c.key);
    // All keys are asked for at once, so the unusable D, E and G also show that they are left out
    // without spoiling the answer for the others.
    const auto answer = configurator->getConfiguration(keys);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto found = answer.find(c.key);
        if (c.answer) {
            ASSERT_NE(found, answer.end());
            EXPECT_EQ(printed(found->second), c.answer);
        } else {
            EXPECT_EQ(found, answer.end());
        }
        if (c.journal) {
            const auto all = journal.messages();
            EXPECT_NE(std::find(all.begin(), all.end(), c.journal), all.end());
        }
    }
    // Reading alone never rewrites the file.
    configurator.reset();
    // Byte for byte the same, although F was added and B filled in from the defaults during the
    // read: values copied from there do not count as a change to save.
    EXPECT_EQ(file(), configFile);
}

TEST_F(ConfigurationFile, LoadsThroughTheHookOfTheStoredTypeAndKeepsAnEntryForEveryLoadedKey)
{
    dir.write("state/test.conf", configFile);
    dir.write("defaults/test.conf", defaultFile);
    // "A" is stored as "u", so its unsigned hook runs whatever the loader asks for.
    auto configurator = open({{"A", 'i'}, {"B", 'd'}, {"E", 'b'}, {"N", 'b'}});
    // E is null without a default and N is in neither file, so both have no value to pass on and
    // no hook runs for them.
    EXPECT_EQ(configurator->calls, (std::vector<std::string>{"u:A=5", "d:B=2.500000"}));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Key N not found, value set to null"));
    EXPECT_TRUE(journal.contains(LOG_NOTICE, "Add configuration entry for key N"));

    // The entry added for N is a change to save, so the file must be rewritten by the end of the
    // stop.
    configurator.reset();
    const std::string saved = file();
    EXPECT_EQ(savedValue(saved, "N"), "null");
    // Was null in the file. Once N causes a rewrite, the default filled in for B is saved along
    // with it.
    EXPECT_EQ(savedValue(saved, "B"), "2.5");
    EXPECT_EQ(savedValue(saved, "A"), "5");
}

TEST_F(ConfigurationFile, StoresAllValuesOrNoneWhenOneHasAnUnknownKeyAnotherTypeOrIsRefused)
{
    dir.write("state/test.conf", configFile);
    dir.write("defaults/test.conf", defaultFile);
    struct Case {
        const char* name;
        Values values;
        const char* error;  // nullptr: accepted
        std::vector<std::string> calls;
        int updates;
        const char* savedA;  // nullptr: file unchanged
    };
    // Values is a std::map, so entries arrive sorted by key: A comes before the faulty R, T or Z.
    // A store that applied values one by one would already have called the hook for A, and the
    // empty list of calls rules that out. The accepted pair counts as one update, not two.
    const Case cases[] = {
        {"accepted", {{"A", Glib::Variant<guint32>::create(9)}}, nullptr, {"u:A=9"}, 1, "9"},
        {"wrong type", {{"A", Glib::Variant<gint32>::create(9)}}, "Wrong type for A: expected \"u\", got \"i\"", {}, 0, nullptr},
        {"two accepted", {{"A", Glib::Variant<guint32>::create(8)}, {"T", Glib::Variant<guint32>::create(1)}},
         nullptr, {"u:A=8", "u:T=1"}, 1, "8"},
        {"unknown key", {{"Z", Glib::Variant<guint32>::create(1)}}, "Unknown configuration key Z", {}, 0, nullptr},
        // Whatever comes before or after a refused entry: nothing changes.
        {"unknown key among good ones", {{"A", Glib::Variant<guint32>::create(8)}, {"Z", Glib::Variant<guint32>::create(1)}},
         "Unknown configuration key Z", {}, 0, nullptr},
        {"wrong type after a good one", {{"A", Glib::Variant<guint32>::create(8)}, {"T", Glib::Variant<bool>::create(true)}},
         "Wrong type for T: expected \"u\", got \"b\"", {}, 0, nullptr},
        {"refused", {{"A", Glib::Variant<guint32>::create(8)}, {"R", Glib::Variant<bool>::create(true)},
                     {"T", Glib::Variant<guint32>::create(1)}},
         "Value for R is out of range.", {}, 0, nullptr},
    };
    // Replaces the default file written above, so that R and T are known keys with a type although
    // the state file lacks them.
    dir.write("defaults/test.conf", R"([{"key": "R", "type": "b", "value": false}, {"key": "T", "type": "u", "value": 0}])");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, since an accepted one leaves a changed file behind.
        dir.write("state/test.conf", configFile);
        auto configurator = open({}, {"R"});
        if (c.error) {
            try {
                configurator->setConfiguration(c.values);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            configurator->setConfiguration(c.values);
        }
        EXPECT_EQ(configurator->calls, c.calls);
        EXPECT_EQ(configurator->updates, c.updates);
        // The store is stopped before the file is read, so a write still waiting after a refused
        // change would show up as well.
        configurator.reset();
        if (c.savedA) {
            EXPECT_EQ(savedValue(file(), "A"), c.savedA);
        } else {
            EXPECT_EQ(file(), configFile);
        }
    }
}

TEST_F(ConfigurationFile, AValueOfAnotherTypeOrNoneIsAnInvalidConfiguration)
{
    dir.write("state/test.conf", configFile);
    auto configurator = open();
    EXPECT_THROW(configurator->setConfiguration({{"S", Glib::Variant<guint32>::create(1)}}),
                 configuring::InvalidConfiguration);
    // An empty VariantBase carries no value and so no type to compare with the "u" of A.
    EXPECT_THROW(configurator->setConfiguration({{"A", Glib::VariantBase()}}), configuring::InvalidConfiguration);
    // A broken entry of the file is no fault of the caller's, but refused before anything changes.
    EXPECT_THROW(configurator->setConfiguration({{"A", Glib::Variant<guint32>::create(1)},
                                                 {"D", Glib::Variant<guint32>::create(1)}}),
                 extensions::JsonFileHandler::UnknownType);
    EXPECT_TRUE(configurator->calls.empty());
}

// A change that the caller was told about survives a crash right after the
// reply: it is on disk when setConfiguration returns, however long the
// store interval.
TEST_F(ConfigurationFile, AnAcceptedChangeIsOnDiskWhenTheCallReturns)
{
    dir.write("state/test.conf", configFile);
    // With an hour between saves, the background writer cannot be what puts the values on disk
    // within this test.
    settings.storeInterval = std::chrono::hours(1);
    auto configurator = open();
    configurator->setConfiguration({{"A", Glib::Variant<guint32>::create(11)}});
    // Read while the store is still open, so saving at the stop cannot be the reason either.
    EXPECT_EQ(savedValue(file(), "A"), "11");
    EXPECT_EQ(configurator->updates, 1);
    configurator->setConfiguration({{"A", Glib::Variant<guint32>::create(12)}, {"S", Glib::Variant<Glib::ustring>::create("new")}});
    EXPECT_EQ(savedValue(file(), "A"), "12");
    // The quotes belong to the expected text because savedValue() returns JSON.
    EXPECT_EQ(savedValue(file(), "S"), "\"new\"");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("state")),
                            std::filesystem::directory_iterator()),
              1);
}

// Entries the store adds by itself (a loaded key in neither file) are no
// change a caller was told about: they wait for the interval, or the stop.
TEST_F(ConfigurationFile, EntriesAddedWhileLoadingAreSavedAfterTheIntervalOrAtTheStop)
{
    // No dir.write() creates the state directory in this test, so it is made by hand.
    std::filesystem::create_directories(dir.path("state"));
    settings.storeInterval = std::chrono::hours(1);
    auto configurator = open({{"N", 'u'}});
    // The entry for N exists only in memory so far, as the interval of an hour has not passed.
    EXPECT_FALSE(dir.exists("state/test.conf"));
    configurator.reset();  // would take an hour if the stop waited for the interval
    EXPECT_EQ(savedValue(file(), "N"), "null");

    // Without this the file from the first half would satisfy the check below at once.
    std::filesystem::remove(dir.path("state/test.conf"));
    settings.storeInterval = 20ms;
    configurator = open({{"N", 'u'}});
    // The existence check keeps file() from reading a file that is not there yet. The store stays
    // open while waiting, so it is the interval that saves here, not the stop.
    EXPECT_TRUE(eventually([&] { return dir.exists("state/test.conf") && savedValue(file(), "N") == "null"; }));
}

TEST_F(ConfigurationFile, AChangeThatCannotBeWrittenIsReportedStaysInEffectAndIsWrittenLater)
{
    dir.write("state/test.conf", configFile);
    auto configurator = open();
    // The directory taken away (with the file in it) makes the write fail.
    std::filesystem::rename(dir.path("state"), dir.path("away"));
    try {
        configurator->setConfiguration({{"A", Glib::Variant<guint32>::create(13)}});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // Position 0 means the message starts with this text; what follows the path is the cause
        // of the failure and is left open.
        EXPECT_EQ(std::string(error.what()).find("Configuration in effect but not saved: " +
                                                 dir.path("state/test.conf") + ": "),
                  0u)
            << error.what();
    }
    // The hook and the update ran although the write failed, so a caller must not take this
    // exception for a refusal: the new value is already in use.
    EXPECT_EQ(configurator->calls, std::vector<std::string>{"u:A=13"});
    EXPECT_EQ(configurator->updates, 1);
    EXPECT_EQ(printed(configurator->getConfiguration({"A"}).at("A")), "u 13");
    // Logged by the failed write, and again by each retry of the writer
    // (every 20 ms here) that came before this look.
    EXPECT_GE(journal.countContaining("Storing configuration failed: " + dir.path("state/test.conf")), 1u);
    // The old file went along with the renamed directory and still holds the old text, so the
    // failed write did not touch it.
    EXPECT_EQ(dir.read("away/test.conf"), configFile);

    // Only the directory comes back; setConfiguration() is not called again, so the 13 must come
    // from the writer's own retries.
    std::filesystem::rename(dir.path("away"), dir.path("state"));
    EXPECT_TRUE(eventually([&] { return savedValue(file(), "A") == "13"; }));
}

TEST_F(ConfigurationFile, ABrokenFileIsLoggedAndMovedAsideInsteadOfBeingOverwritten)
{
    // Two ways to be unusable: text that does not parse, and valid JSON of the wrong shape. Both
    // must take the same path.
    const char* const broken[] = {
        "[{\"key\": \"A\", \"type\": \"u\", \"value\": 5}",  // cut short
        "{\"key\": \"A\", \"type\": \"u\", \"value\": 5}",   // not an array
    };
    dir.write("defaults/test.conf", defaultFile);
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        // Takes away the copy of the round before, so that the check below can only find the one
        // made in this round. Removing a missing file is no error, which covers the first round.
        std::filesystem::remove(dir.path("state/test.conf.broken"));
        dir.write("state/test.conf", text);
        // The count of exactly one error below is meant per round.
        journal.clear();
        auto configurator = open({{"A", 'u'}});
        EXPECT_EQ(configurator->calls, std::vector<std::string>{"u:A=99"});  // the default
        configurator.reset();

        // The copy keeps the broken text unchanged, so its content can still be recovered by hand.
        EXPECT_EQ(dir.read("state/test.conf.broken"), text);
        const auto errors = journal.messages(LOG_ERR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].find("Configuration " + dir.path("state/test.conf") + " is not usable"), 0u);
        // Defaults copied in are no change of their own: nothing was written.
        EXPECT_FALSE(dir.exists("state/test.conf"));
    }
}

TEST_F(ConfigurationFile, ABrokenDefaultFileIsLoggedAndIgnored)
{
    dir.write("defaults/test.conf", "[{\"key\": ");
    auto configurator = open({{"A", 'u'}});
    // With the default file ignored and no state file, A has no value, so its hook does not run.
    EXPECT_TRUE(configurator->calls.empty());
    // Exactly one error: the missing state file is not logged at this level.
    EXPECT_EQ(journal.messages(LOG_ERR).size(), 1u);
    // Unlike a broken state file, a broken default file stays where it is.
    EXPECT_EQ(dir.read("defaults/test.conf"), "[{\"key\": ");
}

TEST(ConfigurationFilePath, AnEmptyPathIsRefused)
{
    EXPECT_THROW(extensions::JsonFileHandlerConfiguration::forPath("", 10), std::invalid_argument);
}

TEST(ConfigurationFilePath, TheStateDirectoryIsTheGivenOneElseTheEnvironmentsAndNeverMissing)
{
    // Restores the variable as the test found it.
    struct Environment {
        // Optional, so that a variable that was unset can be told from one that was empty and is
        // put back accordingly.
        std::optional<std::string> saved;
        Environment()
        {
            // The value is copied into a string at once, because later setenv calls may invalidate
            // the pointer that getenv returned.
            if (const char* value = std::getenv("STATE_DIRECTORY"))
                saved = value;
        }
        // As a destructor it also runs when an exception ends the test early, so later tests in
        // the same process see the original variable.
        ~Environment()
        {
            if (saved)
                ::setenv("STATE_DIRECTORY", saved->c_str(), 1);
            else
                ::unsetenv("STATE_DIRECTORY");
        }
    } environment;

    ::setenv("STATE_DIRECTORY", "/run/state", 1);
    EXPECT_EQ(configuring::stateDirectory(), "/run/state");
    // The argument wins even though the variable is set.
    EXPECT_EQ(configuring::stateDirectory("/given"), "/given");
    // An empty variable counts the same as an unset one: without an argument both throw, so no
    // caller receives an empty path.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty" : "unset");
        if (empty)
            ::setenv("STATE_DIRECTORY", "", 1);
        else
            ::unsetenv("STATE_DIRECTORY");
        EXPECT_THROW(configuring::stateDirectory(), std::logic_error);
        EXPECT_EQ(configuring::stateDirectory("/given"), "/given");
    }
}

TEST(ChargingConfiguration, StoresAnyValueOfAKnownKeyUncheckedButTyped)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory dir;
    // X is known only through the default file, which is enough for it to be read, typed and set.
    dir.write("defaults/corvane.conf", R"([{"key": "X", "type": "u", "value": 1}])");
    int callbacks = 0;
    {
        Charging::Configurator configurator(dir.path("corvane.conf"), {1h, dir.path("defaults")});
        // callbacks is declared outside the block, so it outlives the configurator that holds a
        // reference to it through this lambda.
        configurator.addCallback([&] { ++callbacks; });
        EXPECT_EQ(printed(configurator.getConfiguration({"X"}).at("X")), "u 1");
        // Fits a guint32 (up to 4294967295) but not a gint32 (up to 2147483647), so a signed
        // conversion on the way to the file would change the saved number.
        configurator.setConfiguration({{"X", Glib::Variant<guint32>::create(4000000000u)}});
        EXPECT_THROW(configurator.setConfiguration({{"X", Glib::Variant<Glib::ustring>::create("a")}}),
                     configuring::InvalidConfiguration);
        EXPECT_THROW(configurator.setConfiguration({{"Y", Glib::Variant<guint32>::create(1)}}),
                     configuring::InvalidConfiguration);
    }
    // Only the accepted change counts; the wrong type and the unknown key were refused without a
    // callback.
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(savedValue(dir.read("corvane.conf"), "X"), "4000000000");
}
