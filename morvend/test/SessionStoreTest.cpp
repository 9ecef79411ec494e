// A machine that starts with the session its connector had at morvend's last
// run: held until tessard's present values are known, then taken up or ended;
// and the file that keeps the sessions.
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"
#include "TempDirectory.hpp"
#include "fsm/FsmMap.hpp"
#include "fsm/SessionStore.hpp"

#include <gtest/gtest.h>
#include <optional>

using framework::ConnectorId;
using morvend::SessionStore;
using morvend::StoredSession;
using morvend::fsm::FsmMap;
using Changed = std::map<std::string, std::uint32_t>;

namespace {

constexpr std::int64_t t0 = 1700000000;
const std::uint32_t now = static_cast<std::uint32_t>(t0);
const std::uint32_t earlier = now - 600;

StoredSession stored(std::uint32_t session, std::uint32_t transaction, std::int64_t start = t0 - 600,
                     std::int64_t stop = 0)
{
    return {session, {transaction, start, stop}};
}

// What morvend posts at its start: the inputs once to leave Initial, then
// again as present values.
std::vector<Ev> initial(Ev inputs)
{
    Ev read = inputs;
    return {inputs, read.pv()};
}

}  // namespace

TEST(StoredSession, IsHeldUntilTessardsValuesAreKnownThenTakenUpOrEnded)
{
    struct Case {
        const char* name;
        std::optional<StoredSession> stored;
        std::vector<Ev> events;
        S state;
        std::uint32_t session;
        std::uint32_t transaction, startTime, stopTime;
        std::vector<Changed> announced;  // session and transaction entries
        std::optional<StoredSession> storedAfter;
    };
    const Ev charging = Ev().as(1).ps(2).cs(2).cas(1).fc(false).cl(16000);
    const Ev paused = Ev().as(1).ps(1).cs(1).cas(1).fc(false).cl(16000);
    const Ev gone = Ev().as(1).ps(0).cs(0).cas(1).fc(false);
    const Ev noTessard = Ev().as(0).cs(0).ps(-1).cl(0).cas(1).fc(false);
    const Ev noTessardRead = Ev(noTessard).pv();
    const Case cases[] = {
        {"charging goes on", stored(1, 1), initial(charging), S::Charging, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"suspended goes on", stored(1, 1), initial(paused), S::SuspendedEV, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"the vehicle left meanwhile: both end now", stored(1, 1), initial(gone), S::Available, 0, 0, earlier, now,
         {{{"ChargingSessionStatus", 0}, {"TransactionStatus", 0}, {"TransactionStopTime", now}}},
         stored(0, 0, t0 - 600, t0)},
        {"a session without transaction that charges now starts one", stored(1, 0, 5, 6), initial(charging),
         S::Charging, 1, 1, now, 6, {{{"TransactionStatus", 1}, {"TransactionStartTime", now}}},
         stored(1, 1, t0, 6)},
        {"without tessard both stay as stored", stored(1, 1), initial(noTessard), S::Unavailable, 1, 1, earlier, 0,
         {}, std::nullopt},
        {"tessard's later read takes the session up", stored(1, 1),
         {noTessard, noTessardRead, Ev().as(1).ps(2).cs(2).cl(16000).pv()}, S::Charging, 1, 1, earlier, 0, {},
         stored(1, 1)},
        {"a signalled change does not end the hold", stored(1, 1), {noTessard, noTessardRead, Ev().as(1).ps(0)},
         S::Available, 1, 1, earlier, 0, {}, std::nullopt},
        {"an ended session only gives its times", stored(0, 0, 10, 20), initial(gone), S::Available, 0, 0, 10, 20,
         {}, std::nullopt},
        // (Entering Available from Initial already meets the energy transfer.)
        {"nothing stored: a charging vehicle starts a transaction and a session", std::nullopt, initial(charging),
         S::Charging, 1, 1, now, 0,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", now}}, {{"ChargingSessionStatus", 1}}},
         stored(1, 1, t0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::TempDirectory dir;
        MachineEnvironment env;
        env.clock.set(t0);
        if (c.stored) {
            SessionStore writer(dir.path("sessions.json"));
            writer.save(ConnectorId(1, 1), *c.stored);
        }
        SessionStore store(dir.path("sessions.json"));
        env.context.sessions = &store;
        FsmMap machines(env.context);
        auto machine = machines.get(ConnectorId(1, 1));
        for (const Ev& event : c.events)
            machine.postEvent(event);

        EXPECT_EQ(machine.getStatus(), id(c.state));
        EXPECT_EQ(machine.getChargingSessionStatus(), c.session);
        EXPECT_EQ(machine.getTransactionStatus(), c.transaction);
        EXPECT_EQ(machine.getTransactionStartTime(), c.startTime);
        EXPECT_EQ(machine.getTransactionStopTime(), c.stopTime);
        std::vector<Changed> announced;
        for (const auto& e : env.emitter.others())
            announced.push_back(e.changed);
        EXPECT_EQ(announced, c.announced);
        // What the next start finds.
        const auto kept = SessionStore(dir.path("sessions.json")).find(ConnectorId(1, 1));
        if (c.storedAfter) {
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(kept->chargingSessionStatus, c.storedAfter->chargingSessionStatus);
            EXPECT_TRUE(kept->transaction == c.storedAfter->transaction)
                << kept->transaction.status << " " << kept->transaction.startTime_s << " "
                << kept->transaction.stopTime_s;
        } else {
            EXPECT_EQ(kept.has_value(), c.stored.has_value());
        }
    }
}

TEST(SessionStore, KeepsEveryConnectorAndTellsWhatItCannotRead)
{
    testtools::TempDirectory dir;
    const std::string path = dir.path("sessions.json");
    {
        LogRecorder log;
        SessionStore first(path);
        EXPECT_EQ(log.count("No stored sessions '" + path + "' yet", 6), 1u);
        first.save(ConnectorId(1, 1), stored(1, 1, 100, 50));
        first.save(ConnectorId(2, 1), stored(0, 0, 100, 200));
        first.save(ConnectorId(1, 1), stored(1, 0, 100, 300));
    }
    EXPECT_EQ(dir.entries(), 1u) << "temporary file left behind";
    {
        LogRecorder log;
        SessionStore second(path);
        ASSERT_TRUE(second.find(ConnectorId(1, 1)).has_value());
        EXPECT_TRUE(second.find(ConnectorId(1, 1))->transaction == (morvend::TransactionRecord{0, 100, 300}));
        EXPECT_EQ(second.find(ConnectorId(1, 1))->chargingSessionStatus, 1u);
        EXPECT_TRUE(second.find(ConnectorId(2, 1))->transaction == (morvend::TransactionRecord{0, 100, 200}));
        EXPECT_FALSE(second.find(ConnectorId(1, 2)).has_value());
        EXPECT_EQ(log.countContaining("Stored session of PB 1 connector 1: ChargingSessionStatus 1"), 1u);
    }

    struct Case {
        const char* name;
        const char* content;
        bool firstKept;  // the entry before the broken one
    } cases[] = {
        {"not JSON", "{\"Connectors\": [", false},
        {"no list", "{\"Sessions\": []}", false},
        {"a negative time", R"({"Connectors": [{"PowerBoard": "1", "Connector": "1", "ChargingSessionStatus": "1",
            "TransactionStatus": "1", "TransactionStartTime": "-5", "TransactionStopTime": "0"}]})",
         false},
        {"a status of 2 after a good entry", R"({"Connectors": [
            {"PowerBoard": "1", "Connector": "1", "ChargingSessionStatus": "1", "TransactionStatus": "0",
             "TransactionStartTime": "1", "TransactionStopTime": "2"},
            {"PowerBoard": "1", "Connector": "2", "ChargingSessionStatus": "2", "TransactionStatus": "0",
             "TransactionStartTime": "1", "TransactionStopTime": "2"}]})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("sessions.json", c.content);
        LogRecorder log;
        SessionStore store(path);
        EXPECT_EQ(log.countContaining("Failed to load stored sessions '" + path + "': "), 1u);
        EXPECT_EQ(store.find(ConnectorId(1, 1)).has_value(), c.firstKept);
        EXPECT_FALSE(store.find(ConnectorId(1, 2)).has_value());
    }
}
