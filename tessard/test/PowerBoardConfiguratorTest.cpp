// The power board's configuration: the checks and effects of its keys on
// the data store's record, and loading "tessard.conf" at construction.

#include "tessard/src/configuring/PowerBoardConfigurationValues.hpp"
#include "tessard/src/configuring/PowerBoardConfigurator.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <variant>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::InstallationRegionCode;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::setConfigurationValue;

namespace {

using Value = std::variant<bool, std::uint32_t, std::int32_t, double>;

// The visit passes the value on in the type it is held in, and that type matters to the checks:
// for DimmingFactor, 50.0 is accepted while 50u and 50 are refused although the number is in
// range.
void set(DataStorageManager& store, const std::string& key, const Value& value)
{
    std::visit([&](auto v) { setConfigurationValue(store, key, v); }, value);
}

// Every change report of the store, concatenated.
struct ReportingStore {
    ReportingStore()
    {
        // The callback keeps `this`, so a ReportingStore must stay where it was constructed and
        // can't be copied or moved while its store is in use.
        store->setChangedKeysCallback([this](std::vector<std::string> keys) {
            reported.insert(reported.end(), keys.begin(), keys.end());
        });
    }
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    std::vector<std::string> reported;
};

}  // namespace

TEST(PowerBoardConfigurationValues, RefuseValuesOutsideTheirRangeAndKeepTheRecord)
{
    // The type of the literal picks the alternative of `value`: 1u is unsigned, 6000 signed and
    // 1.0 a double.
    struct Case {
        const char* key;
        Value value;
        const char* error;  // nullptr: accepted
    };
    // Both ends of a range are accepted, so the rows sit on the bounds and just outside them. Zero
    // is an exception for OperatorCurrentLimit, where it clears the limit, but
    // UponLostComCurrentLimit refuses it. The tolerances allow a single value, 13 and 18 in a new
    // store; these follow the region, as the next test shows.
    const Case cases[] = {
        {"UponLostComState", 1u, nullptr},
        {"UponLostComState", 2u, "Value for UponLostComState is out of range."},
        {"InstallationRegion", 2u, nullptr},
        {"InstallationRegion", 3u, "Value for InstallationRegion is out of range."},
        {"GridType", 1u, nullptr},
        {"GridType", 3u, "Value for GridType is out of range."},
        {"DimmingFactor", 50u, "DimmingFactor needs to be a double value between \"1.0\" and \"100.0\"."},
        {"DimmingFactor", 50, "DimmingFactor needs to be a double value between \"1.0\" and \"100.0\"."},
        // The value as sent: a double as a double, a negative current as
        // negative.
        {"DimmingFactor", 1.0, nullptr},
        {"DimmingFactor", 100.0, nullptr},
        {"DimmingFactor", 100.5, "value (100.5) is out of range (1-100)"},
        {"DimmingFactor", 0.5, "value (0.5) is out of range (1-100)"},
        {"DimmingFactor", -3.0, "value (-3) is out of range (1-100)"},
        {"DimmingFactor", std::nan(""), "value (nan) is out of range (1-100)"},
        {"OperatorCurrentLimit", 6000, nullptr},
        {"OperatorCurrentLimit", 32000, nullptr},
        {"OperatorCurrentLimit", 5999, "value (5999) is out of range (6000-32000)"},
        {"OperatorCurrentLimit", 32001, "value (32001) is out of range (6000-32000)"},
        {"OperatorCurrentLimit", -1, "value (-1) is out of range (6000-32000)"},
        {"OperatorCurrentLimit", 0, nullptr},
        {"AsymmetricCurrentLimit", 16000, nullptr},
        {"AsymmetricCurrentLimit", 80000, nullptr},
        {"AsymmetricCurrentLimit", 15999, "value (15999) is out of range (16000-80000)"},
        {"AsymmetricCurrentLimit", 80001, "value (80001) is out of range (16000-80000)"},
        {"UponLostComCurrentLimit", 6000, nullptr},
        {"UponLostComCurrentLimit", 0, "value (0) is out of range (6000-32000)"},
        {"UponLostComCurrentLimit", 32001, "value (32001) is out of range (6000-32000)"},
        {"PositiveTolerance", 12.0, "value (12) is out of range (13-13)"},
        {"PositiveTolerance", 12.5, "value (12.5) is out of range (13-13)"},
        {"PositiveTolerance", 13.0, nullptr},
        {"NegativeTolerance", 18.0, nullptr},
        {"NegativeTolerance", 10.0, "value (10) is out of range (18-18)"},
        {"NegativeTolerance", 18.25, "value (18.25) is out of range (18-18)"},
        {"RandomisedDelay", 1800u, nullptr},
        {"Unknown", 7u, nullptr},
    };
    // Every row gets a new store, so an accepted region or limit can't shift the ranges that later
    // rows are checked against.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ReportingStore reporting;
        auto& store = *reporting.store;
        set(store, "OperatorCurrentLimit", 16000);
        // Taken after a limit of 16000 was set, so that a refused OperatorCurrentLimit has a real
        // value it could wrongly replace.
        const auto before = store.getPowerBoardConfiguration();
        if (!c.error) {
            EXPECT_NO_THROW(set(store, c.key, c.value));
            continue;
        }
        try {
            set(store, c.key, c.value);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // The whole text is compared, through std::exception because the refusals differ in
            // type.
            EXPECT_STREQ(e.what(), c.error);
        }
        const auto after = store.getPowerBoardConfiguration();
        EXPECT_EQ(after.operatorCurrentLimit, before.operatorCurrentLimit);
        EXPECT_EQ(after.installationRegion, before.installationRegion);
        // Asks the store's own comparison as well, which looks beyond the two fields checked
        // above.
        EXPECT_TRUE(DataStorageManager::listChangedConfigurationKeys(before, after).empty());
    }
}

TEST(PowerBoardConfigurationValues, RegionsSetTheirTolerancesAndOnlyReplacedValuesAreReported)
{
    ReportingStore reporting;
    auto& store = *reporting.store;

    set(store, "InstallationRegion", 1u);
    EXPECT_EQ(store.getInstallationRegion(), InstallationRegionCode::UK);
    EXPECT_EQ(store.getPositiveTolerance().value, 9.0);
    EXPECT_EQ(store.getNegativeTolerance().value, 9.0);
    // The region had a value before, the tolerances had none.
    EXPECT_EQ(reporting.reported, std::vector<std::string>{"PowerBoardConfiguration.installationRegion"});
    // The region has narrowed the range to 9-9: 13.0, which a new store accepts, is now refused.
    EXPECT_THROW(set(store, "PositiveTolerance", 13.0), std::out_of_range);
    EXPECT_NO_THROW(set(store, "PositiveTolerance", 9.0));

    // Drops the region's report so that the list below holds only what the following calls cause.
    reporting.reported.clear();
    set(store, "DimmingFactor", 50.0);
    set(store, "DimmingFactor", 60.0);
    set(store, "OperatorCurrentLimit", 16000);
    set(store, "OperatorCurrentLimit", 0);  // clears: the store then answers 0 mA
    set(store, "GridType", 0u);
    set(store, "GridType", 2u);
    // DimmingFactor had no value before 50.0, so only the step from 50.0 to 60.0 is reported.
    // Setting and clearing the limit and the two grid types add nothing to the list.
    EXPECT_EQ(reporting.reported, std::vector<std::string>{"PowerBoardConfiguration.dimmingFactor"});
    EXPECT_EQ(store.getOperatorCurrentLimit().value, 0);
    EXPECT_EQ(store.getGridType(), 2u);
}

TEST(PowerBoardConfigurator, LoadsItsKeysAtStartAndKeepsAnEntryForEach)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory dir;
    // The two files hold different keys, so the checks below show that values from the defaults
    // directory and from the configuration file are both applied.
    dir.write("defaults/tessard.conf", R"([{"key": "InstallationRegion", "type": "u", "value": 2}])");
    dir.write("tessard.conf", R"([{"key": "DimmingFactor", "type": "d", "value": 40.0}])");
    auto store = std::make_shared<DataStorageManager>();
    {
        PowerBoardManager::Configurator configurator(dir.path("tessard.conf"), store, {1h, dir.path("defaults")});
        EXPECT_EQ(store->getInstallationRegion(), InstallationRegionCode::EU);
        // Not in either file: 10.0 follows from region 2, EU, just as region 1 gives 9.0.
        EXPECT_EQ(store->getPositiveTolerance().value, 10.0);
        EXPECT_EQ(store->getDimmingFactor().value, 40.0);
    }
    // Read after the configurator has ended. Its store interval of 1h can't elapse within the
    // test, so the content doesn't depend on a timed save.
    const std::string saved = dir.read("tessard.conf");
    // None of these keys is in either input file, yet each must have an entry in the saved one.
    for (const char* key : {"CommunicationTimeout", "UponLostComState", "UponLostComCurrentLimit",
                            "UponEvDisconnectDisabled", "OperatorCurrentLimit", "AsymmetricCurrentLimit", "GridType",
                            "RandomisedDelay", "SkipRandomisedDelay"}) {
        SCOPED_TRACE(key);
        // The saved file has a space on both sides of the colon, unlike the input written above,
        // so the pattern has to match that spacing exactly.
        EXPECT_NE(saved.find(std::string("\"key\" : \"") + key + "\""), std::string::npos);
    }
}

TEST(PowerBoardConfigurator, AStoredValueThatFailsItsCheckStopsTheConstruction)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory dir;
    // 50 lies within 1-100, but type "u" makes it unsigned where a double is needed. It is the
    // type that fails the check.
    dir.write("tessard.conf", R"([{"key": "DimmingFactor", "type": "u", "value": 50}])");
    auto store = std::make_shared<DataStorageManager>();
    EXPECT_THROW(PowerBoardManager::Configurator(dir.path("tessard.conf"), store, {1h, dir.path("defaults")}),
                 std::invalid_argument);
    // Nothing of it was lost.
    EXPECT_NE(dir.read("tessard.conf").find("\"DimmingFactor\""), std::string::npos);
}

// A SetConfiguration is checked as a whole: one value outside its range, of
// another type or of an unknown key refuses it, and neither the record, nor
// the file, nor the change callbacks see any of its values.
TEST(PowerBoardConfigurator, RefusesAWholeSetConfigurationForOneBadValueAndChangesNothing)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory dir;
    ReportingStore reporting;
    DataStorageManager& store = *reporting.store;
    using Values = std::map<Glib::ustring, Glib::VariantBase>;
    // A valid limit that is part of every case. If it turns up in the record, the reports or the
    // file, a refused set was applied in part.
    const auto limit = Glib::Variant<gint32>::create(16000);
    struct Case {
        const char* name;
        Values values;
        const char* error;
    };
    // The map is walked in key order, not in the order written here: GridType and NoSuchKey come
    // before OperatorCurrentLimit, the UponLostCom keys after it. The good value is therefore met
    // both before and after a bad one, and a check that applied values as it went would be caught.
    const Case cases[] = {
        {"out of range after a good value", {{"GridType", Glib::Variant<guint32>::create(7)}, {"OperatorCurrentLimit", limit}},
         "Value for GridType is out of range."},
        {"out of range before a good value",
         {{"OperatorCurrentLimit", limit}, {"UponLostComCurrentLimit", Glib::Variant<gint32>::create(40000)}},
         "UponLostComCurrentLimit: "},
        {"wrong type", {{"OperatorCurrentLimit", limit}, {"UponLostComState", Glib::Variant<gint32>::create(1)}},
         "Wrong type for UponLostComState"},
        {"unknown key", {{"OperatorCurrentLimit", limit}, {"NoSuchKey", Glib::Variant<guint32>::create(1)}},
         "Unknown configuration key NoSuchKey"},
    };
    int callbacks = 0;
    {
        PowerBoardManager::Configurator configurator(dir.path("tessard.conf"), reporting.store, {1h, dir.path("defaults")});
        configurator.addCallback([&] { ++callbacks; });
        // Loading at construction may already have reported changes; they are dropped so that the
        // final check covers the refused sets alone.
        reporting.reported.clear();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            try {
                configurator.setConfiguration(c.values);
                ADD_FAILURE() << "accepted";
            } catch (const configuring::InvalidConfiguration& e) {
                // rfind() with position 0 matches only at the start, so c.error is a required
                // prefix. For UponLostComCurrentLimit just the key and colon are fixed and the
                // rest of the message is left open.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
            // 0 is the store's answer for a limit that isn't set, and 2 is the grid type in effect
            // without a configured one; neither 16000 nor 7 may replace them.
            EXPECT_EQ(store.getOperatorCurrentLimit().value, 0);
            EXPECT_EQ(store.getGridType(), 2u);
            // The configurator's own entries are separate from the store's record, so they are
            // checked too: a limit without a value is left out of the answer.
            EXPECT_TRUE(configurator.getConfiguration({"OperatorCurrentLimit"}).empty());
        }
        EXPECT_TRUE(reporting.reported.empty());
        EXPECT_EQ(callbacks, 0);
    }
    // The values loaded at start are saved; none of the refused ones is.
    EXPECT_EQ(dir.read("tessard.conf").find("16000"), std::string::npos);
}

// Each callback after a SetConfiguration brings its own settings to the
// board: a failing one leaves the others to run. A value the library
// refuses is logged; another failure reaches the caller after all of them.
TEST(PowerBoardConfigurator, RunsEveryCallbackAndPassesOnlyAFailureOtherThanARefusal)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory dir;
    auto store = std::make_shared<DataStorageManager>();
    PowerBoardManager::PowerBoardSetup::destroy();  // the five set-up steps fail without an instance
    PowerBoardManager::Configurator configurator(dir.path("tessard.conf"), store, {1h, dir.path("defaults")});
    std::vector<std::string> ran;
    // Notes its name before it throws, so `ran` shows that it was called even though it failed.
    configurator.addCallback([&] {
        ran.push_back("refused");
        // The arguments are the value and its bounds; they return in the journal as "value (3600)
        // is out of range (0-1800)".
        throw Kex::OutOfRange(3600, 0, 1800);
    });
    configurator.addCallback([&] { ran.push_back("next"); });

    // The refusal from the first callback is only logged. What reaches the caller is the set-up
    // steps' InitializationMissing, and not before the callbacks added here have run as well.
    EXPECT_THROW(configurator.setConfiguration({{"DimmingFactor", Glib::Variant<double>::create(50.0)}}),
                 PowerBoardManager::InitializationMissing);

    EXPECT_EQ(ran, (std::vector<std::string>{"refused", "next"}));
    // The value was checked and stored before the callbacks ran, and their failure doesn't take it
    // back.
    EXPECT_EQ(store->getDimmingFactor().value, 50.0);
    EXPECT_TRUE(journal.contains(LOG_ERR, "Configuration not applied to the PowerBoard: value (3600) is out of range (0-1800)"));
    const auto errors = journal.messages(LOG_ERR);
    // One entry per set-up step: a failing step doesn't keep the other four from being tried,
    // although the caller gets a single exception.
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "Applying the configuration to the PowerBoard failed: Initialization before usage required"),
              5);
}
