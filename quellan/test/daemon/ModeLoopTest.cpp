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

    void start(app::ModeLoop::Timing timing = {10ms, 1, 1000ms})
    {
        loop = std::make_unique<app::ModeLoop>(*state, proxies, [this] { ++refreshes; }, runnables, timing);
        running = std::async(std::launch::async, [this] { loop->run(); });
    }
    bool stop()
    {
        if (!loop)
            return true;
        loop->requestStop();
        const bool ended = running.wait_for(5s) == std::future_status::ready;
        if (ended)
            loop.reset();
        return ended;
    }
    bool builtNow(const std::vector<std::string>& expected)
    {
        return eventually([&] { return runnables.built() == expected; });
    }
    std::size_t safeCurrentRemovals() const
    {
        std::size_t count = 0;
        for (const auto& call : removals())
            count += call.queries.at(0).id() == 2u;
        return count;
    }

    StandInRunnables runnables;
    std::atomic<int> refreshes{0};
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
    EXPECT_TRUE(eventually([&] { return safeCurrentRemovals() == 3; })) << "every pass removes a left-over profile 2";
    EXPECT_EQ(refreshes.load(), 3) << "every pass renews the proxies";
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
    ASSERT_TRUE(builtNow({"no network", "monitor", "no network", "no network", "server"}));
    EXPECT_EQ(safeCurrentRemovals(), 1u) << "only the pass before the monitor existed";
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

TEST_F(ModeLoopTest, LoadManagementRemovesTheSafeCurrentOfTheServerThatCouldNotStart)
{
    state->setCommuicationTimeout(0);
    state->setModeType(1);
    runnables.serverFailures = 1000;
    start({10ms, 30, 1000ms});
    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).size() == 1; })) << "the monitor's safe current";
    state->setModeType(2);  // ends the network wait
    ASSERT_TRUE(eventually([&] {
        const auto built = runnables.built();
        return !built.empty() && built.back() == "dlm";
    }));
    EXPECT_TRUE(eventually([&] { return lumend.installedProfiles(0).empty(); }))
        << "the meter's own monitor decides about the safe current in load management";
    EXPECT_TRUE(stop());
}

TEST_F(ModeLoopTest, ModeZeroWithoutNetworkOnlyWaitsAndTriesAgain)
{
    runnables.serverFailures = 2;
    start();
    ASSERT_TRUE(builtNow({"no network", "no network", "server off"}));
    EXPECT_EQ(safeCurrentRemovals(), 3u);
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
        {"run", 0, {10ms, 30, 1000ms}, entered},
        {"network wait", 1000, {10ms, 30, 1000ms}, networkWaitLogged},
        {"pause", 1000, {30000ms, 0, 1000ms}, networkWaitLogged},  // no network wait: the pause follows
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

// After a reboot lumend may start after quellan and load the safe current
// it kept: the removal at the start of the pass is sent when lumend's name
// gets an owner, unless the safe current applies again by then.
TEST_F(ModeLoopTest, ARemovalLumendWasNotThereForIsSentWhenItStartsUnlessTheSafeCurrentAppliesAgain)
{
    const struct {
        const char* situation;
        unsigned mode;
        int serverFailures;
        const char* beforeLumend;  // logged before lumend starts (empty: nothing)
        std::size_t removalsAfterStart;
    } cases[] = {
        {"mode 0", 0, 0, "", 1},
        {"load management", 2, 0, "", 1},
        // The monitor standing in for the server fires at once; its add
        // waits for lumend and lands after it.
        {"mode 1 without network", 1, 1000, "Failed to add profile: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        ASSERT_TRUE(stop());
        journal.clear();
        const auto left = addTheSafeCurrentAtLumend(bus);
        ASSERT_TRUE(left.ok) << left.errorMessage;
        lumend.leave();
        state->setCommuicationTimeout(0);
        state->setModeType(c.mode);
        runnables.serverFailures = c.serverFailures;
        start({10ms, 30, 1000ms});
        ASSERT_TRUE(eventually([&] { return logged(LOG_INFO, "Removal of profile 2 deferred until lumend is on the bus"); }));
        if (*c.beforeLumend) {
            ASSERT_TRUE(eventually([&] { return logged(LOG_ERR, c.beforeLumend); }));
        }
        const std::size_t removalsBefore = safeCurrentRemovals();
        const std::size_t addsBefore = added().size();

        lumend.join();
        if (c.removalsAfterStart > 0) {
            EXPECT_TRUE(eventually([&] { return lumend.installedProfiles(0).empty(); }));
            EXPECT_TRUE(eventually([&] { return logged(LOG_INFO, "lumend is on the bus: removed profile 2 left from before"); }));
        } else {
            ASSERT_TRUE(eventually([&] { return added().size() > addsBefore; })) << "the monitor's add";
            EXPECT_EQ(lumend.installedProfiles(0).size(), 1u);
        }
        ASSERT_TRUE(stop());  // waits for a removal that is being sent
        EXPECT_EQ(safeCurrentRemovals() - removalsBefore, c.removalsAfterStart);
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
    start({10ms, 20, 1000ms});
    // One stop only, as one SIGTERM gives.
    EXPECT_EQ(running.wait_for(5s), std::future_status::ready) << "the loop waited for the network after the stop";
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
        start({10ms, 30, 1000ms});
        EXPECT_TRUE(builtNow(c.built)) << "the change was lost until the next one";
    }
}

TEST_F(ModeLoopTest, AStoredModeOutsideTheThreeEndsTheLoopWithItsError)
{
    nmstate::ConfigDataBase(dir.path("modbus_nmstate.db")).setValue("Mode", "7");
    app::ModeLoop modeLoop(*state, proxies, {}, runnables, {10ms, 1, 1000ms});
    EXPECT_THROW(modeLoop.run(), std::runtime_error);
}

}  // namespace
