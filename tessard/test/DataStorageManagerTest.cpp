/*
 * Exercises a store that keeps the latest records of the power board: whole records go in through
 * the update calls, single values come out through the getters, and callbacks tell what happened
 * in between. The fixture gives each test a fresh store whose changed-keys callback collects the
 * reports until takeReports() fetches them; a test that sets its own changed-keys callback
 * replaces this collector. Pairs such as {"ES", "2"} override single fields of a helper's record,
 * here the charger state. Changed keys are reported before the update returns, but EVSE
 * notifications run on another thread, so tests must call waitForEvseNotifications() before they
 * look at what those left behind.
 */
#include "tessard/src/datastore/DataStorageManager.hpp"

#include <JournalCapture.hpp>
#include <Records.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::ChargerState;
using Kovanta_ChargePlatform::ComBoardStatus;
using Kovanta_ChargePlatform::InstallationRegionCode;
using Kovanta_ChargePlatform::KexRevision;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::InvalidData;
using PowerBoardManager::PowerBoardConfiguration;
using Keys = std::vector<std::string>;

namespace {

class DataStore : public testing::Test {
protected:
    void SetUp() override
    {
        // A report runs inside the update that caused it, on whichever thread made that update, so
        // the list is filled under the mutex.
        store.setChangedKeysCallback([this](Keys keys) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(std::move(keys));
        });
    }

    // Hands over the reports gathered so far and leaves the list empty, so that each expectation
    // sees only what came after the previous call.
    std::vector<Keys> takeReports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(reports, {});
    }

    DataStorageManager store;
    std::mutex mutex;
    std::vector<Keys> reports;
};

}  // namespace

TEST_F(DataStore, TheFirstRecordOfAKindReportsNothingAndLaterOnesTheirChanges)
{
    // These records have no predecessor to be compared with, hence no changed keys.
    store.updateConfigStatus(tessardtest::configStatus());
    store.updateVersionInfo(tessardtest::versionInfo());
    store.updateEvseStatus(tessardtest::evseStatus());
    store.updateChargeInfo(tessardtest::chargeInfo("1", "0.5"));
    EXPECT_TRUE(takeReports().empty());

    // Two fields change in one record, and both keys must come in a single report.
    store.updateConfigStatus(tessardtest::configStatus({{"CL", "160"}, {"SD", "32,0,1"}}));
    store.updateEvseStatus(tessardtest::evseStatus());  // the same again
    store.updateChargeInfo(tessardtest::chargeInfo("2", "0.5"));
    // One inner list per update that changed something: three updates give two lists, because the
    // repeated EVSE status adds not even an empty one. The second charge value stays at 0.5 and is
    // therefore not named beside TotalCharge.
    EXPECT_EQ(takeReports(), (std::vector<Keys>{{"CurrentLimit", "SoftDipSwitches.gridType"}, {"TotalCharge"}}));
    // The board's "CL" of 160 is answered as 16000, a factor of 100.
    EXPECT_EQ(store.getCurrentLimit().value, 16000);
}

TEST_F(DataStore, AMissingRecordThrowsInvalidData)
{
    // Caught by hand rather than with EXPECT_THROW, because the text of the exception is checked
    // as well. FAIL() ends the test if the getter returns.
    try {
        store.getChargerState();
        FAIL() << "no exception";
    } catch (const InvalidData& error) {
        EXPECT_STREQ(error.what(), "Invalid data");
    }
    EXPECT_THROW(store.getKexRevision(), InvalidData);
    EXPECT_THROW(store.getCurrentLimit(), InvalidData);
    EXPECT_THROW(store.getTotalCharge(), InvalidData);
    // Needs the version information and the configuration status.
    store.updateVersionInfo(tessardtest::versionInfo());
    EXPECT_THROW(store.getCombinedStaticCurrentLimit(), InvalidData);
}

TEST_F(DataStore, ClearKeepsTheChargeInformationAndTheNextRecordsReportNothing)
{
    store.updateVersionInfo(tessardtest::versionInfo());
    store.updateConfigStatus(tessardtest::configStatus());
    store.updateEvseStatus(tessardtest::evseStatus());
    store.updateChargeInfo(tessardtest::chargeInfo("3", "1"));
    // Grid type 0 differs from the 2 that a fresh store answers, so reading 0 after clear() proves
    // that the configuration was kept and not set back to its default.
    store.modifyPowerBoardConfiguration([](PowerBoardConfiguration& c) { c.gridType = 0; });
    store.clear();
    EXPECT_THROW(store.getKexRevision(), InvalidData);
    EXPECT_THROW(store.getCurrentLimit(), InvalidData);
    EXPECT_THROW(store.getChargerState(), InvalidData);
    // The charge goes in as "3" and comes out multiplied by 3600000, the joules of one kWh:
    // 10800000.
    EXPECT_EQ(store.getTotalCharge().value, 3 * 3600000);
    EXPECT_EQ(store.getGridType(), 0u);
    // The limit differs from the one before clear(), yet it counts as a first record again. The
    // check below covers the whole test, so clear() itself must not have reported anything either.
    store.updateConfigStatus(tessardtest::configStatus({{"CL", "100"}}));
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(DataStore, EveryEvseStatusIsNotifiedInOrderOnOneOtherThreadEvenWithoutChanges)
{
    // Both containers go without a lock: the callback fills them on the notifier's thread, and the
    // test reads them only after the wait has succeeded.
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    store.setEvseNotifyCallback([&](const Kex::EvseStatusExtended& status) {
        seen.push_back(status.chargerState);
        threads.insert(std::this_thread::get_id());
    });
    // Unchanged records are notified too; each notification carries the
    // record of its own update, however far the notifier lags behind.
    for (int i = 0; i < 20; ++i)
        store.updateEvseStatus(tessardtest::evseStatus({{"ES", std::to_string(i / 2)}}));
    ASSERT_TRUE(store.waitForEvseNotifications(5s));
    // i / 2 sends each state twice, 0, 0, 1, 1 up to 9, 9. Dropping the unchanged ones would leave
    // 10 entries, and the loop below would then index past the end, hence ASSERT.
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i / 2);
    // One id that is not the test's own: a single thread serves all notifications, rather than a
    // new one for each update or the updating thread itself.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(DataStore, NotificationsOfQuickUpdatesNeitherOverlapNorGetLost)
{
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
    // The counter is above 1 on entry only while another run has not yet reached its decrement,
    // which is how an overlap shows.
    store.setEvseNotifyCallback([&](const Kex::EvseStatusExtended&) {
        if (++running > 1)
            ++overlaps;
        // With 1 ms per run the 30 notifications take at least 30 ms, so that quick updates pile
        // up behind the notifier and any merging of waiting ones would show as a lower count of
        // runs.
        std::this_thread::sleep_for(1ms);  // a slow observer
        --running;
        ++runs;
    });
    for (int i = 0; i < 30; ++i)
        store.updateEvseStatus(tessardtest::evseStatus({{"ES", std::to_string(i % 3)}}));
    ASSERT_TRUE(store.waitForEvseNotifications(5s));
    EXPECT_EQ(runs, 30);
    EXPECT_EQ(overlaps, 0);
}

TEST_F(DataStore, ACallbackThatThrowsIsLoggedAndTheStoreGoesOn)
{
    testtools::JournalCapture journal;
    store.setChangedKeysCallback([](Keys) { throw std::runtime_error("listener gone"); });
    store.setEvseNotifyCallback([](const Kex::EvseStatusExtended&) { throw std::runtime_error("observer gone"); });
    // The first record has no changed keys, so only the observer throws here. The second one
    // changes the state and makes both callbacks throw.
    store.updateEvseStatus(tessardtest::evseStatus());
    EXPECT_NO_THROW(store.updateEvseStatus(tessardtest::evseStatus({{"ES", "2"}})));
    // The observer fails on the notifier's thread. Without this wait its log line might not be
    // written yet when the journal is searched.
    ASSERT_TRUE(store.waitForEvseNotifications(5s));
    // The new state was stored although the listener threw while it was being reported.
    EXPECT_EQ(store.getChargerState(), ChargerState{2});
    EXPECT_TRUE(journal.contains(LOG_ERR, "Data store: changed-keys callback failed: listener gone"));
    EXPECT_TRUE(journal.contains(LOG_ERR, "EVSE state notification: notification failed: observer gone"));
}

TEST_F(DataStore, TheChangedKeysCallbackMayReadTheStore)
{
    std::vector<ChargerState> seen;
    // The getter is called from within the report. This would hang if the store still held a lock
    // that the getter needs.
    store.setChangedKeysCallback([&](Keys) { seen.push_back(store.getChargerState()); });
    store.updateEvseStatus(tessardtest::evseStatus());
    store.updateEvseStatus(tessardtest::evseStatus({{"ES", "2"}}));
    // One entry, since the first record reports nothing. Its value 2 shows that the new record is
    // already in place when its keys are reported.
    EXPECT_EQ(seen, std::vector<ChargerState>{ChargerState{2}});
}

// Every reading of the EVSE status and of the charge information is reported
// on the updating thread, in order and unchanged ones too, before its changed
// keys (a reader sees the record of that reading); the other records are
// not. The keys the reading's owner derives from it go out in the same
// report as the reading's own, also when nothing of the board changed.
TEST_F(DataStore, EveryStatusAndChargeReadingIsReportedInTheOrderRead)
{
    using Reading = DataStorageManager::Reading;
    std::vector<std::string> seen;
    // Reduces a report to the two keys of interest. A bare "keys" thus stands for a report that
    // names neither of them, as when the charge goes from 1 to 2.
    store.setChangedKeysCallback([&](Keys keys) {
        std::string report = "keys";
        for (const auto& key : keys)
            if (key == "Derived" || key == "ChargerState")
                report += " " + key;
        seen.push_back(report);
    });
    const auto thread = std::this_thread::get_id();
    int readings = 0;
    store.setReadingCallback([&](Reading reading) {
        EXPECT_EQ(std::this_thread::get_id(), thread);
        seen.push_back(reading == Reading::EvseStatus
                           ? "status " + std::to_string(static_cast<int>(store.getChargerState()))
                           : "charge " + std::to_string(store.getTotalCharge().value / 3600000));
        // The fourth reading changes a value of the owner's.
        return ++readings == 4 ? Keys{"Derived"} : Keys{};
    });
    // Neither of these two records may leave an entry in the list, as they are no readings and are
    // the first of their kind.
    store.updateVersionInfo(tessardtest::versionInfo());
    store.updateConfigStatus(tessardtest::configStatus());
    store.updateEvseStatus(tessardtest::evseStatus());
    store.updateChargeInfo(tessardtest::chargeInfo("1", "0"));
    store.updateEvseStatus(tessardtest::evseStatus());
    store.updateChargeInfo(tessardtest::chargeInfo("1", "0"));
    store.updateEvseStatus(tessardtest::evseStatus({{"ES", "2"}}));
    store.updateChargeInfo(tessardtest::chargeInfo("2", "0"));
    // An empty function switches the reading callback off. The last update, from state 2 back to
    // 1, then leaves only its "keys ChargerState".
    store.setReadingCallback({});
    store.updateEvseStatus(tessardtest::evseStatus());
    // The fourth reading repeats "charge 1" and changes nothing of the board, but its returned key
    // still makes a report. The third repeats "status 1", returns no key and so is followed by no
    // report at all.
    EXPECT_EQ(seen, (std::vector<std::string>{"status 1", "charge 1", "status 1", "charge 1", "keys Derived",
                                              "status 2", "keys ChargerState", "charge 2", "keys",
                                              "keys ChargerState"}));
}

// The owner of the store clears the callback before the objects it reaches
// go, while a stream's update may be reporting on another thread.
TEST_F(DataStore, ReplacingTheChangedKeysCallbackWaitsUntilItsRunningReportHasEnded)
{
    // The two promises hold the first report in the middle: entered tells the test that the
    // callback is running, and release lets it go on. The shared future allows the callback to
    // wait more than once.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> replaced{false};
    std::atomic<int> calls{0};
    std::atomic<bool> replacedWhileRunning{false};
    store.setChangedKeysCallback([&](Keys) {
        // Only the first call may set the promise, because setting it a second time throws.
        if (++calls == 1)
            entered.set_value();
        released.wait();
        // Read at the very end of the report: had the replacement returned before, the flag would
        // be true by now.
        replacedWhileRunning = replaced.load();
    });
    // Sent from the test's thread because a first record reports nothing. A report here would
    // block the test in the callback's wait before anyone could release it.
    store.updateEvseStatus(tessardtest::evseStatus());
    std::thread updater([&] { store.updateEvseStatus(tessardtest::evseStatus({{"ES", "2"}})); });
    entered.get_future().wait();

    // std::launch::async makes sure of a thread of its own. A deferred task would not start until
    // get(), and wait_for() would answer deferred instead of timeout.
    auto replacement = std::async(std::launch::async, [&] {
        store.setChangedKeysCallback({});
        replaced = true;
    });
    // The replacement must still wait for the running report.
    EXPECT_EQ(replacement.wait_for(200ms), std::future_status::timeout);
    // Must come before get() and join(): the replacement waits for the report, and the report
    // waits for this release.
    release.set_value();
    replacement.get();
    updater.join();
    EXPECT_FALSE(replacedWhileRunning);

    // From 2 to 1 is a change that the old callback would have been told of, so a count still at 1
    // shows that it is gone.
    store.updateEvseStatus(tessardtest::evseStatus({{"ES", "1"}}));
    EXPECT_EQ(calls, 1);
}

TEST_F(DataStore, ReadersNeverFindARecordMissingWhileItIsReplaced)
{
    // Stored before the reader starts, so that any InvalidData it meets comes from a replacement
    // and not from a store that is still empty.
    store.updateEvseStatus(tessardtest::evseStatus());
    const auto a = tessardtest::evseStatus({{"ES", "1"}});
    const auto b = tessardtest::evseStatus({{"ES", "2"}});
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        while (!done) {
            try {
                (void)store.getChargerState();
                (void)store.getTemperatures();
            } catch (const InvalidData&) {
                ++missing;
            }
        }
    });
    // Begins with b, as 0 % 2 is 0, and then alternates. The stored state is 1 at first, so every
    // update puts a different state in place.
    for (int i = 0; i < 2000; ++i)
        store.updateEvseStatus(i % 2 ? a : b);
    // The reader loops until it sees this flag, so joining before setting it would never return.
    done = true;
    reader.join();
    EXPECT_EQ(missing, 0);
}

TEST_F(DataStore, BasicInformationUpdatesOnlyTheRecordsThatArePresent)
{
    // With neither record there, the basic information must not create them, and both getters
    // still throw.
    store.updateBasicInfo(tessardtest::basicInfo("0AE", false));
    EXPECT_THROW(store.getKexRevision(), InvalidData);
    EXPECT_THROW(store.getCrcIsEnabled(), InvalidData);
    store.updateVersionInfo(tessardtest::versionInfo({{"BR", "0AD"}}));
    store.updateConfigStatus(tessardtest::configStatus({{"ACS", "1"}}));
    // Same revision and same CRC setting as in the two records, so nothing is reported.
    store.updateBasicInfo(tessardtest::basicInfo("0AD", true));
    EXPECT_TRUE(takeReports().empty());
    // Both values differ now. They belong to two records but go out as one report with two keys.
    store.updateBasicInfo(tessardtest::basicInfo("0AE", false));
    EXPECT_EQ(takeReports(), (std::vector<Keys>{{"pbKexRevision", "ConfigStatusExtended.crcIsEnabled"}}));
    EXPECT_EQ(store.getKexRevision(), KexRevision::Rev0AE);
    EXPECT_FALSE(store.getCrcIsEnabled());
}

TEST_F(DataStore, TheComBoardStatusSentToTheBoardIsTakenIntoTheConfigurationStatus)
{
    store.updateComBoardStatus({ComBoardStatus{1}});  // no configuration status yet: nothing
    EXPECT_THROW(store.getComBoardStatus(), InvalidData);
    // 128 has only bit 7 set and is read as the set {7}. Sending {7} next is therefore no change,
    // while {1, 7} is one.
    store.updateConfigStatus(tessardtest::configStatus({{"CBS", "128"}}));
    store.updateComBoardStatus({ComBoardStatus{7}});
    EXPECT_TRUE(takeReports().empty());
    store.updateComBoardStatus({ComBoardStatus{1}, ComBoardStatus{7}});
    EXPECT_EQ(takeReports(), std::vector<Keys>{{"ConfigStatusExtended.comBoardStatus"}});
    EXPECT_EQ(store.getComBoardStatus(), (std::set<ComBoardStatus>{ComBoardStatus{1}, ComBoardStatus{7}}));
}

// A fresh installation used to send 10 % / 10 % while its region asks for
// 13 % / 18 %, and every status poll then logged the mismatch.
TEST_F(DataStore, WithoutStoredTolerancesTheConfiguredRegionsPairCounts)
{
    struct Case {
        const char* name;
        std::optional<InstallationRegionCode> region;
        std::optional<double> positive;
        double expectedPositive;
        double expectedNegative;
    };
    // The two tolerances are settled separately: the last row stores 12 for the positive side
    // only, so the negative side still takes the UK's 9. A configuration without a region gets the
    // same pair as WIDE_RANGE_INPUT_VOLTAGE.
    const Case cases[] = {
        {"default region", InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE, std::nullopt, 13.0, 18.0},
        {"UK", InstallationRegionCode::UK, std::nullopt, 9.0, 9.0},
        {"EU", InstallationRegionCode::EU, std::nullopt, 10.0, 10.0},
        {"no region", std::nullopt, std::nullopt, 13.0, 18.0},
        {"a stored value keeps its meaning", InstallationRegionCode::UK, 12.0, 12.0, 9.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that a stored tolerance does not carry over. The region is
        // assigned even when it is empty, since the default configuration has one.
        PowerBoardConfiguration configuration;
        configuration.installationRegion = c.region;
        if (c.positive)
            configuration.positiveTolerance = Units::Percent(*c.positive);
        store.setPowerBoardConfiguration(configuration);
        EXPECT_EQ(store.getPositiveTolerance().value, c.expectedPositive);
        EXPECT_EQ(store.getNegativeTolerance().value, c.expectedNegative);
    }
}

TEST_F(DataStore, AFreshStoreAnswersTheConfigurationDefaults)
{
    testtools::JournalCapture journal;
    EXPECT_EQ(store.getInstallationRegion(), InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE);
    // The region is a stored default and not a fallback of the getter, which would log FALSE
    // instead.
    EXPECT_TRUE(journal.contains(LOG_INFO, "region.has_value() TRUE - return: WIDE_RANGE_INPUT_VOLTAGE"));
    EXPECT_EQ(store.getGridType(), 2u);
    EXPECT_EQ(store.getUponLostComState(), 1u);
    EXPECT_EQ(store.getCommunicationTimeout(), 300000u);
    EXPECT_EQ(store.getDimmingFactor().value, 100.0);
    EXPECT_EQ(store.getDimmingFactor().unit, "%");
    // The tolerances of the default region, WIDE_RANGE_INPUT_VOLTAGE.
    EXPECT_EQ(store.getPositiveTolerance().value, 13.0);
    EXPECT_EQ(store.getNegativeTolerance().value, 18.0);
    EXPECT_EQ(store.getOperatorCurrentLimit().value, 0);
    EXPECT_EQ(store.getOperatorCurrentLimit().unit, "mA");
    EXPECT_EQ(store.getAsymmetricCurrentLimit().value, 0);
    EXPECT_EQ(store.getUponLostComCurrentLimit().value, 0);
    EXPECT_FALSE(store.getUponEvDisconnectDisabled());
    EXPECT_FALSE(store.getVoltageTolerancesActive());
    EXPECT_EQ(store.getRandomisedDelay(), 0u);
    // Unlike the values above, this one has no default and stays unset.
    EXPECT_FALSE(store.getSkipRandomisedDelay().has_value());
}

TEST_F(DataStore, TheRegionGetterLogsWhatItReturns)
{
    // Here stored is what the configuration holds and result what the getter answers. A null line
    // means that the getter must log nothing, as for code 5, which is still returned as it is.
    struct Case {
        std::optional<InstallationRegionCode> stored;
        InstallationRegionCode result;
        const char* line;
    };
    const Case cases[] = {
        {InstallationRegionCode::UK, InstallationRegionCode::UK, "region.has_value() TRUE - return: UK"},
        {InstallationRegionCode::EU, InstallationRegionCode::EU, "region.has_value() TRUE - return: EU"},
        {std::nullopt, InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE,
         "region.has_value() FALSE - return: WIDE_RANGE_INPUT_VOLTAGE"},
        {InstallationRegionCode{5}, InstallationRegionCode{5}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        testtools::JournalCapture journal;
        store.modifyPowerBoardConfiguration([&](PowerBoardConfiguration& config) { config.installationRegion = c.stored; });
        // Drops whatever the change of configuration may have logged, because the comparison below
        // takes all messages and not just the expected one.
        journal.clear();
        EXPECT_EQ(store.getInstallationRegion(), c.result);
        if (c.line)
            EXPECT_EQ(journal.messages(), Keys{c.line});
        else
            EXPECT_TRUE(journal.messages().empty());
    }
}

TEST_F(DataStore, TheCombinedStaticLimitIsTheSmallestOfTheBoardsLimitsAndAPositiveOperatorLimit)
{
    store.updateVersionInfo(tessardtest::versionInfo({{"MA", "32"}}));
    store.updateConfigStatus(tessardtest::configStatus({{"DMC", "16"}}));
    // The board's side comes to 16000. An operator limit of 0 means no limit and does not pull the
    // result to 0, 10000 is smaller and wins, and 20000 is larger and has no effect.
    for (const auto& [operatorLimit, expected] : {std::pair{0, 16000}, {10000, 10000}, {20000, 16000}}) {
        SCOPED_TRACE(operatorLimit);
        // The copy under the same name is needed because C++17 does not let a lambda capture a
        // structured binding directly.
        store.modifyPowerBoardConfiguration([operatorLimit = operatorLimit](PowerBoardConfiguration& c) {
            c.operatorCurrentLimit = Units::Current(operatorLimit);
        });
        EXPECT_EQ(store.getCombinedStaticCurrentLimit().value, expected);
    }
    store.modifyPowerBoardConfiguration([](PowerBoardConfiguration& c) {
        c.operatorCurrentLimit = Units::Current(12000);
        c.uponLostComCurrentLimit.reset();
    });
    EXPECT_EQ(store.getUponLostComCurrentLimit().value, 12000);  // falls back to the operator limit
}

TEST_F(DataStore, NumberOfPhasesComesFromTheReportOrTheVoltages)
{
    const auto eu = InstallationRegionCode::EU;
    store.updateEvseStatus(tessardtest::evseStatus({{"NP", "1"}}, eu));
    EXPECT_EQ(store.getNumberPhases(), 1u);
    // A reported count of 0 is not taken as the answer. The phases are then counted by their
    // voltages, and with V3 at 0 two remain.
    store.updateEvseStatus(tessardtest::evseStatus({{"NP", "0"}, {"V3", "0"}}, eu));
    EXPECT_EQ(store.getNumberPhases(), 2u);
}

TEST_F(DataStore, AConfigurationChangeIsAllOrNothing)
{
    store.modifyPowerBoardConfiguration([](PowerBoardConfiguration& c) { c.dimmingFactor = Units::Percent(50.0); });
    // Throws after it has already assigned 60, so a change made directly on the stored
    // configuration would be left half done.
    EXPECT_THROW(store.modifyPowerBoardConfiguration([](PowerBoardConfiguration& c) {
        c.dimmingFactor = Units::Percent(60.0);
        throw std::out_of_range("Value for GridType is out of range.");
    }),
                 std::out_of_range);
    EXPECT_EQ(store.getDimmingFactor().value, 50.0);
    EXPECT_TRUE(takeReports().empty());  // first value: not reported
    PowerBoardConfiguration next = store.getPowerBoardConfiguration();
    next.dimmingFactor = Units::Percent(60.0);
    store.setPowerBoardConfiguration(next);
    // The report also proves that the failed change left nothing behind: only against a stored 50
    // is 60 a change. Fields that are equal in both configurations are not named.
    EXPECT_EQ(takeReports(), std::vector<Keys>{{"PowerBoardConfiguration.dimmingFactor"}});
}
