/*
 * Drives ServiceMonitor without systemd: the fixture gives each monitored unit an object path,
 * then feeds state changes in by that path. A change in overall readiness comes out by two routes,
 * a SystemReady property change caught by the recording emitter and an update to the attached
 * observer, and the tests compare both with the log. The last test checks the text-to-state
 * mapping on its own.
 */
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"
#include "state/ServiceMonitor.hpp"

#include <gtest/gtest.h>

using morvend::state::ServiceMonitor;
using morvend::state::UnitState;

namespace {

struct CountingObserver : framework::Observer {
    int updates = 0;
    void update(framework::Subject*) override { ++updates; }
};

// A monitor whose units systemd serves at "/unit/<name>".
struct MonitorTest : ::testing::Test {
    MonitorTest()
    {
        // Changes are reported by object path, not by unit name, so the paths must be set before
        // the first set() call; both sides build them with path().
        for (const auto& unit : monitor.getUnits())
            monitor.setUnitObjectPath(unit.getName(), path(unit.getName()));
        monitor.attach(&observer);
    }
    static Glib::ustring path(const Glib::ustring& unit) { return "/unit/" + unit; }
    void set(const char* unit, const char* activeState)
    {
        monitor.onUnitStateChanged(path(unit), morvend::state::unitStateFromActiveState(activeState));
    }
    // The SystemReady values announced so far.
    std::vector<std::uint32_t> announced() const
    {
        std::vector<std::uint32_t> values;
        // Reads everything emitted since construction, so a test compares the whole history, not
        // just the latest value. at() throws if an emission lacks SystemReady, which fails the
        // test.
        for (const auto& e : emitter.all()) {
            EXPECT_EQ(e.path, "/com/kovanta/Morvend1");
            EXPECT_EQ(e.interface, "com.kovanta.State2.Box");
            values.push_back(e.changed.at("SystemReady"));
        }
        return values;
    }

    // The emitter must be declared before the monitor, which is constructed with its address.
    LogRecorder log;
    RecordingEmitter emitter;
    ServiceMonitor monitor{&emitter};
    CountingObserver observer;
};

// The order matters: the first test compares it with getUnits() element by element.
const char* const units[] = {"centrald.service", "tessard.service", "lumend.service", "kovanta-orrin.service"};

}  // namespace

TEST_F(MonitorTest, WatchesTheFourServicesInOrder)
{
    std::vector<std::string> names;
    for (const auto& unit : monitor.getUnits()) {
        names.push_back(unit.getName());
        EXPECT_EQ(unit.getState(), UnitState::Inactive);
    }
    EXPECT_EQ(names, std::vector<std::string>(std::begin(units), std::end(units)));
    EXPECT_FALSE(monitor.isSystemReady());
}

TEST_F(MonitorTest, BecomesReadyOnceAfterTheFourthActiveUnit)
{
    for (const char* unit : units) {
        // Checked before each change, so one, two or three active units must announce nothing.
        EXPECT_TRUE(announced().empty()) << unit;
        set(unit, "active");
    }
    EXPECT_EQ(announced(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(observer.updates, 1);
    EXPECT_TRUE(monitor.isSystemReady());
    EXPECT_EQ(log.count("Service 'kovanta-orrin.service' became Active", 6), 1u);
}

TEST_F(MonitorTest, ReportsEveryChangeOfReadinessOnce)
{
    for (const char* unit : units)
        set(unit, "active");
    set("tessard.service", "reloading");
    set("tessard.service", "reloading");
    set("tessard.service", "active");
    // The first "reloading" gives 0 and the return to "active" gives 1; the repeated "reloading"
    // is logged again but leaves readiness at 0, so it announces nothing.
    EXPECT_EQ(announced(), (std::vector<std::uint32_t>{1, 0, 1}));
    EXPECT_EQ(observer.updates, 3);
    EXPECT_EQ(log.count("Service 'tessard.service' became Reloading", 6), 2u);
}

TEST_F(MonitorTest, TakesUnlistedStatesAsInactiveAndIgnoresUnknownUnits)
{
    for (const char* unit : units)
        set(unit, "active");
    set("lumend.service", "maintenance");
    EXPECT_FALSE(monitor.isSystemReady());
    EXPECT_EQ(log.count("Service 'lumend.service' became Inactive", 6), 1u);
    // No unit has this path, so the log can only quote the path, and readiness stays as it was.
    monitor.onUnitStateChanged("/unit/other.service", UnitState::Active);
    EXPECT_EQ(log.count("Service '/unit/other.service' not monitored by ServiceMonitor!", 3), 1u);
    EXPECT_EQ(announced(), (std::vector<std::uint32_t>{1, 0}));
}

TEST(UnitState, MapsSystemdActiveStates)
{
    using morvend::state::unitStateFromActiveState;
    using morvend::state::unitStateName;
    // Matching is case-sensitive: "Active" falls back to Inactive.
    const std::pair<const char*, UnitState> cases[] = {
        {"activating", UnitState::Activating}, {"active", UnitState::Active},
        {"deactivating", UnitState::Deactivating}, {"failed", UnitState::Failed},
        {"inactive", UnitState::Inactive}, {"reloading", UnitState::Reloading},
        {"Active", UnitState::Inactive}, {"", UnitState::Inactive},
    };
    for (const auto& [text, state] : cases)
        EXPECT_EQ(unitStateFromActiveState(text), state) << text;
    EXPECT_STREQ(unitStateName(UnitState::Reloading), "Reloading");
    EXPECT_STREQ(unitStateName(static_cast<UnitState>(9)), "Unknown");
}
