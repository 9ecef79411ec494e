// The mode loop with stand-in runnables (a runnable that runs until the
// state object's refreshTcp) against fake lumend: which runnable each mode
// gets, the removal of a left-over safe current, the fatal-network monitor
// of mode 1, and stopping.
#include "QuellanPeers.hpp"
#include "app/ModeLoop.hpp"
#include "nmstate/ConfigDataBase.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

namespace {

using namespace quellantest;

// Runs until the state object's refreshTcp.
class StandInRunnable : public util::RunnableInterface {
public:
    StandInRunnable(nmstate::QuellanState& state, std::atomic<int>& runsEntered)
        : state_(state), runsEntered_(runsEntered)
    {
        state_.setRefreshTcpCallback([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            wakeUp_.notify_all();
        });
    }
    ~StandInRunnable() override { state_.setRefreshTcpCallback({}); }
    void run() override
    {
        ++runsEntered_;
        std::unique_lock<std::mutex> lock(mutex_);
        wakeUp_.wait(lock, [this] { return stopped_; });
    }

private:
    nmstate::QuellanState& state_;
    std::atomic<int>& runsEntered_;
    std::mutex mutex_;  // guards stopped_
    std::condition_variable wakeUp_;
    bool stopped_ = false;
};

class StandInRunnables : public app::RunnableFactory {
public:
    std::unique_ptr<util::RunnableInterface> makeModbusServer(nmstate::QuellanState& state, bool deactivated) override
    {
        if (serverFailures > 0) {
            --serverFailures;
            record("no network");
            throw std::runtime_error("No IPv4 available to bind to IF 'eth0'");
        }
        record(deactivated ? "server off" : "server");
        return std::make_unique<StandInRunnable>(state, runsEntered);
    }
    std::unique_ptr<util::RunnableInterface> makeDlmEngine(nmstate::QuellanState& state, dbus::ProxyContainer&) override
    {
        record("dlm");
        return std::make_unique<StandInRunnable>(state, runsEntered);
    }
    std::unique_ptr<util::LifeMonitor> makeLifeMonitor(nmstate::QuellanState& state) override
    {
        record("monitor");
        return std::make_unique<util::LifeMonitor>(state, util::LifeMonitor::Timing{100ms, 100ms, 1000ms});
    }
    std::vector<std::string> built() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return built_;
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        built_.clear();
    }
    std::atomic<int> serverFailures{0};
    std::atomic<int> runsEntered{0};  // calls of a runnable's run

private:
    void record(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        built_.push_back(what);
    }
    mutable std::mutex mutex_;  // guards built_
    std::vector<std::string> built_;
};

class ModeLoopTest : public QuellanPeers {
protected:
    ~ModeLoopTest() override { stop(); }

    // The network wait of start()'s default timing.
    static constexpr unsigned networkWait_s = 1;

    void start(app::ModeLoop::Timing timing = {10ms, networkWait_s})
    {
        loop = std::make_unique<app::ModeLoop>(*state, proxies, runnables, timing);
        running = std::async(std::launch::async, [this] { loop->run(); });
    }
    bool stop()
    {
        if (!loop)
            return true;
        loop->requestStop();
        const bool ended = running.wait_for(testtools::scaled(5s)) == std::future_status::ready;
        if (ended)
            loop.reset();
        return ended;
    }
    // `timeout` outlasts the loop's own waits on the way to `expected`.
    bool builtNow(const std::vector<std::string>& expected, std::chrono::milliseconds timeout = 5s)
    {
        return eventually([&] { return runnables.built() == expected; }, timeout);
    }
    // The deadline of a wait across `waits` network waits of the loop.
    static std::chrono::milliseconds past(unsigned waits)
    {
        return testtools::outlasting(std::chrono::seconds(waits * networkWait_s));
    }
    // RemoveChargingProfiles whose first query is {"chargingProfileId": id}.
    std::size_t removalsOfId(uint32_t id) const
    {
        std::size_t count = 0;
        for (const auto& call : removals())
            count += call.queries.at(0).id() == id;
        return count;
    }
    // RemoveChargingProfiles of every profile of quellan (purpose 0).
    std::size_t removalsOfEverything() const
    {
        std::size_t count = 0;
        for (const auto& call : removals())
            count += call.queries.at(0).purpose() == 0u;
        return count;
    }
    bool installed(uint32_t id) const
    {
        for (const auto& profile : lumend.installedProfiles(0))
            if (profile.id == id)
                return true;
        return false;
    }

    StandInRunnables runnables;
    std::unique_ptr<app::ModeLoop> loop;
    std::future<void> running;
};

TEST_F(ModeLoopTest, EachModeRunsItsRunnableUntilASettingChanges)
{
    start();
    ASSERT_TRUE(builtNow({"server off"}));
    state->setModeType(1);  // refreshTcp ends the pass
    ASSERT_TRUE(builtNow({"server off", "server"}));
    state->setModeType(2);
    ASSERT_TRUE(builtNow({"server off", "server", "dlm"}));
    EXPECT_EQ(removalsOfEverything(), 1u) << "mode 0 holds nothing at lumend";
    EXPECT_EQ(removals().size(), 1u) << "modes 1 and 2 leave the safe current to their monitors";
    EXPECT_EQ(loop->passes(), 3u);
    EXPECT_TRUE(logged(LOG_DEBUG, "Entering HEMS mode"));
    EXPECT_TRUE(logged(LOG_DEBUG, "Entering DLM mode"));
    EXPECT_TRUE(stop());
}

TEST_F(ModeLoopTest, AServerThatCannotStartInModeOneBringsTheSafeCurrentUntilModeZero)
{
    state->setCommuicationTimeout(0);
    state->setModeType(1);
    runnables.serverFailures = 3;
    start();
    ASSERT_TRUE(builtNow({"no network", "monitor", "no network", "no network", "server"}, past(3)));
    EXPECT_TRUE(removals().empty()) << "a safe current stays until the HEMS answers";
    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).size() == 1; })) << "the monitor's safe current";
    EXPECT_EQ(lumend.installedProfiles(0)[0].id, 2u);
    std::size_t errors = 0;
    for (const auto& message : journal.messages(LOG_ERR))
        errors += message == "Runtime error in main()!";
    EXPECT_EQ(errors, 3u);
    EXPECT_TRUE(logged(LOG_ERR, "Modbus server: No IPv4 available to bind to IF 'eth0'"))
        << "the server of mode 1 is missing: its cause is an error";
    EXPECT_TRUE(logged(LOG_WARNING, "Network is not available. Stop for 1 seconds."));

    // The server runs: the monitor went, its profile stays until a pass removes it.
    EXPECT_EQ(lumend.installedProfiles(0).size(), 1u);
    state->setModeType(0);
    ASSERT_TRUE(builtNow({"no network", "monitor", "no network", "no network", "server", "server off"}));
    EXPECT_TRUE(eventually([&] { return lumend.installedProfiles(0).empty(); }));
    EXPECT_TRUE(stop());
}

// In load management the meter's monitor adopts the safe current: it goes
// once the meter has answered, not when the mode changes.
TEST_F(ModeLoopTest, LoadManagementLeavesTheSafeCurrentOfTheServerThatCouldNotStartToTheMeter)
{
    state->setCommuicationTimeout(0);
    state->setModeType(1);
    runnables.serverFailures = 1000;
    start({10ms, 30});
    ASSERT_TRUE(eventually([&] { return installed(2); })) << "the monitor's safe current";
    state->setModeType(2);  // ends the network wait
    ASSERT_TRUE(eventually([&] {
        const auto built = runnables.built();
        return !built.empty() && built.back() == "dlm";
    }));
    EXPECT_TRUE(stop());
    EXPECT_TRUE(removals().empty());
    EXPECT_TRUE(installed(2));
}

TEST_F(ModeLoopTest, ModeZeroWithoutNetworkOnlyWaitsAndTriesAgain)
{
    runnables.serverFailures = 2;
    start();
    ASSERT_TRUE(builtNow({"no network", "no network", "server off"}, past(2)));
    EXPECT_EQ(removalsOfEverything(), 3u);
    // The deactivated server refuses every request anyway: no address on
    // its interface is no fault of its own. The failed start and the wait
    // keep their error and warning.
    EXPECT_EQ(journal.count("Modbus server: No IPv4 available to bind to IF 'eth0'", LOG_INFO), 2u);
    EXPECT_FALSE(logged(LOG_ERR, "Modbus server: "));
    EXPECT_EQ(journal.count("Runtime error in main()!", LOG_ERR), 2u);
    EXPECT_EQ(journal.count("Network is not available. Stop for 1 seconds.", LOG_WARNING), 2u);
    EXPECT_TRUE(stop());
}

TEST_F(ModeLoopTest, AStopEndsTheLoopWhileItRunsWaitsOrPauses)
{
    const auto entered = [this] { return runnables.runsEntered > 0; };
    const auto networkWaitLogged = [this] { return logged(LOG_WARNING, "Network is not available."); };
    const struct {
        const char* phase;
        int serverFailures;
        app::ModeLoop::Timing timing;
        std::function<bool()> reached;  // the loop is in the phase (or just before its wait)
    } cases[] = {
        {"run", 0, {10ms, 30}, entered},
        {"network wait", 1000, {10ms, 30}, networkWaitLogged},
        {"pause", 1000, {30000ms, 0}, networkWaitLogged},  // no network wait: the pause follows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        runnables.serverFailures = c.serverFailures;
        state->setModeType(1);
        journal.clear();
        start(c.timing);
        ASSERT_TRUE(eventually(c.reached));
        EXPECT_TRUE(stop()) << "the loop did not end";
    }
}

// What lumend may hold of quellan from before (a quellan killed after a
// change of mode, a database changed or reset meanwhile) and the mode does not
// hold goes at the start of the pass; a removal that finds lumend away is
// sent when its name gets an owner. The safe current stays in modes 1 and 2.
TEST_F(ModeLoopTest, WhatTheModeDoesNotHoldGoesFromLumendAlsoWhenLumendComesLater)
{
    const struct {
        const char* situation;
        unsigned mode;
        bool loadManagementRecorded;  // quellan's record says load management's limit may be there
        std::vector<uint32_t> staying;
    } cases[] = {
        {"mode 0", 0, false, {}},
        {"mode 1, load management's limit recorded", 1, true, {2}},
        {"mode 1, the HEMS's limit", 1, false, {0, 2}},
        {"mode 2", 2, true, {0, 2}},
    };
    FollowedLumend following(state->profilesAtLumend());
    for (const bool lumendAway : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.situation) + (lumendAway ? ", lumend comes later" : ""));
            ASSERT_TRUE(stop());
            state->profilesAtLumend().remove(nmstate::ProfilesAtLumend::Removal::Everything);
            auto left = testtools::callMethod(
                bus.connect(), "com.kovanta.lumend", "/com/kovanta/ChargingManagement1/PowerBoards",
                "com.kovanta.ChargingManagement1", "AddChargingProfiles",
                dbus::addChargingProfilesParameters({dbus::dlmProfile(10000), dbus::safeCurrentProfile(6000)}));
            ASSERT_TRUE(left.ok) << left.errorMessage;
            if (c.loadManagementRecorded)
                state->profilesAtLumend().aboutToAdd(nmstate::ProfilesAtLumend::Addition::LoadManagementLimit);
            state->setModeType(c.mode);
            lumend.clearCalls();
            if (lumendAway)
                lumend.leave();
            start({10ms, 30});
            ASSERT_TRUE(eventually([&] { return runnables.runsEntered > 0; }));
            if (lumendAway) {
                EXPECT_EQ(state->profilesAtLumend().hasPending(), c.staying.size() < 2);
                lumend.join();
            }
            const auto stays = [&] {
                std::vector<uint32_t> ids;
                for (const auto& profile : lumend.installedProfiles(0))
                    ids.push_back(profile.id);
                return ids;
            };
            EXPECT_TRUE(eventually([&] { return stays() == c.staying; })) << stays().size();
            EXPECT_TRUE(eventually([&] { return !state->profilesAtLumend().hasPending(); }));
            EXPECT_EQ(state->profilesAtLumend().mayHoldLoadManagementLimit(), c.mode == 2 && c.loadManagementRecorded);
            runnables.runsEntered = 0;
        }
    }
}

// A state object that runs `beforeInstall` once, just before the next
// non-empty refresh-TCP callback is installed.
class InstallHookState : public nmstate::QuellanState {
public:
    using nmstate::QuellanState::QuellanState;
    void setRefreshTcpCallback(Callback callback) override
    {
        if (callback) {
            if (auto hook = std::exchange(beforeInstall, {}))
                hook();
        }
        nmstate::QuellanState::setRefreshTcpCallback(std::move(callback));
    }
    std::function<void()> beforeInstall;
};

TEST_F(ModeLoopTest, AStopJustBeforeTheNetworkWaitBeginsEndsTheLoop)
{
    auto hooked = std::make_unique<InstallHookState>(proxies, dir.path());
    hooked->setModeType(1);
    hooked->beforeInstall = [this] { loop->requestStop(); };  // the wait's own callback
    state = std::move(hooked);
    runnables.serverFailures = 1000;
    start({10ms, 20});
    // One stop only, as one SIGTERM gives.
    EXPECT_EQ(running.wait_for(testtools::scaled(5s)), std::future_status::ready) << "the loop waited for the network after the stop";
}

TEST_F(ModeLoopTest, AModeChangeBeforeTheNewRunnableListensStillEndsThePass)
{
    const struct {
        const char* phase;
        unsigned modeBefore;
        int serverFailures;
        unsigned modeSet;  // set just before the runnable's (or the wait's) callback is in place
        std::vector<std::string> built;
    } cases[] = {
        {"server", 0, 0, 2, {"server off", "dlm"}},
        {"network wait", 1, 1, 0, {"no network", "monitor", "server off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        stop();
        auto hooked = std::make_unique<InstallHookState>(proxies, dir.path());
        hooked->setModeType(c.modeBefore);
        InstallHookState& hookedState = *hooked;
        hooked->beforeInstall = [&hookedState, mode = c.modeSet] { hookedState.setModeType(mode); };
        state = std::move(hooked);
        runnables.serverFailures = c.serverFailures;
        runnables.reset();
        start({10ms, 30});
        EXPECT_TRUE(builtNow(c.built)) << "the change was lost until the next one";
    }
}

TEST_F(ModeLoopTest, AStoredModeOutsideTheThreeEndsTheLoopWithItsError)
{
    nmstate::ConfigDataBase(dir.path("modbus_nmstate.db")).setValue("Mode", "7");
    app::ModeLoop modeLoop(*state, proxies, runnables, {10ms, 1});
    EXPECT_THROW(modeLoop.run(), std::runtime_error);
}

}  // namespace
