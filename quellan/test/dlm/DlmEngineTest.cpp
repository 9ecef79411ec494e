// Load management against the meter simulator and fake tessard, morvend
// and lumend: when it runs, what limit reaches lumend, and what a meter or a
// lumend that fails changes. One "second" of the interval settings lasts
// 100 ms here.
#include "QuellanPeers.hpp"
#include "dlm/DlmEngine.hpp"

#include <meter/MeterSimulator.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>

namespace {

using namespace quellantest;
using dlm::DlmEngine;
using metersim::Fault;
using metersim::MeterModel;
using metersim::MeterSimulator;

// The engine's second stays short: its loops only pace the samples. Its
// call time-out takes the build's margin, as the meter's monitor does
// (fastMonitor).
const DlmEngine::Timing fastEngine{100ms, testtools::scaled(1000ms)};

// The meter's CommunicationTimeout of a test whose meter answers: the
// longest there is, so that the meter's monitor never applies the safe
// current within a test, however slow the machine. The monitor counts it
// from each good reading, and the first reading also removes a safe current
// that may be left at lumend: a short time-out could pass during that call,
// and the safe current came while the meter answered, in place of the
// limit the test waits for.
constexpr unsigned answeringMeterTimeout_s = 3600;
// The time-out of a test that makes the meter fall silent: the safe
// current comes 200 ms (times the build's margin) after the first failed
// read.
constexpr unsigned silentMeterTimeout_s = 2;

class DlmEngineTest : public QuellanPeers {
protected:
    DlmEngineTest() : meter(MeterModel::byName("SDM630"))
    {
        pointMeterAt(meter.port());
        state->setDlmRecalculationInterval(1);
        state->setRegisterRefreshInterval(1);
        state->setCommuicationTimeout(answeringMeterTimeout_s);
        meter.setCurrents(8.0, 8.0, 8.0);
        tessard.setActualCurrent(1, 1, {6000, 6000, 6000});
    }
    ~DlmEngineTest() override { stopEngine(); }

    template <typename Engine = DlmEngine>
    std::unique_ptr<Engine> makeEngine(uint32_t window = 10)
    {
        // The engine decides on what the container has read of morvend:
        // what the fake holds by now (no D-Bus server here tells the engine
        // of a change that comes later).
        if (morvend.onBus()) {
            EXPECT_TRUE(readsCharging(morvend.charging(1, 1, "Status"), morvend.charging(1, 1, "TransactionStatus")));
        }
        return std::make_unique<Engine>(*state, proxies, window, fastEngine, [](nmstate::QuellanState& s) {
            return std::make_unique<util::LifeMonitor>(s, fastMonitor);
        });
    }
    // The engine's run on a thread of its own.
    template <typename Engine = DlmEngine>
    Engine& startEngine(uint32_t window = 10)
    {
        auto made = makeEngine<Engine>(window);
        Engine& started = *made;
        engine = std::move(made);
        running = std::async(std::launch::async, [this] { engine->run(); });
        return started;
    }
    // Ends run through the state object, as a setting change does.
    bool stopEngine()
    {
        if (!engine)
            return true;
        state->refreshTcp();
        const bool ended = !running.valid() || running.wait_for(testtools::scaled(5s)) == std::future_status::ready;
        if (ended)
            engine.reset();
        return ended;
    }

    // The limits (mA) of the load-management profiles lumend received.
    std::vector<int32_t> dlmLimits() const
    {
        std::vector<int32_t> limits;
        for (const auto& profile : added())
            if (profile.id == 0)
                limits.push_back(profile.periods.at(0).limit);
        return limits;
    }
    bool limitArrives(int32_t limit_mA, std::chrono::milliseconds timeout = 5s) const
    {
        return eventually([&] {
            const auto limits = dlmLimits();
            return !limits.empty() && limits.back() == limit_mA;
        }, timeout);
    }
    bool hasIssue(nmstate::Issue issue) const
    {
        for (const auto& [time, active] : state->getActiveIssues())
            if (active == issue)
                return true;
        return false;
    }

    MeterSimulator meter;
    std::unique_ptr<DlmEngine> engine;
    std::future<void> running;
};

TEST_F(DlmEngineTest, RunsWhileChargingRunsOrIsPrepared)
{
    const struct {
        uint32_t status, transaction;
        bool active;
    } cases[] = {
        {1, 0, false}, {2, 0, true}, {5, 0, true}, {3, 0, false},  // Charging without a transaction
        {3, 1, true},  {1, 1, true}, {9, 0, false}, {4, 0, false},
    };
    auto idle = makeEngine();
    for (const auto& c : cases) {
        SCOPED_TRACE("Status " + std::to_string(c.status) + ", TransactionStatus " + std::to_string(c.transaction));
        morvend.setStatus(1, 1, c.status);
        morvend.changeCharging(1, 1, {c.transaction, c.transaction, 1700000000});
        ASSERT_TRUE(readsCharging(c.status, c.transaction));  // announced: the container follows
        EXPECT_EQ(idle->shouldBeActive(), c.active);
    }
}

// morvend holds a stored transaction back (Get fails, GetAll leaves it out)
// until tessard shows the car, and knows nothing once it left: a transaction
// may run meanwhile, so load management runs. That is no error, and it is
// said once per stretch, not at every look.
TEST_F(DlmEngineTest, ATransactionNotKnownYetKeepsLoadManagementOnAndIsSaidOncePerStretch)
{
    const std::string notKnown = "morvend's TransactionStatus is not known yet: load management runs until it is";
    const auto known = [this](const char* property) {
        return holds(dbus::peers::morvend, dbus::peers::morvendConnector, dbus::peers::morvendChargingInterface,
                     property);
    };
    auto idle = makeEngine();
    const auto path = testtools::FakeMorvend::connectorPath(1, 1);
    morvend.clearProperty(path, testtools::FakeMorvend::chargingInterface, "TransactionStatus");
    morvend.restart();
    ASSERT_TRUE(eventually([&] { return !known("TransactionStatus") && known("Status"); }));
    for (int look = 0; look < 3; ++look)
        EXPECT_TRUE(idle->shouldBeActive());
    EXPECT_EQ(journal.count(notKnown, LOG_NOTICE), 1u);

    morvend.setProperty(path, testtools::FakeMorvend::chargingInterface, "TransactionStatus",
                        Glib::Variant<guint32>::create(0));
    ASSERT_TRUE(readsCharging(1, 0));
    EXPECT_FALSE(idle->shouldBeActive());
    EXPECT_TRUE(journal.contains(LOG_INFO, "morvend's charging state is known again: load management is not needed"));

    morvend.leave();
    ASSERT_TRUE(eventually([&] { return !known("Status"); }));
    EXPECT_TRUE(idle->shouldBeActive()) << "morvend cannot be asked: load management anyway";
    EXPECT_TRUE(idle->shouldBeActive());
    EXPECT_EQ(journal.count(notKnown, LOG_NOTICE), 2u);
    EXPECT_FALSE(logged(LOG_ERR, "Error occured in DBus: "));
}

TEST_F(DlmEngineTest, TheChargersHighestPhaseCountsNegativeAsZeroAndAnyElementsPresent)
{
    const auto readsActualCurrent = [this](const std::vector<int32_t>& current_mA) {
        return readsEventually(dbus::peers::tessard, dbus::peers::tessardConnector,
                               dbus::peers::tessardConnectorInterface, "ActualCurrent",
                               Glib::Variant<std::vector<gint32>>::create({current_mA.begin(), current_mA.end()}));
    };
    const struct {
        std::vector<int32_t> current_mA;
        std::size_t expected_A;
    } cases[] = {
        {{6000, 6000, 6000}, 6}, {{-5000, 7999, 1000}, 7}, {{16500}, 16},
        {{-1, -2, -3}, 0},       {{1000, 2000, 3000, 40000}, 3},  // L1..L3 only
    };
    auto idle = makeEngine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_A);
        tessard.setActualCurrent(1, 1, c.current_mA);
        ASSERT_TRUE(readsActualCurrent(c.current_mA));
        EXPECT_EQ(idle->getPbCurrentA(), c.expected_A);
    }
    tessard.setActualCurrent(1, 1, {});
    ASSERT_TRUE(readsActualCurrent({}));
    EXPECT_THROW(idle->getPbCurrentA(), std::runtime_error);
    // A tessard that does not publish it (a restart that read nothing yet).
    tessard.clearProperty(testtools::FakeTessard::connectorPath(1, 1), testtools::FakeTessard::connectorInterface,
                          "ActualCurrent");
    tessard.restart();
    // What the new owner gave: until the container has seen the old one go,
    // it still holds the old owner's values.
    const auto known = [this](const char* property) {
        return holds(dbus::peers::tessard, dbus::peers::tessardConnector, dbus::peers::tessardConnectorInterface,
                     property);
    };
    ASSERT_TRUE(eventually([&] { return known("PilotState") && !known("ActualCurrent"); }));
    try {
        idle->getPbCurrentA();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DBus issue: ActualCurrent property is not found in Proxy");
    }
}

TEST_F(DlmEngineTest, ATransactionBringsTheInstallationsRemainderToLumendAndAHeavyLoadOneAmpere)
{
    startEngine();
    EXPECT_TRUE(eventually([&] { return logged(LOG_DEBUG, "Current activity (inactive) is correct"); }));
    EXPECT_TRUE(added().empty());

    morvend.startTransaction(1, 1, 1700000000);
    // The D-Bus server calls recalculateDlm once the container has the new value.
    ASSERT_TRUE(eventually([&] { return engine->shouldBeActive(); }));
    state->recalculateDlm();
    ASSERT_TRUE(limitArrives(12000));  // 16 A less 10 % = 14 A; 14 − 8 + 6
    const auto profile = added().front();
    EXPECT_EQ(profile.stackLevel, 1u);
    EXPECT_EQ(profile.purpose, 0u);
    EXPECT_EQ(profile.kind, 0u);
    EXPECT_EQ(profile.rateUnit, 1u);
    EXPECT_EQ(profile.periods.at(0).start, 0u);
    EXPECT_TRUE(profile.scheduleOptions.empty());
    EXPECT_TRUE(profile.options.empty());
    EXPECT_TRUE(engine->isActive());

    // The same limit again and again is sent once.
    ASSERT_TRUE(eventually([&] { return logged(LOG_INFO, "The limit is already set: 12A"); }));
    EXPECT_EQ(dlmLimits().size(), 1u);

    meter.setCurrents(20.0, 19.0, 3.0);  // the average climbs over ten samples
    ASSERT_TRUE(limitArrives(1000));      // overshoot 6 A = the charger's 6 A
    EXPECT_TRUE(stopEngine());
}

// A tessard that owns its name but answers nothing (its main loop hangs)
// before its current was read: the loops never wait for it, the charger's
// current that was not read counts 0 A (a limit at or below the one its
// real current would give), and once tessard answers its current counts.
TEST_F(DlmEngineTest, ATessardThatHangsHoldsNoSampleAndItsUnreadCurrentCountsZero)
{
    tessard.leave();
    HungPeer hung(bus, testtools::FakeTessard::name, testtools::FakeTessard::connectorPath(1, 1),
                  testtools::FakeTessard::connectorInterface, "ActualCurrent",
                  Glib::Variant<std::vector<gint32>>::create({6000, 6000, 6000}));

    morvend.startTransaction(1, 1, 1700000000);
    ASSERT_TRUE(readsCharging(1, 1));
    startEngine(1);  // one sample per average: the next sample counts alone
    ASSERT_TRUE(limitArrives(6000)) << "14 − 8 + 0";
    EXPECT_TRUE(logged(LOG_ERR, "Failed to sample powerboard meter value: "));

    hung.release();
    EXPECT_TRUE(limitArrives(12000)) << "14 − 8 + 6";
}

TEST_F(DlmEngineTest, AMeterBesideTheChargerHasTheChargersCurrentAdded)
{
    state->setExternalMeterPosition(nmstate::ExternalMeterPosition::WithoutCharger);
    meter.setCurrents(12.0, 12.0, 12.0);
    morvend.setStatus(1, 1, 2);  // Preparing
    startEngine();
    ASSERT_TRUE(limitArrives(2000));  // measured 12 + 6 = 18 A; 14 − 18 + 6
}

TEST_F(DlmEngineTest, WithoutAnExternalLimitTheProfilesGoAndTheNextLimitIsSentAgain)
{
    morvend.startTransaction(1, 1, 1700000000);
    startEngine();
    ASSERT_TRUE(limitArrives(12000));
    state->setCurrentLimitExternalMeterA(16, 16, 0);
    ASSERT_TRUE(eventually([&] {
        for (const auto& call : removals())
            if (call.queries.at(0).purpose() == 0u)
                return true;
        return false;
    }));
    EXPECT_TRUE(logged(LOG_INFO, "ExternalLimit is N/A."));
    EXPECT_EQ(dlmLimits().size(), 1u) << "nothing sent without a limit";
    state->setCurrentLimitExternalMeterA(16, 16, 16);
    ASSERT_TRUE(eventually([&] { return dlmLimits().size() == 2; }));
    EXPECT_EQ(dlmLimits().back(), 12000) << "the removal made lumend forget it";
}

// The limit stays at lumend while load management only restarts (mode 2
// still stored, a setting changed); an engine that goes in another mode
// takes it away, or it would cap whatever a HEMS sets in mode 1.
TEST_F(DlmEngineTest, AnEngineThatGoesInAnotherModeRemovesItsLimit)
{
    const auto limitInstalled = [&] {
        for (const auto& profile : lumend.installedProfiles(0))
            if (profile.id == 0)
                return true;
        return false;
    };
    const struct {
        const char* what;
        bool runs;  // false: the mode changed before run began
        std::function<void()> end;
        bool kept;
    } cases[] = {
        {"a restart in mode 2", true, [&] { state->refreshTcp(); }, true},
        {"mode 1 before run began", false, [&] { state->setMode(nmstate::ModbusMode::Hems); }, false},
        {"mode 1", true, [&] { state->setMode(nmstate::ModbusMode::Hems); }, false},
        {"mode 0", true, [&] { state->setMode(nmstate::ModbusMode::Off); }, false},
    };
    morvend.startTransaction(1, 1, 1700000000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state->setMode(nmstate::ModbusMode::Dlm);
        if (c.runs) {
            startEngine();
            ASSERT_TRUE(eventually(limitInstalled));
        } else {
            ASSERT_TRUE(limitInstalled());  // the one kept before
            engine = makeEngine();
        }
        c.end();
        if (c.runs) {
            ASSERT_EQ(running.wait_for(testtools::scaled(5s)), std::future_status::ready);
        }
        engine.reset();
        EXPECT_EQ(limitInstalled(), c.kept);
    }
    EXPECT_TRUE(logged(LOG_INFO, "Load management ended: remove its profile"));
}

// A lumend that restarted without its file holds no limit of load
// management: it gets the limit again although it equals the one sent last,
// whether the loops run or not.
TEST_F(DlmEngineTest, ALumendWithANewOwnerGetsTheLimitAgain)
{
    FollowedLumend following(state->profilesAtLumend());
    morvend.startTransaction(1, 1, 1700000000);
    startEngine();
    ASSERT_TRUE(limitArrives(12000));
    const std::size_t sent = dlmLimits().size();

    lumend.restart();
    ASSERT_TRUE(eventually([&] { return dlmLimits().size() == sent + 1; })) << "while the loops run";
    EXPECT_EQ(dlmLimits().back(), 12000);
    EXPECT_TRUE(logged(LOG_INFO, "lumend has a new owner: sending the limit of load management again"));

    morvend.stopTransaction(1, 1, 1700000100);
    ASSERT_TRUE(eventually([&] { return !engine->shouldBeActive(); }));
    state->refreshDlm();  // as the D-Bus server does on a Status change
    ASSERT_TRUE(eventually([&] { return !engine->isActive(); }));
    lumend.restart();
    ASSERT_TRUE(eventually([&] { return dlmLimits().size() == sent + 2; })) << "while they do not";
    EXPECT_EQ(dlmLimits().back(), 12000);
    EXPECT_TRUE(logged(LOG_INFO, "lumend has a new owner: sending the limit of load management (12 A) again"));
}

// An engine whose next limit that lumend takes waits, before it is recorded
// as the limit sent last, until the test lets it go.
class StallingEngine : public DlmEngine {
public:
    using DlmEngine::DlmEngine;
    // A recalculation it holds would stall the loops' stop.
    ~StallingEngine() override { release(); }

    // The future is ready, with the limit (A), once the next limit waits.
    std::future<std::size_t> stallNextLimit()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_ = std::promise<std::size_t>();
        armed_ = true;
        released_ = false;
        return stalled_.get_future();
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        letGo_.notify_all();
    }

protected:
    void limitTaken(std::size_t limit_A) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!std::exchange(armed_, false))
            return;
        stalled_.set_value(limit_A);
        letGo_.wait(lock, [this] { return released_; });
    }

private:
    std::mutex mutex_;  // guards the three below
    std::condition_variable letGo_;
    std::promise<std::size_t> stalled_;
    bool armed_ = false;
    bool released_ = false;
};

// A recalculation whose limit the old lumend took records it as sent before
// or after the engine has seen lumend's new owner: either way the new owner
// gets the limit (it is not "already set" there).
TEST_F(DlmEngineTest, ALumendWithANewOwnerGetsTheLimitAgainWhateverARecalculationRecordsMeanwhile)
{
    FollowedLumend following(state->profilesAtLumend());
    morvend.startTransaction(1, 1, 1700000000);
    StallingEngine& stalling = startEngine<StallingEngine>(1);  // a meter change gives one new limit
    ASSERT_TRUE(limitArrives(12000));
    // The line of a recalculation that finds `limit_A` recorded as sent, and
    // whether one comes after the `before` there were.
    const auto alreadySet = [](std::size_t limit_A) {
        return "The limit is already set: " + std::to_string(limit_A) + "A";
    };
    const auto recorded = [&](std::size_t limit_A, std::size_t before) {
        return eventually([&] { return journal.countContaining(alreadySet(limit_A)) > before; });
    };
    const struct {
        const char* name;
        bool recordedFirst;  // the limit is recorded before the new owner is seen
        double meter_A;      // the meter's current on each phase
        std::size_t limit_A;  // the limit it gives
    } cases[] = {
        {"recorded before the new owner is seen", true, 10.0, 10},
        {"recorded after the new owner is seen", false, 8.0, 12},
    };
    std::size_t previous_A = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit before is recorded: the stall takes the next one.
        ASSERT_TRUE(recorded(previous_A, journal.countContaining(alreadySet(previous_A))));
        previous_A = c.limit_A;
        std::future<std::size_t> stalled = stalling.stallNextLimit();
        meter.setCurrents(c.meter_A, c.meter_A, c.meter_A);
        ASSERT_EQ(stalled.wait_for(testtools::scaled(5s)), std::future_status::ready);
        ASSERT_EQ(stalled.get(), c.limit_A);
        const auto limit_mA = static_cast<int32_t>(c.limit_A * 1000);
        ASSERT_EQ(dlmLimits().back(), limit_mA) << "taken by the lumend before";
        const std::size_t sent = dlmLimits().size();
        const std::string seen = "lumend has a new owner: sending the limit of load management again";
        const std::size_t noticed = journal.countContaining(seen);
        if (c.recordedFirst) {
            const std::size_t before = journal.countContaining(alreadySet(c.limit_A));
            stalling.release();
            ASSERT_TRUE(recorded(c.limit_A, before));
        }
        lumend.restart();
        ASSERT_TRUE(eventually([&] { return journal.countContaining(seen) > noticed; }));
        stalling.release();
        ASSERT_TRUE(eventually([&] { return dlmLimits().size() > sent; })) << "the new owner has no limit";
        EXPECT_EQ(dlmLimits().back(), limit_mA);
    }
}

// Leaving load management while lumend restarts: the removal of its limit
// waits for lumend's next owner instead of being lost.
TEST_F(DlmEngineTest, TheRemovalOfTheLimitThatLumendWasAwayForGoesWhenItIsBack)
{
    FollowedLumend following(state->profilesAtLumend());
    state->setMode(nmstate::ModbusMode::Dlm);
    morvend.startTransaction(1, 1, 1700000000);
    startEngine();
    ASSERT_TRUE(limitArrives(12000));
    EXPECT_TRUE(state->profilesAtLumend().mayHoldLoadManagementLimit());
    lumend.leave();
    state->setModeType(1);
    ASSERT_EQ(running.wait_for(testtools::scaled(5s)), std::future_status::ready);
    engine.reset();
    EXPECT_TRUE(state->profilesAtLumend().hasPending());
    EXPECT_EQ(lumend.installedProfiles(0).size(), 1u);

    lumend.join();
    EXPECT_TRUE(eventually([&] { return lumend.installedProfiles(0).empty(); }));
    EXPECT_TRUE(eventually([&] { return !state->profilesAtLumend().mayHoldLoadManagementLimit(); }));
    EXPECT_TRUE(logged(LOG_INFO, "lumend took the removal of profile 0"));
}

TEST_F(DlmEngineTest, ALimitLumendDidNotTakeIsSentAgain)
{
    lumend.refuse("AddChargingProfiles", "org.freedesktop.DBus.Error.Failed", "busy", 1);
    morvend.startTransaction(1, 1, 1700000000);
    startEngine();
    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).size() == 1; }));
    EXPECT_EQ(lumend.installedProfiles(0)[0].periods.at(0).limit, 12000);
    EXPECT_EQ(dlmLimits().size(), 2u);
    EXPECT_TRUE(logged(LOG_ERR, "Failed to set CurrentLimit: "));
}

TEST_F(DlmEngineTest, AStalledMeterRaisesCB26AndTheSafeCurrentUntilItAnswersAgain)
{
    morvend.startTransaction(1, 1, 1700000000);
    startEngine();
    ASSERT_TRUE(limitArrives(12000));
    state->setCommuicationTimeout(silentMeterTimeout_s);  // the monitor of the next failed read
    meter.setFault(Fault::Stall);
    ASSERT_TRUE(eventually([&] { return hasIssue(nmstate::Issue::CB26); }));
    ASSERT_TRUE(eventually([&] {
        const auto installed = lumend.installedProfiles(0);
        return std::any_of(installed.begin(), installed.end(), [](const auto& p) { return p.id == 2; });
    }));
    EXPECT_TRUE(logged(LOG_ERR, "Smart meter is not connected! Skip recalculation."));
    EXPECT_EQ(dlmLimits().size(), 1u);

    state->setCommuicationTimeout(answeringMeterTimeout_s);  // from the next good read on
    meter.setFault(Fault::None);
    ASSERT_TRUE(eventually([&] { return !hasIssue(nmstate::Issue::CB26); }));
    ASSERT_TRUE(eventually([&] {
        const auto installed = lumend.installedProfiles(0);
        return installed.size() == 1 && installed[0].id == 0;
    })) << "the safe current removed, the load-management profile kept";
}

TEST_F(DlmEngineTest, AMeterSocketThatCannotBeSetUpIsAFailedSampleAndTheLoopsGoOn)
{
    state->setConnectionType(nmstate::ConnectionType::Wlan);  // no such interface here
    state->setCommuicationTimeout(silentMeterTimeout_s);
    morvend.startTransaction(1, 1, 1700000000);
    startEngine();
    ASSERT_TRUE(eventually([&] { return hasIssue(nmstate::Issue::CB26); }));
    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).size() == 1; })) << "the monitor keeps counting";
    EXPECT_EQ(lumend.installedProfiles(0)[0].id, 2u);
    ASSERT_TRUE(eventually([&] { return journal.messages(LOG_ERR).size() >= 6; }));
    std::size_t failedSamples = 0;
    for (const auto& message : journal.messages(LOG_ERR))
        failedSamples += message.rfind("Failed to sample external meter value: setsockopt", 0) == 0;
    EXPECT_GE(failedSamples, 2u);
    EXPECT_TRUE(engine->isActive());
}

TEST_F(DlmEngineTest, TheLoopsStopWhenChargingEndsAndStartAgainWithIt)
{
    morvend.startTransaction(1, 1, 1700000000);
    startEngine();
    ASSERT_TRUE(eventually([&] { return engine->isActive(); }));
    morvend.stopTransaction(1, 1, 1700000100);
    // The D-Bus server calls refreshDlm on a Status change, once the container has it.
    ASSERT_TRUE(eventually([&] { return !engine->shouldBeActive(); }));
    state->refreshDlm();
    ASSERT_TRUE(eventually([&] { return !engine->isActive(); }));
    EXPECT_TRUE(logged(LOG_DEBUG, "DLM loops are inactivated since no charging is running or prepared"));
    morvend.setStatus(1, 1, 2);
    ASSERT_TRUE(eventually([&] { return engine->shouldBeActive(); }));
    state->refreshDlm();
    ASSERT_TRUE(eventually([&] { return engine->isActive(); }));
}

TEST_F(DlmEngineTest, WakeUpsWhileTheLoopsRunLeaveThemRunning)
{
    morvend.startTransaction(1, 1, 1700000000);
    startEngine();
    ASSERT_TRUE(limitArrives(12000));
    for (int wakeUp = 0; wakeUp < 5; ++wakeUp) {
        state->refreshDlm();      // a Status change
        state->recalculateDlm();  // TransactionStatus 1 again
    }
    ASSERT_TRUE(eventually([&] { return logged(LOG_DEBUG, "Current activity (active) is correct"); }));
    EXPECT_FALSE(logged(LOG_ERR, "DLM activity: ")) << "a running loop was started again";
    meter.setCurrents(20.0, 20.0, 20.0);
    EXPECT_TRUE(limitArrives(1000)) << "the loops go on";
    EXPECT_TRUE(engine->isActive());
}

TEST_F(DlmEngineTest, AStopEndsRunWhateverRunIsDoing)
{
    morvend.startTransaction(1, 1, 1700000000);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        startEngine();
        if (round % 2) {
            ASSERT_TRUE(eventually([&] { return engine->isActive(); }));
        }
        ASSERT_TRUE(stopEngine()) << "run did not return";
    }
    auto idle = makeEngine();
    idle.reset();
    state->refreshDlm();
    EXPECT_TRUE(logged(LOG_WARNING, "refreshDlmCallback is not present"));
}

}  // namespace
