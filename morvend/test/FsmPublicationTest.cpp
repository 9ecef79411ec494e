#include "Deadline.hpp"
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"
#include "fsm/Fsm.hpp"
#include "fsm/FsmHandle.hpp"
#include "fsm/FsmMap.hpp"

#include <chrono>
#include <optional>
#include <gtest/gtest.h>
#include <thread>

using framework::ConnectorId;
using morvend::fsm::FsmMap;
using Changed = std::map<std::string, std::uint32_t>;

namespace {

class FsmPublication : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Status always travels alone.
        for (const auto& e : env.emitter.all()) {
            EXPECT_EQ(e.interface, "com.kovanta.State2.Charging");
            if (e.changed.count("Status")) {
                EXPECT_EQ(e.changed.size(), 1u) << e.path;
            }
        }
    }
    void post(const Ev& event) { machines.get(event.event.connector).postEvent(event); }
    std::vector<Changed> others() const
    {
        std::vector<Changed> changes;
        for (const auto& e : env.emitter.others())
            changes.push_back(e.changed);
        return changes;
    }

    MachineEnvironment env{{{1, {1, 2}}}};
    FsmMap machines{env.context};
};

}  // namespace

TEST_F(FsmPublication, AvailableToPreparingAnnouncesOnlyTheSession)
{
    post(Ev().at(1, 2).as(1));
    EXPECT_TRUE(env.emitter.all().empty());
    post(Ev().at(1, 2).ps(1));
    ASSERT_EQ(env.emitter.all().size(), 1u);
    const Emission e = env.emitter.all().front();
    EXPECT_EQ(e.path, "/com/kovanta/Morvend1/PowerBoards/1/Connectors/2");
    EXPECT_EQ(e.changed, (Changed{{"ChargingSessionStatus", 1}}));
}

TEST_F(FsmPublication, AFaultStartsASessionAndTheReturnToAvailableEndsIt)
{
    post(Ev().as(1));
    post(Ev().lbe(true));
    post(Ev().lbe(false));
    EXPECT_EQ(machines.get(framework::ConnectorId(1, 1)).getStatus(), id(S::Available));
    EXPECT_EQ(others(), (std::vector<Changed>{{{"ChargingSessionStatus", 1}}, {{"ChargingSessionStatus", 0}}}));
}

TEST_F(FsmPublication, UnavailableToAvailableAnnouncesTheEndedSessionAgain)
{
    post(Ev().as(0));
    EXPECT_TRUE(env.emitter.all().empty());
    post(Ev().as(1));
    EXPECT_EQ(others(), (std::vector<Changed>{{{"ChargingSessionStatus", 0}}}));
}

TEST_F(FsmPublication, PublishesStatusOnlyForAStateThatHeldTheMinimumDuration)
{
    post(Ev().as(1));  // Initial -> Available
    env.pass(50);
    post(Ev().ps(1));  // Available -> Preparing, half a second later
    env.pass(199);
    EXPECT_TRUE(env.emitter.statuses().empty());
    env.pass(1);
    ASSERT_EQ(env.emitter.statuses().size(), 1u);
    EXPECT_EQ(env.emitter.statuses()[0].changed.at("Status"), id(S::Preparing));
    EXPECT_EQ(env.emitter.statuses()[0].tick, 250);
    EXPECT_EQ(env.emitter.statuses()[0].path, "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1");
    env.passSeconds(10);
    EXPECT_EQ(env.emitter.statuses().size(), 1u);
}

TEST_F(FsmPublication, ReadsTheMinimumDurationAtEveryEntry)
{
    env.configuration.setConfiguration({{"MinimumStatusDuration", Glib::Variant<guint32>::create(5)}});
    post(Ev().as(1));
    env.pass(499);
    EXPECT_TRUE(env.emitter.statuses().empty());
    env.pass(1);
    EXPECT_EQ(env.emitter.statuses().size(), 1u);
}

TEST_F(FsmPublication, AStatusReadIsCurrentBeforeItIsPublished)
{
    post(Ev().at(1, 2).as(1));
    EXPECT_EQ(machines.get(framework::ConnectorId(1, 2)).getStatus(), id(S::Available));
    EXPECT_EQ(machines.get(framework::ConnectorId(1, 1)).getStatus(), id(S::Initial));
    EXPECT_TRUE(env.emitter.statuses().empty());
}

TEST_F(FsmPublication, AnEventWithoutChangeAnnouncesNothing)
{
    post(Ev().as(1).fc(true));
    post(Ev().ps(2).cs(2).cas(1));  // Charging: the session and a transaction start
    env.emitter.clear();
    post(Ev().cl(16000));
    post(Ev().cs(0));  // Charging -> Finishing, the transaction goes on
    EXPECT_EQ(machines.get(framework::ConnectorId(1, 1)).getStatus(), id(S::Finishing));
    EXPECT_TRUE(env.emitter.all().empty());
}

// A car that draws current at the first reading after it came, on an
// authorisation that waited for it: the reading skipped Preparing. The cycle
// goes through Preparing to Charging; one PropertiesChanged starts the session
// and the transaction, and Preparing, left within the cycle, is never
// published.
TEST_F(FsmPublication, AReadingThatSkippedPreparingStartsSessionAndTransactionInOneSignal)
{
    post(Ev().as(1).fc(false).cas(1));
    env.passSeconds(5);
    env.emitter.clear();
    const long jumped = env.ticks();
    post(Ev().ps(2).cs(2));
    EXPECT_EQ(machines.get(ConnectorId(1, 1)).getStatus(), id(S::Charging));
    EXPECT_EQ(others(), (std::vector<Changed>{{{"ChargingSessionStatus", 1},
                                               {"TransactionStatus", 1},
                                               {"TransactionStartTime", 1700000000}}}));
    env.passSeconds(5);
    ASSERT_EQ(env.emitter.statuses().size(), 1u);
    EXPECT_EQ(env.emitter.statuses()[0].changed.at("Status"), id(S::Charging));
    EXPECT_EQ(env.emitter.statuses()[0].tick, jumped + 200);
}

// tessard is read again after it was away while a transaction runs, and
// finds the charger off: a vehicle waiting for its authorisation, or a car
// swapped in meanwhile, for which tessard has gatewarden withdraw the
// session's authorisation. The reading alone ends nothing; the withdrawal
// ends the transaction, whether it comes before the reading or after it,
// also when the board switches the charger off late.
TEST(FsmTessardBack, TheTransactionEndsWithTheWithdrawalOfItsAuthorisation)
{
    const struct {
        const char* name;
        std::vector<Ev> back;
        std::uint32_t transaction;
        S status;
        bool endedByTheWithdrawal;
    } cases[] = {
        {"read: a vehicle at the charger switched off", {Ev().pv().ps(1).cs(0)}, 1, S::Finishing, false},
        {"read: the car charges on", {Ev().pv().ps(2).cs(2)}, 1, S::Charging, false},
        {"read: the car has left", {Ev().pv().ps(0).cs(0)}, 0, S::Available, false},
        {"read: a vehicle at the charger switched off, then the withdrawal", {Ev().pv().ps(1).cs(0), Ev().cas(0)}, 0,
         S::Finishing, true},
        {"the withdrawal, then the reading", {Ev().cas(0), Ev().pv().ps(2).cs(0)}, 0, S::Finishing, false},
        {"a board that switches off late", {Ev().pv().ps(2).cs(2), Ev().cas(0), Ev().cs(0)}, 0, S::Finishing, false},
        {"read: a vehicle at the charger switched off, then a new authorisation", {Ev().pv().ps(1).cs(0), Ev().cas(0),
         Ev().cas(1), Ev().cs(1)}, 0, S::Preparing, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        MachineEnvironment env;
        FsmMap machines{env.context};
        auto machine = machines.get(ConnectorId(1, 1));
        machine.postEvent(Ev().as(1).ps(0).cs(0).cl(32000));
        machine.postEvent(Ev().fc(false).cas(0));
        machine.postEvent(Ev().ps(1));
        machine.postEvent(Ev().cas(1));
        machine.postEvent(Ev().ps(2).cs(2));
        ASSERT_EQ(machine.getStatus(), id(S::Charging));
        ASSERT_EQ(machine.getTransactionStatus(), 1u);
        env.clock.advance(60);
        for (const Ev& event : c.back)
            machine.postEvent(event);
        EXPECT_EQ(machine.getTransactionStatus(), c.transaction);
        EXPECT_EQ(machine.getStatus(), id(c.status));
        EXPECT_EQ(log.countContaining("gatewarden withdrew the authorisation: the transaction running since "
                                      "1700000000 has ended"),
                  c.endedByTheWithdrawal ? 1u : 0u);
    }
}

// A status timer that the timer thread has taken while a cycle switches the
// machine publishes nothing: the state that started it has been left, and the
// state entered by the cycle has not held the minimum duration yet.
TEST(FsmStatusTimer, PublishesNothingWhenTheStateWasLeftWhileItFired)
{
    MachineEnvironment env;
    morvend::fsm::Fsm fsm(env.context);
    fsm.handleEvent(Ev().as(1));  // Available: its status timer fires in 200 passes
    env.pass(199);
    LogRecorder log;
    {
        // A cycle runs: the callback waits for the FSM mutex meanwhile.
        std::unique_lock<std::mutex> cycle(morvend::fsm::fsmMutex());
        std::thread timerThread([&] { env.pass(); });
        const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(std::chrono::seconds(5));
        while (log.count("Timer with value '2000'ms expired") == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(log.count("Timer with value '2000'ms expired"), 1u);
        fsm.handleEvent(Ev().ps(1));  // Available -> Preparing, inside the cycle
        cycle.unlock();
        timerThread.join();
    }
    EXPECT_TRUE(env.emitter.statuses().empty());
    env.pass(199);
    EXPECT_TRUE(env.emitter.statuses().empty());
    env.pass(1);
    ASSERT_EQ(env.emitter.statuses().size(), 1u);
    EXPECT_EQ(env.emitter.statuses()[0].changed.at("Status"), id(S::Preparing));
}
