/*
 * Tests the state object against a real database in a temporary directory, with no peer process
 * reachable. Setters check a value, store it and, for settings that need a restart, call the
 * refresh callback; getters read the database again on each call, so a second connection can plant
 * values behind the state's back. Issues are kept as a list of active ones, and only changes to it
 * are signalled, which the recording subclass captures. The last part runs callbacks against their
 * own replacement on several threads, where the order of the promises and flags is what makes each
 * case certain to occur.
 */
#include "nmstate/QuellanState.hpp"

#include "dbus/ProxyContainer.hpp"
#include "Deadline.hpp"
#include "JournalCapture.hpp"
#include "TempDirectory.hpp"
#include "nmstate/ConfigDataBase.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using nmstate::ModbusMode;
using nmstate::QuellanState;

// The state object with its signals recorded instead of emitted, and a
// container that was never filled (so no peer is ever reached).
class RecordingState : public QuellanState {
public:
    using QuellanState::QuellanState;
    // One entry per signal, in the order of emission; the tests compare positions as well as
    // contents.
    struct Emitted {
        std::string signal;
        uint32_t timestamp;
        std::vector<std::string> identifiers;
    };
    void emitNewIssues(uint32_t timestamp, const std::vector<std::string>& ids) override
    {
        // The issue tests with threads emit from two of them at once, and push_back on a shared
        // vector needs the lock.
        std::lock_guard<std::mutex> lock(mutex);
        emitted.push_back({"NewIssues", timestamp, ids});
    }
    void emitClearedIssues(uint32_t timestamp, const std::vector<std::string>& ids) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        emitted.push_back({"ClearedIssues", timestamp, ids});
    }
    // Issue times come from here, so a test moves time by storing to clock instead of sleeping.
    int64_t getTimestamp() const override { return clock.load(); }
    void setRefreshTcpCallback(Callback callback) override
    {
        // Looked at before the move, since a moved-from std::function has no specified content.
        // The count goes up only after the base class has the callback, so a thread that sees the
        // new count knows the callback is in place. Removing a callback does not count.
        const bool installs = static_cast<bool>(callback);
        QuellanState::setRefreshTcpCallback(std::move(callback));
        if (installs)
            ++refreshTcpCallbacksInstalled;
    }

    std::mutex mutex;  // guards emitted
    std::vector<Emitted> emitted;
    std::atomic<int64_t> clock{1700000000};
    std::atomic<int> refreshTcpCallbacksInstalled{0};
};

// The directory is new for each test, so each starts from the defaults. Tests hold the state in a
// local variable, which is gone before the container it refers to and the directory it stores in.
class QuellanStateTest : public ::testing::Test {
protected:
    // Each call makes another state over the same directory, which is how the tests imitate a
    // restart or look at what was really stored.
    std::unique_ptr<RecordingState> open() { return std::make_unique<RecordingState>(proxies, dir.path()); }
    // A connection of its own to the state's database (for values no setter
    // accepts and for checks behind the state's back).
    nmstate::ConfigDataBase database() { return nmstate::ConfigDataBase(dir.path("modbus_nmstate.db")); }

    testtools::TempDirectory dir{"quellan-test"};
    dbus::ProxyContainer proxies;
};

TEST_F(QuellanStateTest, AFreshDirectoryGetsTheSeventeenDefaults)
{
    auto state = open();
    EXPECT_EQ(state->getMode(), ModbusMode::Off);
    EXPECT_EQ(state->getModeType(), 0u);
    EXPECT_EQ(state->getPort(), 502u);
    EXPECT_EQ(state->getCommunicationTimeout(), 60u);
    EXPECT_EQ(state->getSafeCurrentA(), (std::array<unsigned, 3>{6, 6, 6}));
    EXPECT_EQ(state->getConnectionType(), nmstate::ConnectionType::Lan);
    EXPECT_EQ(state->getConnectionTypeName(), "LAN");
    EXPECT_EQ(state->getNetworkInterface(), "eth0");
    EXPECT_EQ(state->getExternalMeterPosition(), 0u);
    EXPECT_EQ(state->getCurrentLimitExternalMeterA(), (std::array<unsigned, 3>{16, 16, 16}));
    EXPECT_EQ(state->getDlmFreeBuffer(), 10u);
    EXPECT_EQ(state->getExternalMeterModule(), "Eastron - SDM630");
    EXPECT_EQ(state->getExternalMeterSpec().startAddress, 6);
    EXPECT_EQ(state->getDlmRecalculationInterval(), 30u);
    EXPECT_EQ(state->getRegisterRefreshInterval(), 10u);
    EXPECT_EQ(state->getExternalMeterIP(), "1.2.3.4");
    EXPECT_EQ(state->getExternalMeterPort(), 502u);
    EXPECT_EQ(state->getAvailableExternalMeterModules(),
              (std::vector<std::string>{"Carlo Gavazzi - EM24", "TQ - EM420", "Eastron - SDM630",
                                        "Siemens - 7KM2200/3220"}));
    EXPECT_TRUE(dir.exists("external_meters.json"));
    // Exactly seventeen rows: one per setting.
    auto db = database();
    // Each key found adds one, so a setting that was not written at the first start lowers the sum
    // below 17.
    size_t rows = 0;
    for (const char* key : {"Mode", "Port", "CommunicationTimeout", "SafeCurrentL1", "SafeCurrentL2", "SafeCurrentL3",
                            "ConnectionType", "ExternalMeterPosition", "CurrentLimitExternalMeterL1",
                            "CurrentLimitExternalMeterL2", "CurrentLimitExternalMeterL3", "DlmFreeBuffer",
                            "ExternalMeterModule", "DlmRecalculationInterval", "RegisterRefreshInterval",
                            "ExternalMeterIP", "ExternalMeterPort"})
        rows += db.exists(key) ? 1 : 0;
    EXPECT_EQ(rows, 17u);
}

TEST_F(QuellanStateTest, ARestartKeepsChangedValues)
{
    {
        // The inner block destroys the first state before the second is opened, so the values can
        // only come back through the database. Mode type 2 is read back as Dlm, which also checks
        // the mapping from number to mode.
        auto state = open();
        state->setPort(5020);
        state->setModeType(2);
        state->setConnectionType(nmstate::ConnectionType::Auto);
        state->setExternalMeterIP("127.0.0.1");
        state->setCurrentLimitExternalMeterA(10000, 0, 10000);
    }
    auto state = open();
    EXPECT_EQ(state->getPort(), 5020u);
    EXPECT_EQ(state->getMode(), ModbusMode::Dlm);
    EXPECT_EQ(state->getNetworkInterface(), "");
    EXPECT_EQ(state->getExternalMeterIP(), "127.0.0.1");
    EXPECT_EQ(state->getCurrentLimitExternalMeterA(), (std::array<unsigned, 3>{10000, 0, 10000}));
}

// ---- Setters: accepted values, refused values with their texts

struct Refusal {
    const char* name;
    std::function<void(QuellanState&)> set;
    const char* message;
    // std::out_of_range is a logic_error and not a runtime_error, so the two catch branches in the
    // test never overlap and this flag tells exactly which one must be taken.
    bool outOfRange;  // else std::runtime_error
};

TEST_F(QuellanStateTest, RefusesValuesOutsideTheirRangesWithTheirTexts)
{
    auto state = open();
    // Most numbers lie one step outside the range: 65536 for a port, 3601 for the time-out, 101
    // for the buffer, 10001 for a limit. The two intervals start at 1, so they are tried at 0 as
    // well. Numbers and enum values without a mapping fail in a lookup and carry the text of that
    // lookup, not one that names the setting.
    const Refusal cases[] = {
        {"mode 3", [](QuellanState& s) { s.setModeType(3); }, "Decoding error in findKeyFromValue()", false},
        {"mode enum 7", [](QuellanState& s) { s.setMode(static_cast<ModbusMode>(7)); }, "map::at", true},
        {"port", [](QuellanState& s) { s.setPort(65536); }, "Invalid port: 65536", true},
        {"timeout", [](QuellanState& s) { s.setCommuicationTimeout(3601); }, "Invalid timeout value: 3601", true},
        {"connection", [](QuellanState& s) { s.setConnectionType(static_cast<nmstate::ConnectionType>(5)); },
         "map::at", true},
        {"position 2", [](QuellanState& s) { s.setExternalMeterPositionType(2); },
         "Decoding error in findKeyFromValue()", false},
        {"limit L1", [](QuellanState& s) { s.setCurrentLimitExternalMeterA(10001, 0, 0); },
         "Too large CurrentLimitExternalMeterA: (10001, 0, 0) A", true},
        {"limit L3", [](QuellanState& s) { s.setCurrentLimitExternalMeterA(1, 2, 10001); },
         "Too large CurrentLimitExternalMeterA: (1, 2, 10001) A", true},
        {"limit list of 2", [](QuellanState& s) { s.setCurrentLimitExternalMeterA(std::vector<unsigned>{1, 2}); },
         "Expected 3 values, got 2", true},
        {"safe list of 4", [](QuellanState& s) { s.setSafeCurrentA(std::vector<unsigned>{1, 2, 3, 4}); },
         "Expected 3 values, got 4", true},
        {"free buffer", [](QuellanState& s) { s.setDlmFreeBuffer(101); }, "Invalid DlmFreeBuffer: 101 %", true},
        {"model short name", [](QuellanState& s) { s.setExternalMeterModule("SDM630"); },
         "Unknown model cannot be set: SDM630", false},
        {"recalculation 0", [](QuellanState& s) { s.setDlmRecalculationInterval(0); },
         "Invalid DlmRecalculationInterval: 0", true},
        {"recalculation 20001", [](QuellanState& s) { s.setDlmRecalculationInterval(20001); },
         "Invalid DlmRecalculationInterval: 20001", true},
        {"refresh 0", [](QuellanState& s) { s.setRegisterRefreshInterval(0); }, "Invalid RegisterRefreshInterval: 0",
         true},
        {"refresh 11", [](QuellanState& s) { s.setRegisterRefreshInterval(11); },
         "Invalid RegisterRefreshInterval: 11", true},
        {"host name", [](QuellanState& s) { s.setExternalMeterIP("meter.local"); }, "Invalid ip4 address: meter.local",
         true},
        {"five numbers", [](QuellanState& s) { s.setExternalMeterIP("1.2.3.4.5"); }, "Invalid ip4 address: 1.2.3.4.5",
         true},
        {"meter port", [](QuellanState& s) { s.setExternalMeterPort(70000); }, "InvalidExternalMeterPort: 70000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.set(*state);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.outOfRange);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.outOfRange);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Nothing was written.
    auto fresh = open();
    // The case "limit L3" is refused for its third value alone. Reading 16, 16, 16 shows that the
    // valid 1 and 2 before it were not stored either, so the three phases are checked before the
    // first is written.
    EXPECT_EQ(fresh->getCurrentLimitExternalMeterA(), (std::array<unsigned, 3>{16, 16, 16}));
    EXPECT_EQ(fresh->getPort(), 502u);
    EXPECT_EQ(fresh->getExternalMeterIP(), "1.2.3.4");
}

// The lower bound is set first and needs only to be accepted; the upper bound stays stored, and
// the getters below check it. An exception from any setter fails the test.
TEST_F(QuellanStateTest, AcceptsTheBoundsOfEveryRange)
{
    auto state = open();
    state->setPort(0);
    state->setPort(65535);
    state->setCommuicationTimeout(0);
    state->setCommuicationTimeout(3600);
    state->setDlmFreeBuffer(0);
    state->setDlmFreeBuffer(100);
    state->setDlmRecalculationInterval(1);
    state->setDlmRecalculationInterval(20000);
    state->setRegisterRefreshInterval(1);
    state->setRegisterRefreshInterval(10);
    state->setExternalMeterPort(65535);
    state->setCurrentLimitExternalMeterA(std::vector<unsigned>{10000, 0, 10000});
    state->setExternalMeterPositionType(1);
    state->setExternalMeterModule("TQ - EM420");
    EXPECT_EQ(state->getPort(), 65535u);
    EXPECT_EQ(state->getCommunicationTimeout(), 3600u);
    EXPECT_EQ(state->getDlmFreeBuffer(), 100u);
    EXPECT_EQ(state->getDlmRecalculationInterval(), 20000u);
    EXPECT_EQ(state->getRegisterRefreshInterval(), 10u);
    EXPECT_EQ(state->getExternalMeterPort(), 65535u);
    EXPECT_EQ(state->getExternalMeterPositionType(), 1u);
    EXPECT_EQ(state->getExternalMeterSpec().encoding, nmstate::EncodeType::Uint32SwappedmA);
}

TEST_F(QuellanStateTest, CallsRefreshTcpOncePerRealChangeOfARestartSetting)
{
    auto state = open();
    int refreshes = 0;
    state->setRefreshTcpCallback([&refreshes] { ++refreshes; });
    struct Case {
        const char* name;
        std::function<void(QuellanState&)> set;
        int expected;
    };
    // The cases share one state and run in order, so a row relies on those before it: "mode 1
    // again" expects 0 because the row above has already stored mode 1. Time-out and free buffer
    // change without a refresh, and a refused value causes none.
    const Case cases[] = {
        {"same port", [](QuellanState& s) { s.setPort(502); }, 0},
        {"new port", [](QuellanState& s) { s.setPort(503); }, 1},
        {"mode 1", [](QuellanState& s) { s.setModeType(1); }, 1},
        {"mode 1 again", [](QuellanState& s) { s.setModeType(1); }, 0},
        {"same connection", [](QuellanState& s) { s.setConnectionType(nmstate::ConnectionType::Lan); }, 0},
        {"WLAN", [](QuellanState& s) { s.setConnectionType(nmstate::ConnectionType::Wlan); }, 1},
        {"same model", [](QuellanState& s) { s.setExternalMeterModule("Eastron - SDM630"); }, 0},
        {"new model", [](QuellanState& s) { s.setExternalMeterModule("TQ - EM420"); }, 1},
        {"same ip", [](QuellanState& s) { s.setExternalMeterIP("1.2.3.4"); }, 0},
        {"new ip", [](QuellanState& s) { s.setExternalMeterIP("127.0.0.1"); }, 1},
        {"same meter port", [](QuellanState& s) { s.setExternalMeterPort(502); }, 0},
        {"new meter port", [](QuellanState& s) { s.setExternalMeterPort(1502); }, 1},
        {"time-out", [](QuellanState& s) { s.setCommuicationTimeout(10); }, 0},
        {"free buffer", [](QuellanState& s) { s.setDlmFreeBuffer(20); }, 0},
        {"refused port", [](QuellanState& s) { EXPECT_ANY_THROW(s.setPort(70000)); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the count starts anew for each case; the stored settings stay.
        refreshes = 0;
        c.set(*state);
        EXPECT_EQ(refreshes, c.expected);
    }
}

// A zero on L1 or L2 leaves that phase out, while L3 counts even when it is zero. From 10, 0, 8
// the L2 value is skipped and the smaller of 10 and 8 is 8; from 6, 10, 0 the result is 0.
TEST_F(QuellanStateTest, MinimumSafeCurrentSkipsZeroL1AndL2)
{
    struct Case {
        unsigned l1, l2, l3, expected;
    };
    const Case cases[] = {{0, 0, 8, 8}, {10, 0, 8, 8}, {6, 10, 0, 0}, {6, 10, 12, 6}, {16, 6, 7, 6}, {0, 9, 12, 9}};
    auto state = open();
    auto db = database();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.l1) + "," + std::to_string(c.l2) + "," + std::to_string(c.l3));
        // Written through the second connection because the setter asks tessard for the limit
        // first and would refuse without it. The state is not reopened, so the getter has to read
        // the database on each call.
        db.setValues({{"SafeCurrentL1", std::to_string(c.l1)},
                      {"SafeCurrentL2", std::to_string(c.l2)},
                      {"SafeCurrentL3", std::to_string(c.l3)}});
        EXPECT_EQ(state->getMinSafeCurrentA(), c.expected);
    }
}

TEST_F(QuellanStateTest, GettersReportValuesNoSetterWouldStore)
{
    auto state = open();
    auto db = database();
    // The setters refuse such values, but the file can still hold them. A getter then throws
    // instead of falling back to a default.
    db.setValue("Mode", "3");
    EXPECT_THROW(state->getMode(), std::runtime_error);
    db.setValue("ConnectionType", "DSL");
    try {
        state->getConnectionType();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DB contains unknown connection type: DSL");
    }
    // The same stored text ends in another exception type here: out_of_range, not runtime_error. A
    // caller that catches only the one of getConnectionType lets this one through.
    EXPECT_THROW(state->getNetworkInterface(), std::out_of_range);
    db.setValue("ExternalMeterPosition", "2");
    EXPECT_THROW(state->getExternalMeterPosition(), std::out_of_range);
    // The setter refuses this short name, yet the getter turns it into the full one, so databases
    // that hold the short form stay usable.
    db.setValue("ExternalMeterModule", "SDM630");  // legacy: rewritten on read
    EXPECT_EQ(state->getExternalMeterModule(), "Eastron - SDM630");
    db.setValue("ExternalMeterModule", "Nope");
    EXPECT_THROW(state->getExternalMeterSpec(), std::out_of_range);
}

TEST_F(QuellanStateTest, SafeCurrentWithoutTessardIsRefusedWithTheReason)
{
    auto state = open();
    try {
        // The values equal the stored defaults and are still refused: without a limit to compare
        // with, the check fails closed before it looks at whether anything changes.
        state->setSafeCurrentA(6, 6, 6);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SafeCurrent range could not be checked: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(state->getSafeCurrentA(), (std::array<unsigned, 3>{6, 6, 6}));
}

TEST_F(QuellanStateTest, ModeOffRemovesTheProfilesEveryTimeAndNeverThrows)
{
    auto state = open();
    testtools::JournalCapture journal;
    // The first call does not change the mode, since Off is the default, and the second does not
    // either; both must remove the profiles. Hems must not, so two removals are expected from
    // three calls.
    state->setMode(ModbusMode::Off);
    state->setMode(ModbusMode::Off);
    state->setMode(ModbusMode::Hems);
    EXPECT_EQ(journal.messages(LOG_INFO).size() > 0, true);
    size_t removals = 0;
    for (const auto& m : journal.messages(LOG_INFO))
        removals += m == "Remove modbus profile" ? 1 : 0;
    EXPECT_EQ(removals, 2u);
    // No lumend here: the failure is logged, not thrown.
    EXPECT_EQ(journal.messages(LOG_ERR).size(), 2u);
}

// ---- Issues

TEST_F(QuellanStateTest, AnnouncesNewIssuesOnceAndKeepsTheFirstTimeStamp)
{
    auto state = open();
    state->addIssues({nmstate::Issue::CB26, nmstate::Issue::CB27});
    state->clock = 1700000100;
    // CB26 is active already, so this call neither signals nor moves its time from 1700000000 to
    // the clock's new value.
    state->addIssues({nmstate::Issue::CB26});
    ASSERT_EQ(state->emitted.size(), 1u);
    EXPECT_EQ(state->emitted[0].signal, "NewIssues");
    EXPECT_EQ(state->emitted[0].timestamp, 1700000000u);
    EXPECT_EQ(state->emitted[0].identifiers, (std::vector<std::string>{"CB26", "CB27"}));
    const auto active = state->getActiveIssues();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0], std::make_pair(1700000000u, nmstate::Issue::CB26));
    EXPECT_EQ(active[1], std::make_pair(1700000000u, nmstate::Issue::CB27));
}

TEST_F(QuellanStateTest, RemovesAndClearsOnlyActiveIssues)
{
    auto state = open();
    state->addIssues({nmstate::Issue::CB28, nmstate::Issue::CB26});
    // Drops the signal of the first call, so the positions below start at the next one.
    state->emitted.clear();
    state->removeIssues({nmstate::Issue::CB27});
    EXPECT_TRUE(state->emitted.empty());
    state->addIssues({nmstate::Issue::CB27});
    state->removeIssues({nmstate::Issue::CB28});
    state->clock = 1700000200;
    state->clearIssues();
    state->clearIssues();
    // Three signals remain: CB27 added, CB28 removed, and the rest cleared. Removing the inactive
    // CB27 and clearing a second time, with nothing active, must add none.
    ASSERT_EQ(state->emitted.size(), 3u);
    EXPECT_EQ(state->emitted[1].signal, "ClearedIssues");
    EXPECT_EQ(state->emitted[1].identifiers, (std::vector<std::string>{"CB28"}));
    EXPECT_EQ(state->emitted[2].signal, "ClearedIssues");
    // A cleared signal carries the time of the clearing, not the time at which the issues were
    // raised.
    EXPECT_EQ(state->emitted[2].timestamp, 1700000200u);
    EXPECT_EQ(state->emitted[2].identifiers, (std::vector<std::string>{"CB26", "CB27"}));
    EXPECT_TRUE(state->getActiveIssues().empty());
    EXPECT_THROW(state->addIssues({static_cast<nmstate::Issue>(9)}), std::out_of_range);
}

TEST_F(QuellanStateTest, ThreadsRaisingAndClearingIssuesKeepTheListConsistent)
{
    auto state = open();
    // Both threads spin on this flag, so neither gets far into its 2000 rounds before the other
    // has started.
    std::atomic<bool> go{false};
    auto raiser = [&] {
        while (!go) {
        }
        for (int i = 0; i < 2000; ++i)
            state->addIssues({nmstate::Issue::CB26, nmstate::Issue::CB27});
    };
    auto clearer = [&] {
        while (!go) {
        }
        for (int i = 0; i < 2000; ++i) {
            state->clearIssues();
            (void)state->getActiveIssues();
        }
    };
    std::thread a(raiser), b(clearer);
    go = true;
    a.join();
    b.join();
    // The raiser may have come last and left issues active; without this call the sum below could
    // end above zero.
    state->clearIssues();
    // Every issue announced as new was announced as cleared as often.
    int balance = 0;
    // A NewIssues with two identifiers adds 2 and the ClearedIssues for both takes 2 away. An
    // issue announced twice, or cleared twice, leaves a remainder. The size is cast to int first
    // because an unsigned product with -1 would wrap. Both threads have been joined, so no lock is
    // needed.
    for (const auto& e : state->emitted)
        balance += static_cast<int>(e.identifiers.size()) * (e.signal == "NewIssues" ? 1 : -1);
    EXPECT_EQ(balance, 0);
}

// ---- Callbacks

TEST_F(QuellanStateTest, ACallWithoutCallbackIsLoggedAndReturns)
{
    auto state = open();
    // The capture starts before the calls, as their messages are what is checked. Each of the
    // three functions must name its own callback in the warning.
    testtools::JournalCapture journal;
    state->refreshTcp();
    state->refreshDlm();
    state->recalculateDlm();
    const auto warnings = journal.messages(LOG_WARNING);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "refreshTcpCallback is not present. May be not an issue: bad_function_call");
    EXPECT_EQ(warnings[1], "refreshDlmCallback is not present. May be not an issue: bad_function_call");
    EXPECT_EQ(warnings[2], "recalculateDlmCallback is not present. May be not an issue: bad_function_call");
    EXPECT_TRUE(journal.contains(LOG_INFO, "QuellanState::refreshTcp()"));
}

TEST_F(QuellanStateTest, EachCallbackReachesItsOwnFunction)
{
    auto state = open();
    int tcp = 0, dlm = 0, recalc = 0;
    state->setRefreshTcpCallback([&] { ++tcp; });
    state->setRefreshDlmCallback([&] { ++dlm; });
    state->setRecalculateDlmCallback([&] { ++recalc; });
    state->refreshDlm();
    state->recalculateDlm();
    state->recalculateDlm();
    // The counts 0, 1 and 2 all differ, so two callbacks stored in each other's place would show.
    EXPECT_EQ(std::make_tuple(tcp, dlm, recalc), std::make_tuple(0, 1, 2));
    // An empty function takes the callback away; the call after it returns as if none had ever
    // been set, and the count stays at 2.
    state->setRecalculateDlmCallback({});
    state->recalculateDlm();
    EXPECT_EQ(recalc, 2);
}

TEST_F(QuellanStateTest, ReplacingACallbackWaitsForTheRunningOneToReturn)
{
    // The owner of a callback goes away right after replacing it; the old
    // function must not be running any more (nor start again) by then.
    auto state = open();
    // entered reports that the callback is running, release lets it end. The future is shared
    // because std::function needs a target that can be copied, and a plain std::future cannot be.
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    // Stands for the life of the callback's owner. It is held by shared pointer, so that the flag
    // itself can be read even if the setter returns too early, and the check then fails cleanly.
    auto owner = std::make_shared<std::atomic<bool>>(true);
    state->setRefreshTcpCallback([&entered, releaseFuture, owner] {
        entered.set_value();
        releaseFuture.wait();
        EXPECT_TRUE(owner->load());  // the owner still exists
    });
    std::thread caller([&] { state->refreshTcp(); });
    // Without this wait the replacement could come before the callback has started, and there
    // would be nothing to wait for.
    entered.get_future().wait();

    auto replaced = std::async(std::launch::async, [&] {
        state->setRefreshTcpCallback({});
        owner->store(false);  // the owner goes
    });
    // Still waiting after 100 ms means that the setter is held by the running callback. A thread
    // that starts late also gives a time-out, so a slow machine cannot make this check fail.
    EXPECT_EQ(replaced.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Only now may the callback end; get() before this line would wait for a setter that waits for
    // the callback.
    release.set_value();
    replaced.get();
    caller.join();
}

TEST_F(QuellanStateTest, ReplacingACallbackUnderALockTheNewOneTakesDoesNotDeadlock)
{
    // The setter waits for the old function only: the new one may already
    // run on another thread and wait for a lock the setter's caller holds
    // (as blockUntilRefreshTcpCall installs its callback under its lock).
    auto state = open();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> oldEntered{false};
    std::atomic<bool> oldBlocked{false};
    state->setRefreshTcpCallback([&, released] {
        // Only the first call blocks. The calls that newCaller makes while the old function is
        // still installed return at once, so it can go on trying until it meets the new one.
        if (!oldBlocked.exchange(true)) {
            oldEntered = true;
            released.wait();
        }
    });
    std::thread oldCaller([&] { state->refreshTcp(); });
    while (!oldEntered) {
    }

    std::mutex lock;  // taken by the new callback
    std::atomic<bool> newEntered{false};
    std::atomic<int> newCalls{0};
    auto setter = std::async(std::launch::async, [&] {
        // Held during the whole replacement, so the new callback, once entered, has to wait for
        // the setter to return. A setter that waited for the new callback too would never finish.
        std::lock_guard<std::mutex> held(lock);
        state->setRefreshTcpCallback([&] {
            newEntered = true;
            std::lock_guard<std::mutex> taken(lock);
            ++newCalls;
        });
    });
    std::thread newCaller([&] {
        // The loop ends after the call that reaches the new callback. That callback sets
        // newEntered before it asks for the lock, so exactly one call gets there and newCalls ends
        // at 1.
        while (!newEntered)
            state->refreshTcp();
    });
    while (!newEntered) {
    }
    // The old function is released only after the new one has been entered, which makes the
    // dangerous overlap certain. The order is then: the old one returns, the setter returns and
    // drops the lock, the new one takes it.
    release.set_value();
    ASSERT_EQ(setter.wait_for(testtools::scaled(std::chrono::seconds(10))), std::future_status::ready);
    newCaller.join();
    oldCaller.join();
    EXPECT_EQ(newCalls, 1);
}

TEST_F(QuellanStateTest, ACallbackMayReplaceItselfWithoutWaitingForItself)
{
    auto state = open();
    int calls = 0;
    // The setter waits for a running function, and here that is its own caller: it has to notice
    // this and return. The second refresh finds no callback, so calls stays at 1.
    state->setRefreshTcpCallback([&] {
        ++calls;
        state->setRefreshTcpCallback({});
    });
    state->refreshTcp();
    state->refreshTcp();
    EXPECT_EQ(calls, 1);
}

TEST_F(QuellanStateTest, BlockUntilRefreshTcpCallEndsAtOnceOnRefreshFromAnotherThread)
{
    auto state = open();
    state->setRefreshTcpCallback([] { ADD_FAILURE() << "the earlier callback must be gone"; });
    std::thread refresher([&] {
        // As soon as the wait's own callback is in place: the refresh may
        // come before the wait has begun, and it is not lost.
        while (state->refreshTcpCallbacksInstalled < 2)
            std::this_thread::yield();
        state->refreshTcp();
    });
    const auto start = std::chrono::steady_clock::now();
    state->blockUntilRefreshTcpCall(30);
    refresher.join();
    // Far below the 30 seconds of the time-out, so the refresh must have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    testtools::JournalCapture journal;
    state->refreshTcp();  // the callback was left empty
    EXPECT_EQ(journal.messages(LOG_WARNING).size(), 1u);
}

TEST_F(QuellanStateTest, BlockUntilRefreshTcpCallEndsAfterItsTimeOut)
{
    auto state = open();
    const auto start = std::chrono::steady_clock::now();
    state->blockUntilRefreshTcpCall(1);
    const auto waited = std::chrono::steady_clock::now() - start;
    // 10 ms less than the full second, as a margin for how the wait and this measurement round.
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    testtools::JournalCapture journal;
    state->refreshTcp();
    EXPECT_EQ(journal.messages(LOG_WARNING).size(), 1u);
}

// With a time-out of 0 each wait installs its callback and removes it almost at once, while the
// other thread keeps calling it. There is nothing to compare: the test passes when the 20 waits
// and the join return.
TEST_F(QuellanStateTest, RefreshesRacingTheEndOfTheWaitNeverHang)
{
    auto state = open();
    std::atomic<bool> done{false};
    std::thread refresher([&] {
        while (!done)
            state->refreshTcp();
    });
    {
        testtools::JournalCapture quiet;  // thousands of lines
        for (int i = 0; i < 20; ++i)
            state->blockUntilRefreshTcpCall(0);
    }
    done = true;
    refresher.join();
}

}  // namespace
