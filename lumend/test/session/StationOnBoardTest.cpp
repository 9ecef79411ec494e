// lumend with the real tessard on the power-board simulator: a charging
// profile becomes the current limit the board receives ("curr_lim", tenths
// of an ampere), and the board's maximum comes back when it goes, also when
// it went while lumend was down; a restarted tessard is given the limit
// again; a tessard back from a hang gets the one limit it had and then
// lumend's latest. The fake morvend reports the transactions.

#include "LumendProcess.hpp"
#include "MorvendProcess.hpp"
#include "TessardProcess.hpp"
#include "VariantBuilders.hpp"

#include <Eventually.hpp>
#include <peers/FakeMorvend.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace lumend::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ending = testtools::DaemonProcess::Ending;
using testtools::parsedTuple;

const std::string container = LumendProcess::container;
const std::string board1 = container + "/1";

const char* endingName(Ending how) { return how == Ending::Killed ? "SIGKILL" : "SIGTERM"; }

// tessard on the simulated board (its voltage set by `voltage_dV`), then
// lumend; both on one private bus with a fake morvend.
class StationOnBoard : public ::testing::Test {
protected:
    // `tessardOptions`: tessard's pacing (default: the test tools' fast
    // one), with `polls` status polls before lumend starts.
    void startWithVoltage(std::uint32_t voltage_dV,
                          std::vector<std::string> tessardOptions = tessardtest::TessardProcess::fastOptions(),
                          std::size_t polls = 3)
    {
        tessard = std::make_unique<tessardtest::TessardProcess>(bus, [voltage_dV](kexsim::BoardState& state) {
            state.voltage_dV = {voltage_dV, voltage_dV, voltage_dV};
        });
        tessard->start(std::move(tessardOptions));
        // The board's values (the voltage among them) have reached
        // tessard's properties before lumend reads them once at its start.
        ASSERT_TRUE(tessard->polled(polls));
        maximum = std::to_string(tessard->simulator().state().currentLimit_dA);
        startLumend();
    }

    // Starts lumend and waits until its first pass has reached the board
    // (with no profile that applies, the board's maximum) and both are done
    // with it: a call that lumend gave up on (its time-out is short in some
    // tests) is asked again at its next pass.
    void startLumend()
    {
        const std::size_t mark = lastRequest();
        lumend.start();
        ASSERT_EQ(nextCurrentLimit(mark, 10s), maximum) << lumend.output();
        ASSERT_TRUE(testtools::eventually([&] { return lumendsCallsDone(); }, 10s)) << lumend.output();
        ASSERT_TRUE(limitsSettled(lastRequest())) << tessard->output();
    }

    // Whether lumend's last call of tessard has returned, with no failure
    // after it.
    bool lumendsCallsDone() const
    {
        const std::string output = lumend.output();
        const auto returned = output.rfind("<7>Method returned: ");
        return returned != std::string::npos && output.find("<7>Calling Method: ", returned) == std::string::npos &&
               output.find("Caught exception while ", returned) == std::string::npos;
    }

    void TearDown() override
    {
        EXPECT_EQ(lumend.stop(), 0) << lumend.output();
        if (tessard)
            tessard->stop();
    }

    // The next "curr_lim" the board answers after request `after`; its
    // argument (tenths of an ampere), or nothing within `timeout`.
    std::optional<std::string> nextCurrentLimit(std::size_t after, std::chrono::milliseconds timeout = 5s)
    {
        const auto request = tessard->simulator().waitForRequest(
            [after](const kexsim::LoggedRequest& r) {
                return r.index > after && r.command == "curr_lim" && r.outcome == kexsim::Outcome::Answered;
            },
            timeout);
        return request ? std::optional<std::string>(request->argument) : std::nullopt;
    }

    // Waits until the board answers a "curr_lim" of `limit` after request
    // `after` (other limits may come first).
    bool currentLimitBecomes(const std::string& limit, std::size_t after, std::chrono::milliseconds timeout = 5s)
    {
        return tessard->simulator()
            .waitForRequest(
                [&](const kexsim::LoggedRequest& r) {
                    return r.index > after && r.command == "curr_lim" && r.argument == limit &&
                           r.outcome == kexsim::Outcome::Answered;
                },
                timeout)
            .has_value();
    }

    // Waits until tessard is done with the limits it sent up to request
    // `after` (an answer it missed sends a limit again): the board got
    // another request since, and tessard has one exchange at a time.
    bool limitsSettled(std::size_t after, std::chrono::milliseconds timeout = 10s)
    {
        const auto next = [after](const kexsim::LoggedRequest& r) {
            return r.index > after && r.command != "curr_lim";
        };
        return tessard->simulator().waitForRequest(next, timeout).has_value();
    }

    // The index of the last request the board has seen so far.
    std::size_t lastRequest() const
    {
        const auto log = tessard->simulator().requests();
        return log.empty() ? 0 : log.back().index;
    }

    // Every "curr_lim" the board answered after request `after`, in order.
    std::vector<std::string> currentLimitsSince(std::size_t after) const
    {
        std::vector<std::string> limits;
        for (const auto& r : tessard->simulator().requests())
            if (r.index > after && r.command == "curr_lim" && r.outcome == kexsim::Outcome::Answered)
                limits.push_back(r.argument);
        return limits;
    }

    // The limitations the running tessard has handled so far (set at the
    // board, or already in force there).
    std::size_t limitationsHandled() const
    {
        return tessard->countInOutput("Setting current limit: ") +
               tessard->countInOutput("no need to set CurrentLimit as active CurrentLimit is equal");
    }

    void add(const std::string& path, const std::string& element)
    {
        const auto result =
            lumend.call(path, LumendProcess::management, "AddChargingProfiles", addArgument(element));
        ASSERT_TRUE(result.ok) << result.errorMessage;
    }

    testtools::PrivateBus bus;
    testtools::FakeMorvend morvend{bus.address()};
    testtools::TempDirectory lumendState{"lumend-station"};
    std::unique_ptr<tessardtest::TessardProcess> tessard;
    LumendProcess lumend{bus, lumendState};
    std::string maximum;  // the board's factory limit, tenths of an ampere
};

TEST_F(StationOnBoard, TurnsATxDefaultProfileIntoTheBoardsCurrentLimitAndBack)
{
    startWithVoltage(2300);
    const std::size_t mark = lastRequest();
    const auto sent = Clock::now();
    add(board1, profileElement(1, 1, TxDefault, Current_mA, 10000));
    const auto limit = nextCurrentLimit(mark);
    ASSERT_TRUE(limit) << lumend.output();
    EXPECT_EQ(*limit, "100");
    std::cout << "profile to curr_lim,100 at the board: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count() << " ms\n";

    const std::size_t removed = lastRequest();
    const auto result = lumend.call(board1, LumendProcess::management, "RemoveChargingProfiles",
                                    removeArgument("{'chargingProfileId': <uint32 1>}"));
    ASSERT_TRUE(result.ok) << result.errorMessage;
    const auto back = nextCurrentLimit(removed);
    ASSERT_TRUE(back) << lumend.output();
    EXPECT_EQ(*back, maximum) << "the board's maximum again";
}

TEST_F(StationOnBoard, CapsABoardWithTheStationsPowerProfileAtTheLineVoltage)
{
    // 230.1 V per phase: tessard publishes 230100 mV, lumend takes 230 V.
    startWithVoltage(2301);
    const std::size_t mark = lastRequest();
    add(board1, profileElement(1, 1, TxDefault, Current_mA, 32000));
    add(container, profileElement(2, 1, StationMax, Power_mW, 6900000));
    // 6900000 mW / (230 V x 3 phases) = 10000 mA; volts misread from
    // millivolts would give 0.
    EXPECT_TRUE(currentLimitBecomes("100", mark)) << lumend.output();
    EXPECT_EQ(tessard->simulator().state().currentLimit_dA, 100u);
}

// What makes the profile of a limit stop applying while lumend is down.
enum class Lapse { TransactionEnds, ValidToPasses };

TEST_F(StationOnBoard, LiftsALimitWhoseProfileLapsedWhileLumendWasDown)
{
    const struct {
        Lapse lapse;
        Ending how;
    } cases[] = {
        {Lapse::TransactionEnds, Ending::Terminated},
        {Lapse::TransactionEnds, Ending::Killed},
        {Lapse::ValidToPasses, Ending::Killed},
    };
    startWithVoltage(2300);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lapse == Lapse::TransactionEnds ? "the transaction ends" : "validTo passes") +
                     ", lumend ended with " + endingName(c.how));
        const std::size_t mark = lastRequest();
        // A validity that runs out within seconds, while lumend is down.
        const auto validTo = static_cast<std::uint32_t>(std::time(nullptr) + 3);
        if (c.lapse == Lapse::TransactionEnds) {
            morvend.startTransaction(1, 1, static_cast<std::uint32_t>(std::time(nullptr)));
            ASSERT_TRUE(lumend.logged(6, "Transaction Started (PB: 1) detected: ")) << lumend.output();
            add(board1, profileElement(1, 1, Tx, Current_mA, 10000));
        } else {
            add(board1, profileElement(1, 1, TxDefault, Current_mA, 10000,
                                       "{'validTo': <uint32 " + std::to_string(validTo) + ">}"));
        }
        ASSERT_EQ(nextCurrentLimit(mark), std::optional<std::string>("100")) << lumend.output();

        lumend.end(c.how);
        if (c.lapse == Lapse::TransactionEnds)
            morvend.stopTransaction(1, 1, static_cast<std::uint32_t>(std::time(nullptr)));
        else
            ASSERT_TRUE(testtools::eventually([&] { return std::time(nullptr) > validTo; }, 5s, 50ms));
        ASSERT_EQ(tessard->simulator().state().currentLimit_dA, 100u) << "left behind by the lumend that ended";

        startLumend();  // its first pass lifts the limit
        EXPECT_EQ(tessard->simulator().state().currentLimit_dA, std::stoul(maximum));
        EXPECT_TRUE(lumend.logged(
            6, "First evaluation since the start: sending the limitation of every power board to tessard", 0s));
    }
}

TEST_F(StationOnBoard, GivesARestartedTessardTheLimitAgain)
{
    startWithVoltage(2300);
    std::size_t mark = lastRequest();
    add(board1, profileElement(1, 1, TxDefault, Current_mA, 10000));
    ASSERT_EQ(nextCurrentLimit(mark), std::optional<std::string>("100")) << lumend.output();

    const std::string resent = "<6>tessard has a new owner: sending every charging limitation again";
    std::size_t restarts = 0;
    for (const Ending how : {Ending::Terminated, Ending::Killed}) {
        SCOPED_TRACE(std::string("tessard ended with ") + endingName(how));
        tessard->end(how);
        // The board restarts meanwhile and comes up with its factory limit;
        // the new tessard has only its record of the limit it wanted (it may
        // put that back before lumend's call comes).
        tessard->simulator().reboot();
        mark = lastRequest();
        tessard->start();
        EXPECT_TRUE(currentLimitBecomes("100", mark)) << lumend.output();
        ++restarts;
        EXPECT_TRUE(testtools::eventually([&] { return lumend.countInOutput(resent) == restarts; }, 10s))
            << lumend.output();
        EXPECT_EQ(tessard->simulator().state().currentLimit_dA, 100u);
    }
}

// The station's maximum above the board's own profile. lumend calls the
// station before the boards whenever it sends everything (its start,
// tessard's new owner) or the station's limitation changes, and tessard
// applies the station's limitation to the board as well: the board is never
// given the station's higher limit, not even until its own call follows.
TEST_F(StationOnBoard, NeverGivesTheBoardTheStationsHigherMaximum)
{
    startWithVoltage(2300);
    const std::size_t mark = lastRequest();
    add(board1, profileElement(1, 1, TxDefault, Current_mA, 10000));
    ASSERT_EQ(nextCurrentLimit(mark), std::optional<std::string>("100")) << lumend.output();
    std::size_t handled = limitationsHandled();
    add(container, profileElement(2, 1, StationMax, Current_mA, 16000));
    // The station's call and board 1's again.
    ASSERT_TRUE(testtools::eventually([&] { return limitationsHandled() >= handled + 2; }, 5s)) << tessard->output();

    const struct {
        bool tessard;  // else lumend
        const char* resent;  // lumend's line before it sends everything
    } restarts[] = {
        {false, "First evaluation since the start: sending the limitation of every power board to tessard"},
        {true, "tessard has a new owner: sending every charging limitation again"},
    };
    for (const auto& restart : restarts) {
        SCOPED_TRACE(restart.tessard ? "tessard restarted" : "lumend restarted");
        if (restart.tessard) {
            handled = 0;  // counted in the new tessard's output
            tessard->end(Ending::Terminated);
            tessard->start();
        } else {
            handled = limitationsHandled();
            lumend.end(Ending::Terminated);
            lumend.start();
        }
        ASSERT_TRUE(lumend.logged(6, restart.resent, 10s)) << lumend.output();
        // The station's call, then board 1's.
        ASSERT_TRUE(testtools::eventually([&] { return limitationsHandled() >= handled + 2; }, 10s))
            << lumend.output() << tessard->output();
    }
    for (const std::string& limit : currentLimitsSince(mark))
        EXPECT_EQ(limit, "100") << "the board was given more than its profile allows";
    EXPECT_EQ(tessard->simulator().state().currentLimit_dA, 100u);
}

struct HungTessardRow {
    const char* name;
    std::vector<std::string> tessardOptions;
    std::size_t polls;               // before lumend starts (each of them 2 s at tessard's own pacing)
    int held_mA;                     // the board's limit before the hang; 0: none (its maximum)
    std::vector<int> decisions_mA;  // lumend's decisions during the hang; 0: the limit withdrawn
};

class HungTessard : public StationOnBoard, public ::testing::WithParamInterface<HungTessardRow> {};

// lumend's decision for the board changes several times while tessard
// hangs (SIGSTOP) past lumend's call time-out at each step. tessard holds
// the first decision's call; lumend's later ones wait in its lane and
// replace each other. Once tessard goes on, the board gets that first limit
// (tessard carries out what it had) and then the latest, nothing between:
// never a limit above both the one it held and the latest.
TEST_P(HungTessard, GoesToTheLatestLimitOnceItAnswersAgain)
{
    const HungTessardRow& row = GetParam();
    lumend.options().environment["WALLBOX_PEER_CALL_TIMEOUT_MS"] = "500";
    startWithVoltage(2300, row.tessardOptions, row.polls);
    if (row.held_mA != 0) {
        const std::size_t before = lastRequest();
        add(board1, profileElement(1, 1, TxDefault, Current_mA, row.held_mA));
        ASSERT_EQ(nextCurrentLimit(before, 10s), std::to_string(row.held_mA / 100)) << lumend.output();
    }
    // The text of lumend's call of tessard for a decision.
    const auto callOf = [](int limit_mA) {
        const std::string object = "(/com/kovanta/PowerBoardManager2/PowerBoards/1)";
        return limit_mA == 0 ? "PowerBoard.RemoveChargingLimitations " + object
                             : "PowerBoard.UpdateChargingLimitations " + object + ": parameters: ({'currentLimit': <" +
                                   std::to_string(limit_mA) + ">";
    };
    const std::string returned = "<7>Method returned: ";
    std::size_t answered = 0;  // lumend's calls that tessard answered before it went on
    std::size_t mark = 0;      // the board's last request before tessard went on
    // A limit whose answer tessard has not had when it stops (one the board
    // gave late on a busy machine) would be sent again once it goes on.
    ASSERT_TRUE(limitsSettled(lastRequest())) << tessard->output();
    {
        testtools::Hung stopped(*tessard);
        mark = lastRequest();
        for (std::size_t decision = 0; decision < row.decisions_mA.size(); ++decision) {
            const int limit_mA = row.decisions_mA[decision];
            const bool last = decision + 1 == row.decisions_mA.size();
            const std::size_t calls = lumend.countInOutput(callOf(limit_mA));
            if (limit_mA == 0) {
                const auto removed = lumend.call(board1, LumendProcess::management, "RemoveChargingProfiles",
                                                 removeArgument("{'chargingProfileId': <uint32 1>}"));
                ASSERT_TRUE(removed.ok) << removed.errorMessage;
            } else {
                add(board1, profileElement(1, 1, TxDefault, Current_mA, limit_mA));
            }
            // Asked (lumend asks one call after the other: the first goes
            // to tessard before the next is asked); the last one given up
            // after lumend's time-out and asked again, so that it is in
            // lumend's lane before tessard goes on.
            ASSERT_TRUE(testtools::eventually(
                [&] { return lumend.countInOutput(callOf(limit_mA)) >= calls + (last ? 2 : 1); }, 10s))
                << lumend.output() << tessard->output();
        }
        answered = lumend.countInOutput(returned);
    }
    // The board's limit of a decision (tenths of an ampere).
    const auto board = [&](int limit_mA) { return limit_mA == 0 ? maximum : std::to_string(limit_mA / 100); };
    const std::string first = board(row.decisions_mA.front());
    const std::string latest = board(row.decisions_mA.back());
    // lumend's latest call is done: tessard has carried out everything
    // lumend had sent it before (in order), and the board gets it.
    ASSERT_TRUE(testtools::eventually([&] { return lumend.countInOutput(returned) > answered; }, 20s))
        << lumend.output() << tessard->output();
    ASSERT_TRUE(testtools::eventually(
        [&] {
            const auto limits = currentLimitsSince(mark);
            return !limits.empty() && limits.back() == latest;
        },
        20s))
        << tessard->output();
    const std::vector<std::string> limits = currentLimitsSince(mark);
    ASSERT_FALSE(limits.empty());
    EXPECT_TRUE(limits.front() == first || limits.front() == latest) << limits.front();
    for (std::size_t i = 1; i < limits.size(); ++i)
        EXPECT_EQ(limits[i], latest) << "limit " << i << " after tessard went on";
    const int highest = std::max(std::stoi(board(row.held_mA)), std::stoi(latest));
    for (const std::string& limit : limits)
        EXPECT_LE(std::stoi(limit), highest) << "above both the limit the board held and the latest";
    EXPECT_EQ(std::to_string(tessard->simulator().state().currentLimit_dA), latest);
}

INSTANTIATE_TEST_SUITE_P(
    StationOnBoard,
    HungTessard,
    ::testing::Values(
        // The profile added, removed, added again.
        HungTessardRow{"TenNoneTenAtAFastPacing", tessardtest::TessardProcess::fastOptions(), 3, 0, {10000, 0, 10000}},
        // The first below the limit held, one above it, the latest below.
        HungTessardRow{"EightTwelveSixSevenAtTessardsOwnPacing", {"-b", "500", "-e", "2000"}, 1, 10000,
                       {8000, 12000, 6000, 7000}}),
    [](const auto& row) { return std::string(row.param.name); });

// A property of tessard's board 1, connector 1, as tessard publishes it.
template <typename T>
T connectorProperty(const tessardtest::TessardProcess& tessard, const char* name)
{
    const auto value = tessard.property("/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1",
                                        "com.kovanta.PowerBoardManager2.Connector", name);
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}


// How long a test waits for lumend to read a peer that continues after a
// hang: lumend keeps a read in flight and reads it the moment it answers,
// well before the reader's next try (up to 1 min) would be due; the bound
// only ends a test that fails.
constexpr std::chrono::seconds nextRead{20};

// A tessard that hangs while lumend starts holds lumend's start for one
// read's time-out, not for the bus's 25 s per read: lumend takes its
// defaults, owns its name and answers, and reads tessard once it answers.
TEST_F(StationOnBoard, StartsBesideATessardThatHangsAndReadsItOnceItAnswers)
{
    tessard = std::make_unique<tessardtest::TessardProcess>(bus);
    tessard->start();
    ASSERT_TRUE(tessard->polled());
    maximum = std::to_string(tessard->simulator().state().currentLimit_dA);
    const auto derating_mA = connectorProperty<gint32>(*tessard, "DeratingMaxAmpere");
    testtools::Hung stopped(*tessard);

    lumend.start();  // owns its name within its start time-out
    EXPECT_TRUE(lumend.logged(4, "tessard's ActualVoltage could not be read: using 230 V", 0s)) << lumend.output();
    const auto configuration = lumend.call(LumendProcess::root, LumendProcess::config1, "GetConfiguration",
                                           parsedTuple("(@as [],)"));
    EXPECT_TRUE(configuration.ok) << configuration.errorMessage;
    const auto unknown = lumend.call(board1, LumendProcess::management, "GetCompositeSchedule",
                                     parsedTuple("(uint32 60, @a{sv} {})"));
    EXPECT_EQ(unknown.errorMessage,
              "tessard's DeratingMaxAmpere of PB: 1 could not be read: the schedule needs the board's maximum");

    const std::size_t mark = lastRequest();
    stopped.resume();
    EXPECT_TRUE(testtools::eventually(
        [&] {
            const auto schedule = lumend.call(board1, LumendProcess::management, "GetCompositeSchedule",
                                              parsedTuple("(uint32 60, @a{sv} {})"));
            return schedule.ok && scheduleMaximum(schedule.reply) == derating_mA;
        },
        nextRead))
        << lumend.output();
    // The first pass, held by the stopped tessard, reaches the board.
    EXPECT_EQ(nextCurrentLimit(mark, nextRead), maximum) << lumend.output();
}

// A tessard that hangs while lumend runs: a composite schedule is answered
// at once from what tessard said, not after the bus's time-out.
TEST_F(StationOnBoard, AnswersTheCompositeScheduleWhileTessardHangs)
{
    startWithVoltage(2300);
    const auto derating_mA = connectorProperty<gint32>(*tessard, "DeratingMaxAmpere");
    const auto phases = connectorProperty<guint32>(*tessard, "NumberPhases");
    testtools::Hung stopped(*tessard);
    const auto schedule = lumend.call(board1, LumendProcess::management, "GetCompositeSchedule",
                                      parsedTuple("(uint32 60, @a{sv} {})"), 10000);
    ASSERT_TRUE(schedule.ok) << schedule.errorMessage << "\n" << lumend.output();
    EXPECT_EQ(scheduleMaximum(schedule.reply), derating_mA);
    const auto power = lumend.call(board1, LumendProcess::management, "GetCompositeSchedule",
                                   parsedTuple("(uint32 60, {'unit': <uint32 0>})"), 10000);
    ASSERT_TRUE(power.ok) << power.errorMessage;
    EXPECT_EQ(scheduleMaximum(power.reply), derating_mA * 230 * static_cast<std::int32_t>(phases)) << "at 230 V";
}

// A morvend that hangs while lumend starts: lumend owns its name and
// answers meanwhile, replays no session it has not read, and replays what
// morvend says once it answers.
TEST(StationWithMorvend, StartsBesideAMorvendThatHangsAndReplaysItsStateOnceItAnswers)
{
    testtools::PrivateBus bus;
    tessardtest::TessardProcess tessard(bus);
    tessard.start();
    ASSERT_TRUE(tessard.polled());
    MorvendProcess morvend(bus);
    morvend.start();
    ASSERT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == 1; })) << morvend.output();
    testtools::TempDirectory state{"lumend-station"};
    LumendProcess lumend{bus, state};
    testtools::Hung stopped(morvend);

    lumend.start();  // owns its name within its start time-out
    EXPECT_TRUE(lumend.logged(
        6, "WARNING: could not retrieve chargingsession status or transaction status during startup", 0s))
        << lumend.output();
    EXPECT_TRUE(lumend.call(LumendProcess::root, LumendProcess::config1, "GetConfiguration", parsedTuple("(@as [],)")).ok);
    const std::string replayed = "<6>Transaction Ended (PB: 1) detected";
    EXPECT_EQ(lumend.countInOutput(replayed), 0u) << "nothing ends on what morvend did not say";

    stopped.resume();
    EXPECT_TRUE(lumend.waitForOutput(replayed, nextRead)) << lumend.output();
    EXPECT_TRUE(lumend.logged(6, "ChargingSession Ended (PB: 1) detected", 0s)) << lumend.output();
    EXPECT_EQ(lumend.stop(), 0) << lumend.output();
    morvend.stop();
    tessard.stop();
}

}  // namespace
}  // namespace lumend::test
