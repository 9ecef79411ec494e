// A machine that starts with the session its connector had at morvend's last
// run: held until tessard's and gatewarden's values are known (or the wait
// for gatewarden is over), then taken up or ended; one of an earlier boot is
// never taken up; and the file that keeps the sessions.
#include "LogRecorder.hpp"
#include "MachineFixture.hpp"
#include "StoredTransaction.hpp"
#include "TempDirectory.hpp"
#include "framework/BootId.hpp"
#include "fsm/FsmMap.hpp"
#include "fsm/SessionStore.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <utime.h>

using framework::ConnectorId;
using morvend::SessionStore;
using morvend::StoredSession;
using morvend::fsm::FsmMap;
using Changed = std::map<std::string, std::uint32_t>;

namespace {

constexpr std::int64_t t0 = 1700000000;
const std::uint32_t now = static_cast<std::uint32_t>(t0);
const std::uint32_t earlier = now - 600;
// When the file of the cases was written: the device was last known to run
// then.
const std::uint32_t lastRun = now - 300;

// tessard's VehicleSession of the car of the cases, and of another car.
const char* const car = "car-1";
const char* const otherCar = "car-2";

// A stored session and transaction; the transaction's vehicle is `car`
// unless given ("": one stored before transactions kept their vehicle).
StoredSession stored(std::uint32_t session, std::uint32_t transaction, std::int64_t start = t0 - 600,
                     std::int64_t stop = 0, const std::string& vehicle = car)
{
    return {session, {transaction, start, stop, vehicle}};
}

// What morvend posts at its start: the inputs that the peers gave, as
// present values (a peer that is absent, or whose read failed, gives none),
// then that its first reads are done.
std::vector<Ev> initial(Ev inputs)
{
    return {inputs.pv(), Ev().readsDone()};
}

std::vector<Ev> operator+(std::vector<Ev> events, const std::vector<Ev>& more)
{
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

// Makes the sessions.json in `dir` one that another boot of the device wrote.
void stampAsAnEarlierBoot(testtools::TempDirectory& dir)
{
    std::string text = dir.read("sessions.json");
    const std::string boot = framework::currentBootId();
    text.replace(text.find(boot), boot.size(), "an-earlier-boot");
    dir.write("sessions.json", text);
}

// One machine of a daemon that keeps sessions: what `c` stored (nothing, or
// of this boot, or of an earlier one), then its events; what it shows, what
// it announced and what the next start finds.
struct StartCase {
    const char* name;
    std::optional<StoredSession> stored;
    std::vector<Ev> events;
    S state;
    std::uint32_t session;
    std::uint32_t transaction, startTime, stopTime;
    std::vector<Changed> announced;  // session and transaction entries
    std::optional<StoredSession> storedAfter;
    bool earlierBoot = false;  // the file was written in another boot of the device
};

void expectStart(const StartCase& c)
{
    SCOPED_TRACE(c.name);
    testtools::TempDirectory dir;
    MachineEnvironment env;
    env.clock.set(lastRun);
    if (c.stored) {
        SessionStore writer(dir.path("sessions.json"), nullptr, env.clock.wallClock());
        writer.save(ConnectorId(1, 1), *c.stored);
    }
    env.clock.set(t0);
    if (c.earlierBoot)
        stampAsAnEarlierBoot(dir);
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
        EXPECT_FALSE(kept->earlierBoot);
        EXPECT_EQ(kept->chargingSessionStatus, c.storedAfter->chargingSessionStatus);
        EXPECT_TRUE(kept->transaction == c.storedAfter->transaction)
            << kept->transaction.status << " " << kept->transaction.startTime_s << " " << kept->transaction.stopTime_s
            << " " << kept->transaction.vehicleSession;
    } else {
        EXPECT_FALSE(kept.has_value());
    }
}

// The inputs of the cases: a vehicle (`car`) and the board as tessard
// reports them, gatewarden's authorisation (for no vehicle in particular).
const Ev charging = Ev().as(1).ps(2).cs(2).vs(car).cas(1).fc(false).cl(16000);
const Ev paused = Ev().as(1).ps(1).cs(1).vs(car).cas(1).fc(false).cl(16000);
const Ev gone = Ev().as(1).ps(0).cs(0).vs(otherCar).cas(1).fc(false).cl(16000);
// A vehicle at a charger that is off: tessard switched it off at the end of
// the stored session, or the board started anew.
const Ev waiting = Ev().as(1).ps(1).cs(0).vs(car).cas(1).fc(false).cl(16000);
// A vehicle at a charger that is on, without an authorisation: withdrawn
// meanwhile, or given in an earlier boot (the board kept its power).
const Ev withdrawn = Ev().as(1).ps(2).cs(2).vs(car).cas(0).fc(false).cl(16000);
// tessard absent (or not read): only gatewarden's values.
const Ev noTessard = Ev().cas(1).fc(false);
// gatewarden absent (or not read): only tessard's values.
const Ev chargingNoGatewarden = Ev().as(1).ps(2).cs(2).vs(car).cl(16000);
const Ev tessardCharging = Ev().as(1).ps(2).cs(2).vs(car).cl(16000);

std::vector<Ev> events(std::initializer_list<Ev> list)
{
    return list;
}

}  // namespace

TEST(StoredSession, IsHeldUntilThePeersValuesAreKnownThenTakenUpOrEnded)
{
    const std::vector<Changed> endsNow = {
        {{"ChargingSessionStatus", 0}, {"TransactionStatus", 0}, {"TransactionStopTime", now}}};
    const std::vector<Changed> transactionEndsNow = {{{"TransactionStatus", 0}, {"TransactionStopTime", now}}};
    const StartCase cases[] = {
        {"charging goes on", stored(1, 1), initial(charging), S::Charging, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"suspended goes on", stored(1, 1), initial(paused), S::SuspendedEV, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"the vehicle left meanwhile: both end now", stored(1, 1), initial(gone), S::Available, 0, 0, earlier, now,
         endsNow, stored(0, 0, t0 - 600, t0)},
        {"a vehicle at a charger that is off waits without the stored transaction", stored(1, 1), initial(waiting),
         S::Preparing, 1, 0, earlier, now, transactionEndsNow, stored(1, 0, t0 - 600, t0)},
        // Never Charging for the transaction that ended: nothing authorises
        // the energy that still flows, tessard switches the charger off.
        {"an authorisation withdrawn meanwhile ends the transaction, the car waits", stored(1, 1),
         initial(withdrawn), S::Preparing, 1, 0, earlier, now, transactionEndsNow, stored(1, 0, t0 - 600, t0)},
        {"an authorisation withdrawn and given again meanwhile: a transaction of its own", stored(1, 1),
         initial(noTessard) + events({Ev().cas(0), Ev().cas(1), Ev(tessardCharging).pv()}), S::Charging, 1, 1, now,
         now, {transactionEndsNow.front(), {{"TransactionStatus", 1}, {"TransactionStartTime", now}}},
         stored(1, 1, t0, t0)},
        {"a session without transaction that charges now starts one", stored(1, 0, 5, 6), initial(charging),
         S::Charging, 1, 1, now, 6, {{{"TransactionStatus", 1}, {"TransactionStartTime", now}}},
         stored(1, 1, t0, 6)},
        // No state is taken from what is not known: the machine stays in
        // Initial and publishes nothing.
        {"without tessard both stay as stored", stored(1, 1), initial(noTessard), S::Initial, 1, 1, earlier, 0, {},
         stored(1, 1)},
        {"tessard's later read takes the session up", stored(1, 1),
         initial(noTessard) + events({Ev(tessardCharging).pv()}), S::Charging, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"a signalled value of tessard decides too", stored(1, 1),
         initial(noTessard) + events({Ev().as(1).ps(0).cs(0).cl(16000).vs(otherCar)}), S::Available, 0, 0, earlier,
         now, endsNow,
         stored(0, 0, t0 - 600, t0)},
        {"part of tessard's values decides nothing", stored(1, 1),
         initial(noTessard) + events({Ev().as(1).ps(0), Ev().waitOver()}), S::Initial, 1, 1, earlier, 0, {},
         stored(1, 1)},
        {"without gatewarden it waits for gatewarden's values", stored(1, 1), initial(chargingNoGatewarden),
         S::Initial, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"gatewarden's values decide", stored(1, 1),
         initial(chargingNoGatewarden) + events({Ev().cas(1).fc(false)}), S::Charging, 1, 1, earlier, 0, {},
         stored(1, 1)},
        // What was read decides where it suffices: an authorisation is one
        // without FreeCharging, a refusal is none without it.
        {"its authorisation alone decides", stored(1, 1), initial(chargingNoGatewarden) + events({Ev().cas(1)}),
         S::Charging, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"its refusal alone is not gatewarden's values", stored(1, 1),
         initial(chargingNoGatewarden) + events({Ev().cas(0)}), S::Initial, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"after the wait tessard's values decide", stored(1, 1),
         initial(chargingNoGatewarden) + events({Ev().waitOver()}), S::Charging, 1, 1, earlier, 0, {},
         stored(1, 1)},
        {"an authorisation that comes after the wait is checked: none ends the charge", stored(1, 1),
         initial(chargingNoGatewarden) + events({Ev().waitOver(), Ev().cas(0).fc(false)}), S::Finishing, 1, 0,
         earlier, now, transactionEndsNow, stored(1, 0, t0 - 600, t0)},
        {"an authorisation that comes after the wait keeps it", stored(1, 1),
         initial(chargingNoGatewarden) + events({Ev().waitOver(), Ev().cas(1).fc(false)}), S::Charging, 1, 1,
         earlier, 0, {}, stored(1, 1)},
        {"an ended session only gives its times", stored(0, 0, 10, 20), initial(gone), S::Available, 0, 0, 10, 20,
         {}, stored(0, 0, 10, 20)},
        {"a session without transaction at a charger that is on without an authorisation waits", stored(1, 0),
         initial(withdrawn) + events({Ev().lbe(false)}), S::Preparing, 1, 0, earlier, 0, {}, stored(1, 0)},
        {"a session without transaction at a charger that is on waits when gatewarden is not read", stored(1, 0),
         initial(chargingNoGatewarden) + events({Ev().waitOver()}), S::Preparing, 1, 0, earlier, 0, {},
         stored(1, 0)},
        // The transaction belongs to the vehicle it started with: another
        // one ends it, whichever peer tells. The vehicle there now charges
        // only on an authorisation that counts for it, in a transaction of
        // its own.
        {"its own vehicle with an authorisation for it goes on", stored(1, 1),
         initial(Ev(charging).authSession(car)), S::Charging, 1, 1, earlier, 0, {}, stored(1, 1)},
        {"another vehicle on the earlier one's authorisation: the transaction ends, the car waits", stored(1, 1),
         initial(Ev(charging).vs(otherCar).authSession(car)), S::Preparing, 1, 0, earlier, now, transactionEndsNow,
         stored(1, 0, t0 - 600, t0)},
        {"gatewarden's authorisation of another vehicle ends it, the car waits", stored(1, 1),
         initial(Ev(charging).authSession(otherCar)), S::Preparing, 1, 0, earlier, now, transactionEndsNow,
         stored(1, 0, t0 - 600, t0)},
        {"another vehicle known only after the wait for gatewarden ends it", stored(1, 1),
         initial(Ev(chargingNoGatewarden).vs(otherCar)) + events({Ev().waitOver()}), S::Preparing, 1, 0, earlier,
         now, transactionEndsNow, stored(1, 0, t0 - 600, t0)},
        {"another vehicle under free charging: it charges in a transaction of its own", stored(1, 1),
         initial(Ev(charging).vs(otherCar).fc(true)), S::Charging, 1, 1, now, now,
         {transactionEndsNow.front(), {{"TransactionStatus", 1}, {"TransactionStartTime", now}}},
         stored(1, 1, t0, t0, otherCar)},
        {"a transaction stored without its vehicle goes on with the one there", stored(1, 1, t0 - 600, 0, ""),
         initial(Ev(charging).vs(otherCar)), S::Charging, 1, 1, earlier, 0, {}, stored(1, 1, t0 - 600, 0, "")},
    };
    for (const auto& c : cases)
        expectStart(c);
}

// A held transaction is the charge at the connector only once tessard shows
// its vehicle there: until tessard's VehicleSession is read, the bus gets it
// as not known (neither running nor ended); the same vehicle makes it known
// as stored, another ends it at once with its start time, also while
// gatewarden is not known and the hold goes on. A read that found it not
// known is answered by an announcement once it is.
TEST(StoredSession, IsServedOnlyOnceTessardShowsItsVehicle)
{
    using Served = std::optional<std::uint32_t>;
    const Ev noReadingOfTheBoard = Ev().as(1).pilotFromTessard(-1).cs(2).cl(16000).vs("").cas(1).fc(false);
    const Ev anotherCarNoGatewarden = Ev(chargingNoGatewarden).vs(otherCar);
    const Ev leftNoGatewarden = Ev().as(1).ps(0).cs(0).cl(16000).vs(otherCar);
    const Changed endedNow = {{"TransactionStatus", 0}, {"TransactionStopTime", now}};
    const struct {
        const char* name;
        StoredSession stored;
        std::vector<Ev> events;
        bool readWhileWithheld;  // a read comes after the first event
        Served transaction, startTime;
        S state;
        std::vector<Changed> announced;
        StoredSession storedAfter;
    } cases[] = {
        {"tessard absent", stored(1, 1), initial(noTessard), false, {}, {}, S::Initial, {}, stored(1, 1)},
        {"tessard without a reading of the board", stored(1, 1), initial(noReadingOfTheBoard), false, {}, {},
         S::Initial, {}, stored(1, 1)},
        {"tessard not known after the wait for gatewarden", stored(1, 1),
         initial(Ev().cas(0)) + events({Ev().waitOver()}), false, {}, {}, S::Initial, {}, stored(1, 1)},
        {"its vehicle, gatewarden not known: held as stored", stored(1, 1), initial(chargingNoGatewarden), false, 1u,
         earlier, S::Initial, {}, stored(1, 1)},
        {"another vehicle, gatewarden not known: it ends at once", stored(1, 1), initial(anotherCarNoGatewarden),
         false, 0u, earlier, S::Initial, {endedNow}, stored(1, 0, t0 - 600, t0)},
        {"the connector empty, gatewarden not known: it ends at once", stored(1, 1), initial(leftNoGatewarden), false,
         0u, earlier, S::Initial, {endedNow}, stored(0, 0, t0 - 600, t0)},
        {"its vehicle first, then another", stored(1, 1),
         initial(chargingNoGatewarden) + events({Ev().vs(otherCar)}), false, 0u, earlier, S::Initial, {endedNow},
         stored(1, 0, t0 - 600, t0)},
        {"a transaction stored without its vehicle is held as stored", stored(1, 1, t0 - 600, 0, ""),
         initial(noTessard), false, 1u, earlier, S::Initial, {}, stored(1, 1, t0 - 600, 0, "")},
        {"a read meanwhile is answered once its vehicle is read", stored(1, 1),
         initial(noTessard) + events({Ev(tessardCharging).pv()}), true, 1u, earlier, S::Charging,
         {{{"TransactionStatus", 1}, {"TransactionStartTime", earlier}}}, stored(1, 1)},
        {"a read meanwhile is answered when another vehicle ends it", stored(1, 1),
         initial(Ev(noTessard).authSession(car)) + events({Ev(anotherCarNoGatewarden).pv()}), true, 0u, earlier,
         S::Preparing, {{{"TransactionStatus", 0}, {"TransactionStartTime", earlier}, {"TransactionStopTime", now}}},
         stored(1, 0, t0 - 600, t0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::TempDirectory dir;
        MachineEnvironment env;
        env.clock.set(lastRun);
        {
            SessionStore writer(dir.path("sessions.json"), nullptr, env.clock.wallClock());
            writer.save(ConnectorId(1, 1), c.stored);
        }
        env.clock.set(t0);
        SessionStore store(dir.path("sessions.json"));
        env.context.sessions = &store;
        FsmMap machines(env.context);
        auto machine = machines.get(ConnectorId(1, 1));
        LogRecorder log;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            machine.postEvent(c.events[i]);
            if (i == 0 && c.readWhileWithheld) {
                EXPECT_EQ(machine.readTransactionStatus(), Served());
                EXPECT_EQ(machine.readTransactionStartTime(), Served());
            }
        }
        EXPECT_EQ(machine.readTransactionStatus(), c.transaction);
        EXPECT_EQ(machine.readTransactionStartTime(), c.startTime);
        EXPECT_EQ(machine.getStatus(), id(c.state));
        EXPECT_EQ(machine.getChargingSessionStatus(), c.stored.chargingSessionStatus);
        std::vector<Changed> announced;
        for (const auto& e : env.emitter.others())
            announced.push_back(e.changed);
        EXPECT_EQ(announced, c.announced);
        const bool ended = c.transaction == Served(0u);
        EXPECT_EQ(log.countContaining("transaction running since " + std::to_string(earlier) + " has ended"),
                  ended ? 1u : 0u);
        const auto kept = SessionStore(dir.path("sessions.json")).find(ConnectorId(1, 1));
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->chargingSessionStatus, c.storedAfter.chargingSessionStatus);
        EXPECT_TRUE(kept->transaction == c.storedAfter.transaction)
            << kept->transaction.status << " " << kept->transaction.startTime_s << " " << kept->transaction.stopTime_s;
    }
}

// Nothing stored, or only an earlier boot's: no transaction starts before
// gatewarden's authorisation is known, and a vehicle at a charger that is on
// without one (the board kept its power through a reboot) waits for its own.
TEST(StoredSession, WithoutOneOfThisBootNoTransactionStartsThatNobodyAuthorised)
{
    const Changed sessionBegins = {{"ChargingSessionStatus", 1}};
    const Changed transactionStarts = {{"TransactionStatus", 1}, {"TransactionStartTime", now}};
    const Changed bothBegin = {
        {"ChargingSessionStatus", 1}, {"TransactionStatus", 1}, {"TransactionStartTime", now}};
    // At the last sign of life of the boot that ran it.
    const Changed earlierEnds = {{"TransactionStatus", 0}, {"TransactionStopTime", lastRun}};
    const Ev noTessardNoAuthorisation = Ev().cas(0).fc(false);
    const Ev authorised = Ev().cas(1);
    const StartCase cases[] = {
        {"a charging vehicle with its authorisation starts a session and a transaction", std::nullopt,
         initial(charging), S::Charging, 1, 1, now, 0, {bothBegin}, stored(1, 1, t0, 0)},
        {"without gatewarden the vehicle waits and no transaction starts", std::nullopt,
         initial(chargingNoGatewarden), S::Preparing, 1, 0, 0, 0, {sessionBegins}, stored(1, 0, 0, 0, "")},
        {"gatewarden's authorisation then starts it", std::nullopt,
         initial(chargingNoGatewarden) + events({Ev().fc(false), authorised}), S::Charging, 1, 1, now, 0,
         {sessionBegins, transactionStarts}, stored(1, 1, t0, 0)},
        {"gatewarden without an authorisation: the car waits, the charger counts as off", std::nullopt,
         initial(chargingNoGatewarden) + events({Ev().cas(0).fc(false), Ev().lbe(false), Ev().cl(8000)}),
         S::Preparing, 1, 0, 0, 0, {sessionBegins}, stored(1, 0, 0, 0, "")},
        {"the charger switched off before gatewarden's values came: the car waits", std::nullopt,
         initial(chargingNoGatewarden) + events({Ev().ps(1).cs(0), Ev().cas(0).fc(false)}), S::Preparing, 1, 0, 0, 0,
         {sessionBegins}, stored(1, 0, 0, 0, "")},
        {"the charger reported on again before gatewarden's values came: the car still waits", std::nullopt,
         initial(chargingNoGatewarden) + events({Ev().cs(2), Ev().cas(0).fc(false)}), S::Preparing, 1, 0, 0, 0,
         {sessionBegins}, stored(1, 0, 0, 0, "")},
        {"a vehicle at a charger that is on without an authorisation waits", std::nullopt,
         initial(withdrawn) + events({Ev().lbe(false)}), S::Preparing, 1, 0, 0, 0, {sessionBegins},
         stored(1, 0, 0, 0, "")},
        {"free charging that gatewarden reports lets it charge", std::nullopt,
         initial(Ev(withdrawn).fc(true)), S::Charging, 1, 1, now, 0, {bothBegin}, stored(1, 1, t0, 0)},
        {"the charger reported off, then an authorisation and energy start a transaction", std::nullopt,
         initial(withdrawn) + events({Ev().ps(1).cs(0), authorised, Ev().ps(2).cs(2)}), S::Charging, 1, 1, now, 0,
         {sessionBegins, transactionStarts}, stored(1, 1, t0, 0)},
        {"an authorisation while the charger is still on starts a transaction", std::nullopt,
         initial(withdrawn) + events({authorised}), S::Charging, 1, 1, now, 0, {sessionBegins, transactionStarts},
         stored(1, 1, t0, 0)},
        {"tessard read after gatewarden: the car waits", std::nullopt,
         initial(noTessardNoAuthorisation) + events({Ev(tessardCharging).pv(), Ev().lbe(false)}), S::Preparing, 1,
         0, 0, 0, {sessionBegins}, stored(1, 0, 0, 0, "")},
        {"an earlier boot's transaction ends at once, the car at the charger waits", stored(1, 1), initial(waiting),
         S::Preparing, 1, 0, earlier, lastRun, {earlierEnds, sessionBegins}, stored(1, 0, t0 - 600, lastRun), true},
        {"an earlier boot's transaction ends, a charging car with its authorisation starts a new one", stored(1, 1),
         initial(charging), S::Charging, 1, 1, now, lastRun, {earlierEnds, bothBegin}, stored(1, 1, t0, lastRun),
         true},
        {"an earlier boot's transaction ends, the energy that still flows starts none", stored(1, 1),
         initial(withdrawn) + events({Ev().lbe(false)}), S::Preparing, 1, 0, earlier, lastRun,
         {earlierEnds, sessionBegins}, stored(1, 0, t0 - 600, lastRun), true},
        {"an earlier boot's transaction ends, energy that flows before gatewarden is read starts none", stored(1, 1),
         initial(chargingNoGatewarden), S::Preparing, 1, 0, earlier, lastRun, {earlierEnds, sessionBegins},
         stored(1, 0, t0 - 600, lastRun), true},
        {"an earlier boot's transaction never ends before its start (a clock set back)", stored(1, 1, t0 - 60),
         initial(waiting), S::Preparing, 1, 0, now - 60, now - 60,
         {{{"TransactionStatus", 0}, {"TransactionStopTime", now - 60}}, sessionBegins},
         stored(1, 0, t0 - 60, t0 - 60), true},
    };
    for (const auto& c : cases)
        expectStart(c);
}

// The Status values announced, in order.
std::vector<std::uint32_t> announcedStatuses(const RecordingEmitter& emitter)
{
    std::vector<std::uint32_t> values;
    for (const auto& e : emitter.statuses())
        values.push_back(e.changed.at("Status"));
    return values;
}

// The machine of connector (1, 1) of a daemon that keeps sessions, started
// with the session `stored` in its sessions.json (none: no file), written in
// this boot or, with `earlierBoot`, in another.
struct KeptMachine {
    explicit KeptMachine(const std::optional<StoredSession>& stored = std::nullopt, bool earlierBoot = false)
    {
        if (stored)
            SessionStore(dir.path("sessions.json")).save(ConnectorId(1, 1), *stored);
        if (earlierBoot)
            stampAsAnEarlierBoot(dir);
        store = std::make_unique<SessionStore>(dir.path("sessions.json"));
        env.context.sessions = store.get();
        machines = std::make_unique<FsmMap>(env.context);
        machine = machines->get(ConnectorId(1, 1));
    }

    testtools::TempDirectory dir;
    MachineEnvironment env;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<FsmMap> machines;
    morvend::fsm::FsmHandle machine{nullptr};
};

// A state is published only when it rests on what the peers reported: a held
// session publishes nothing before tessard is read (it is not Unavailable for
// want of tessard's values), and energy that flows before gatewarden's
// authorisation is known is no charge of this boot (the vehicle waits in
// Preparing, never Charging, whatever tessard reports meanwhile).
TEST(StoredSession, PublishesOnlyWhatThePeersReported)
{
    {
        SCOPED_TRACE("a held session before tessard is read");
        KeptMachine kept(stored(1, 1));
        auto& env = kept.env;
        auto& machine = kept.machine;
        for (const Ev& event : initial(noTessard) + events({Ev().waitOver(), Ev().lbe(false)}))
            machine.postEvent(event);
        env.passSeconds(30);
        EXPECT_EQ(machine.getStatus(), id(S::Initial));
        EXPECT_TRUE(env.emitter.all().empty()) << "published before tessard was read";
        machine.postEvent(Ev(tessardCharging).pv());
        env.passSeconds(3);
        EXPECT_EQ(announcedStatuses(env.emitter), (std::vector<std::uint32_t>{id(S::Charging)}));
        EXPECT_EQ(machine.getTransactionStatus(), 1u);
    }
    for (const bool earlierBoot : {false, true}) {
        SCOPED_TRACE(earlierBoot ? "gatewarden first, after a reboot" : "gatewarden first, nothing stored");
        KeptMachine kept(earlierBoot ? std::optional<StoredSession>(stored(1, 1)) : std::nullopt, earlierBoot);
        auto& env = kept.env;
        auto& machine = kept.machine;
        // Not Unavailable for want of tessard's AvailabilityState: no state
        // until tessard is read.
        for (const Ev& event : initial(Ev().cas(0).fc(false)) + events({Ev().ps(2), Ev().lbe(false)}))
            machine.postEvent(event);
        env.passSeconds(30);
        EXPECT_EQ(machine.getStatus(), id(S::Initial));
        EXPECT_EQ(announcedStatuses(env.emitter), std::vector<std::uint32_t>{});
        machine.postEvent(Ev(tessardCharging).ps(1).cs(0).pv());
        env.passSeconds(3);
        EXPECT_EQ(announcedStatuses(env.emitter), (std::vector<std::uint32_t>{id(S::Preparing)}));
    }
    for (const bool earlierBoot : {false, true}) {
        SCOPED_TRACE(earlierBoot ? "after a reboot" : "nothing stored");
        KeptMachine kept(earlierBoot ? std::optional<StoredSession>(stored(1, 1)) : std::nullopt, earlierBoot);
        auto& env = kept.env;
        auto& machine = kept.machine;
        // The board kept its charger on; gatewarden is not read yet. tessard
        // reports the charger on again, then off, then gatewarden comes.
        for (const Ev& event : initial(tessardCharging))
            machine.postEvent(event);
        for (const Ev& event : events({Ev(), Ev().cl(8000), Ev().cs(2), Ev().cs(0)})) {
            machine.postEvent(event);
            env.passSeconds(3);
            EXPECT_EQ(machine.getStatus(), id(S::Preparing));
        }
        machine.postEvent(Ev().cas(0).fc(false));
        env.passSeconds(3);
        EXPECT_EQ(machine.getTransactionStatus(), 0u);
        EXPECT_EQ(announcedStatuses(env.emitter), (std::vector<std::uint32_t>{id(S::Preparing)}));

        // Its own authorisation: the charger goes on, the car charges with a
        // transaction of this boot.
        machine.postEvent(Ev().cas(1));
        machine.postEvent(Ev().cs(2));
        env.passSeconds(3);
        EXPECT_EQ(announcedStatuses(env.emitter), (std::vector<std::uint32_t>{id(S::Preparing), id(S::Charging)}));
        EXPECT_EQ(machine.getTransactionStatus(), 1u);
        EXPECT_EQ(machine.getTransactionStartTime(), now);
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
        EXPECT_TRUE(second.find(ConnectorId(1, 1))->transaction == (morvend::TransactionRecord{0, 100, 300, car}));
        EXPECT_EQ(second.find(ConnectorId(1, 1))->chargingSessionStatus, 1u);
        EXPECT_TRUE(second.find(ConnectorId(2, 1))->transaction == (morvend::TransactionRecord{0, 100, 200, car}));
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
        {"a vehicle session that is no text after a good entry", R"({"Connectors": [
            {"PowerBoard": "1", "Connector": "1", "ChargingSessionStatus": "1", "TransactionStatus": "0",
             "TransactionStartTime": "1", "TransactionStopTime": "2", "TransactionVehicleSession": "car-1"},
            {"PowerBoard": "1", "Connector": "2", "ChargingSessionStatus": "1", "TransactionStatus": "1",
             "TransactionStartTime": "1", "TransactionStopTime": "2", "TransactionVehicleSession": {"a": "b"}}]})",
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

// A fault that comes and goes on an empty connector flips the session flag
// but costs no write; only what a restart needs is written (a session with
// its vehicle, a transaction's start and end).
TEST(SessionStore, WritesOnlyWhatARestartNeeds)
{
    testtools::TempDirectory dir;
    MachineEnvironment env;
    SessionStore store(dir.path("sessions.json"));
    env.context.sessions = &store;
    FsmMap machines(env.context);
    auto machine = machines.get(ConnectorId(1, 1));
    const auto inode = [&] {
        struct stat status {};
        return ::stat(dir.path("sessions.json").c_str(), &status) == 0 ? status.st_ino : 0;
    };
    for (const Ev& event : initial(Ev().as(1).ps(0).cs(0).vs(car).cas(0).fc(false).cl(16000)))
        machine.postEvent(event);
    for (int i = 0; i < 20; ++i) {
        machine.postEvent(Ev().lbe(true));
        machine.postEvent(Ev().lbe(false));
    }
    EXPECT_EQ(inode(), 0u) << "written without anything a restart needs";
    EXPECT_FALSE(env.emitter.others().empty()) << "the fault did not flip the session flag";

    machine.postEvent(Ev().ps(1));
    ASSERT_EQ(machine.getStatus(), id(S::Preparing));
    const auto withVehicle = inode();
    EXPECT_NE(withVehicle, 0u) << "a session with its vehicle was not written";
    for (int i = 0; i < 20; ++i) {
        machine.postEvent(Ev().lbe(true));
        machine.postEvent(Ev().lbe(false));
    }
    EXPECT_EQ(inode(), withVehicle);
    machine.postEvent(Ev().cas(1).cs(2).ps(2));
    ASSERT_EQ(machine.getTransactionStatus(), 1u);
    EXPECT_NE(inode(), withVehicle) << "the transaction's start was not written";

    // tessard leaves: whether the vehicle is there is not known, which is no
    // end of its session; a restart takes the session up as it was.
    const auto whileCharging = inode();
    machine.postEvent(Ev().forgetTessard());
    machine.postEvent(Ev().lbe(false));
    EXPECT_EQ(inode(), whileCharging);
    const auto kept = SessionStore(dir.path("sessions.json")).find(ConnectorId(1, 1));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->chargingSessionStatus, 1u);
    EXPECT_EQ(kept->transaction.status, 1u);
}

// A disk that fails is tried again after a back-off, with one error line;
// the sessions reach the file once it works again.
TEST(SessionStore, RetriesAFailedWriteAfterABackoff)
{
    testtools::TempDirectory dir;
    MachineEnvironment env;
    const std::string path = dir.path("missing/sessions.json");
    LogRecorder log;
    SessionStore store(path, &env.timers);
    store.setRetryBackoff({std::chrono::seconds(1), std::chrono::seconds(4)});
    store.save(ConnectorId(1, 1), stored(1, 1, 100, 0));
    env.passSeconds(3);  // the retries after 1 s and 2 s more
    EXPECT_EQ(log.countContaining("Failed to save the stored sessions to " + path + ": "), 1u);
    EXPECT_EQ(log.countContaining("Failed to save the stored sessions to " + path + " again:"), 2u);
    std::filesystem::create_directory(dir.path("missing"));
    env.passSeconds(4);
    EXPECT_EQ(log.count("Saved the stored sessions to " + path + " again", 6), 1u);
    const auto kept = SessionStore(path).find(ConnectorId(1, 1));
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->transaction == (morvend::TransactionRecord{1, 100, 0, car}));
}

// However long the disk has failed, the sessions are tried again at least
// once a minute: a restart needs them, so a disk that works again has them
// within a minute.
TEST(SessionStore, ADiskThatWorksAgainHasTheSessionsWithinAMinute)
{
    testtools::TempDirectory dir;
    MachineEnvironment env;
    const std::string path = dir.path("missing/sessions.json");
    SessionStore store(path, &env.timers);
    store.save(ConnectorId(1, 1), stored(1, 1, 100, 0));
    env.passSeconds(10 * 60);
    std::filesystem::create_directory(dir.path("missing"));
    env.passSeconds(60);
    const auto kept = SessionStore(path).find(ConnectorId(1, 1));
    ASSERT_TRUE(kept.has_value()) << "not written within a minute of the disk's return";
    EXPECT_TRUE(kept->transaction == (morvend::TransactionRecord{1, 100, 0, car}));
}

// The file tells when the boot that wrote it was last known to run: the
// time of each write, made again every few minutes while a transaction
// runs and at the daemon's stop; a file without it (an older one) by its
// modification time.
TEST(SessionStore, TellsWhenTheBootThatWroteItWasLastKnownToRun)
{
    testtools::TempDirectory dir;
    MachineEnvironment env;
    const std::string path = dir.path("sessions.json");
    const auto lastKnownRunning = [&]() -> std::int64_t {
        const auto kept = SessionStore(path).find(ConnectorId(1, 1));
        return kept ? kept->lastKnownRunning_s : -1;
    };
    const auto runFor = [&](long seconds) {
        env.clock.advance(seconds);
        env.passSeconds(seconds);
    };
    env.clock.set(t0);
    SessionStore store(path, &env.timers, env.clock.wallClock());
    store.stampStillRunning(std::chrono::minutes(5));
    store.save(ConnectorId(1, 1), stored(1, 0));
    EXPECT_EQ(lastKnownRunning(), t0);
    runFor(600);
    EXPECT_EQ(lastKnownRunning(), t0) << "written again without a transaction";

    store.save(ConnectorId(1, 1), stored(1, 1, t0 + 600));
    EXPECT_EQ(lastKnownRunning(), t0 + 600);
    runFor(299);
    EXPECT_EQ(lastKnownRunning(), t0 + 600);
    runFor(1);
    EXPECT_EQ(lastKnownRunning(), t0 + 900) << "not written again while the transaction runs";
    env.clock.advance(10);
    store.noteStillRunning();
    EXPECT_EQ(lastKnownRunning(), t0 + 910);

    store.save(ConnectorId(1, 1), stored(1, 0, t0 + 600, t0 + 910));
    runFor(600);
    EXPECT_EQ(lastKnownRunning(), t0 + 910) << "written again after the transaction";
    store.noteStillRunning();
    EXPECT_EQ(lastKnownRunning(), t0 + 910);

    dir.write("sessions.json", storedTransaction("an-earlier-boot"));
    const utimbuf modified{t0 + 60, t0 + 60};
    ASSERT_EQ(::utime(path.c_str(), &modified), 0);
    EXPECT_EQ(lastKnownRunning(), t0 + 60);
}
