// A power board that starts anew under a charging car, on the simulator:
// seen by its clock, by what it lost when tessard's own clock set made it
// reboot, or not at all (a board without a clock while tessard was away);
// and starts of tessard that find no record of the charge before. What the
// board was told comes back at once, and the car there goes on only when
// nothing else can have taken its place.

#include "PowerBoardOnSimulator.hpp"

#include <Deadline.hpp>
#include <Eventually.hpp>
#include <Window.hpp>

#include <syslog.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testtools::eventually;

namespace {

class BoardReset : public tessardtest::PowerBoardOnSimulator {
protected:
    std::string record() { return directory.read("state/vehicleSession.json"); }

    // A car plugs in on a board limited to 10 A, is authorised on its
    // identity and draws 10 A.
    void chargeACar()
    {
        powerBoard->setCurrentLimit(Units::Current(10000));
        // Answered once the board acknowledged it; its read-back follows
        // (and, so that a reset of the case comes after it, is waited for).
        ASSERT_TRUE(reached([&] { return powerBoard->getCurrentLimit().value == 10000; }));
        simulator->modify([](kexsim::BoardState& s) { s.pilotState = 1; });
        ASSERT_TRUE(eventually([&] { return record().find("\"PlugCycles\":1,") != std::string::npos; })) << record();
        identity = powerBoard->getVehicleSession();
        powerBoard->onAuthorisation({1, identity});
        ASSERT_TRUE(eventually([&] { return simulator->state().current_dA[0] == 100u; }));
        // The limit after the "enable" too, and its read-back (ahead of the
        // polls).
        powerBoard->awaitChargerFollowed();
        ASSERT_TRUE(polled(1));
    }

    // The same on a board without a clock, started here.
    void chargeACarWithoutAClock()
    {
        start([](kexsim::BoardState& s) {
            s.vehicleFollowsCharger = true;
            s.clockKept = false;
        });
        chargeACar();
    }

    // The board's position of its next request.
    std::size_t mark() const
    {
        const auto log = simulator->requests();
        return log.empty() ? 0 : log.back().index + 1;
    }
    // The first request from `from` on that the board answered, as
    // "word" or "word,argument", waiting up to `timeout` for its exchange
    // to end (the board takes an action before its answer has gone out).
    std::optional<kexsim::LoggedRequest> first(std::size_t from, const std::string& raw,
                                               std::chrono::milliseconds timeout = 0ms) const
    {
        return simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index >= from && r.outcome == kexsim::Outcome::Answered &&
                       (r.hasArgument ? r.command + "," + r.argument : r.command) == raw;
            },
            timeout);
    }
    // Waits until the board has answered `polls` more EVSE status requests.
    bool polled(std::size_t polls)
    {
        const std::size_t from = mark();
        return static_cast<bool>(simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index >= from + polls && r.command == "status_ext" && r.outcome == kexsim::Outcome::Answered;
            },
            10s));
    }

    // The requests `command` answered from `from` on.
    std::size_t count(const std::string& command, std::size_t from) const
    {
        const auto log = simulator->requests();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index >= from && r.command == command && r.outcome == kexsim::Outcome::Answered;
        }));
    }
    // Waits until the board has answered `polls` EVSE status requests from
    // `from` on.
    bool statusPolls(std::size_t from, std::size_t polls)
    {
        return eventually([&] { return count("status_ext", from) >= polls; });
    }
    // Whether `polls` status polls in a row pass without `command` (what
    // settles first, a set-up's steps, may send it), within five tries.
    bool quietFor(std::size_t polls, const std::string& command)
    {
        for (int tries = 0; tries < 5; ++tries) {
            const std::size_t from = mark();
            if (!statusPolls(from, polls))
                return false;
            if (count(command, from) == 0)
                return true;
        }
        return false;
    }
    using tessardtest::PowerBoardOnSimulator::count;

    // Before another attempt of a test in a window: no PowerBoard, no record
    // of the attempt before, and its journal gone.
    void forgetTheAttempt()
    {
        powerBoard.reset();
        std::filesystem::remove_all(directory.path("state"));
        std::filesystem::create_directories(directory.path("state"));
        journal.clear();
    }

    // The requests from `from` on, one per line with their outcomes.
    std::string requestsSince(std::size_t from) const
    {
        std::string lines;
        for (const auto& r : simulator->requests())
            if (r.index >= from)
                lines += "\n#" + std::to_string(r.index) + " " + r.command + (r.hasArgument ? "," + r.argument : "") +
                         " " + kexsim::toString(r.outcome);
        return lines;
    }
    // The next `command` the board reboots at (once), or after answering.
    void rebootAt(const char* command, kexsim::Fault fault = kexsim::Fault::Reboot)
    {
        kexsim::FaultSettings only = simulator->faultSettings();
        only.onlyCommand = command;
        simulator->setFaultSettings(only);
        simulator->setFault(fault, kexsim::FaultMode::Once);
    }

    // A car plugged in and granted on a board that acknowledges every limit
    // and keeps its reset limit (none given yet), its configuration polled
    // every `configMs` (0: never).
    void grantACarOnABoardThatTakesNoLimit(std::int32_t configMs)
    {
        resetBridge = testtools::scaled(8000ms);
        intervals.configUpdateInterval = configMs;
        start([](kexsim::BoardState& s) {
            s.vehicleFollowsCharger = true;
            s.currentLimitTaken = false;
            s.pilotState = 1;
        });
        ASSERT_TRUE(eventually([&] { return record().find("\"PlugCycles\":") != std::string::npos; })) << record();
        identity = powerBoard->getVehicleSession();
        powerBoard->onAuthorisation({1, identity});
    }

    // Expects every "enable" the board answered from `from` on to have the
    // limit `argument` ("curr_lim,<argument>") answered right before it (its
    // read-back between the two) and right after it; how many there were.
    std::size_t enablesBetweenLimits(std::size_t from, const std::string& argument) const
    {
        const auto isLimit = [&](const kexsim::LoggedRequest& r) {
            return r.command == "curr_lim" && r.argument == argument && r.outcome == kexsim::Outcome::Answered;
        };
        const auto log = simulator->requests();
        std::size_t enables = 0;
        for (std::size_t i = 2; i + 1 < log.size(); ++i) {
            if (log[i].index < from || log[i].command != "enable" || log[i].outcome != kexsim::Outcome::Answered)
                continue;
            ++enables;
            const bool readBack =
                log[i - 1].command == "getcfg_ext" && log[i - 1].outcome == kexsim::Outcome::Answered;
            EXPECT_TRUE(isLimit(log[readBack ? i - 2 : i - 1]) && isLimit(log[i + 1]))
                << "#" << log[i].index << requestsSince(from);
        }
        return enables;
    }
    // Whether tessard logged that the board started anew (`evidence`) with
    // the car read right before and after it within the reset bridge set,
    // and that car goes on.
    bool sameCarLogged(const std::string& evidence) const
    {
        const std::regex line("The PowerBoard has started anew \\(" + escaped(evidence) +
                              "\\) with a vehicle read at the connector right before and after it, never more than "
                              "[0-9]+ ms apart, [0-9]+ ms of the board's silence left out \\(the reset bridge: " +
                              std::to_string(resetBridge.value_or(std::chrono::milliseconds(8000)).count()) +
                              " ms\\): the same vehicle, its session goes on");
        const auto lines = journal.messages(LOG_INFO);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& m) { return std::regex_match(m, line); });
    }
    static std::string escaped(const std::string& text)
    {
        static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
        return std::regex_replace(text, special, R"(\$&)");
    }

    // Another car than `identity`'s is at the connector since request
    // `from`: the earlier car's grant, read again, enables nothing, not even
    // for a moment, and the charger stays off.
    void expectTheEarlierGrantEnablesNothing(std::size_t from)
    {
        ASSERT_TRUE(polled(10));
        powerBoard->onAuthorisation({1, identity});  // the earlier car's, read again
        powerBoard->awaitChargerFollowed();
        ASSERT_TRUE(polled(3));
        EXPECT_FALSE(first(from, "enable")) << requestsSince(from);
        EXPECT_FALSE(simulator->state().chargerEnabled);
        EXPECT_EQ(simulator->state().current_dA[0], 0u);
    }
    // ... and its own grant charges it.
    void expectItsOwnGrantChargesIt()
    {
        const std::size_t granted = mark();
        powerBoard->onAuthorisation({1, powerBoard->getVehicleSession()});
        EXPECT_TRUE(eventually([&] { return simulator->state().current_dA[0] == 100u; }));
        EXPECT_TRUE(first(granted, "enable", 10s));
    }

    std::string identity;  // the car's, once it charges
};

enum class How { Clock, OwnClockSet, LongerGap, DeafAtAPoll };

struct ResetCase {
    const char* name;
    How how;
    bool keeps;
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class ResetUnderACar : public BoardReset, public testing::WithParamInterface<ResetCase> {};

}  // namespace

// The board starts anew under a car that draws 10 A, and tessard sees it in
// service: by its clock, or, when the board rebooted as tessard's own clock
// set reached it (so that its clock reads what tessard has just set), by
// the reset limit it reports when it is read back after the silence. The
// limit goes back first, within three requests of the board's answer in
// the second case. The readings show the car right before the reset and
// right after it: within the reset bridge, it is the same car, its
// identity goes on and the charger is enabled again (never at the reset
// limit). Across a longer gap between tessard's status polls (the board's
// own silence does not count) it counts as another one: the authorisation
// of the car before enables nothing, not even for a moment, and the car's
// own new one does.
TEST_P(ResetUnderACar, KeepsTheCarOnlyWhenReadRightBeforeAndAfter)
{
    const ResetCase& c = GetParam();
    resetBridge = c.how == How::LongerGap ? 100ms : testtools::scaled(8000ms);
    if (c.how == How::OwnClockSet)
        intervals.systemTimeUpdateInterval = 100;
    // A board deaf longer than the bridge as a status poll reaches it: the
    // poll's retry, the first exchange it answers, shows the reset; the
    // silence does not count.
    if (c.how == How::DeafAtAPoll) {
        resetBridge = 500ms;
        readTimeoutMs = 1000;
    }
    // Status polls farther apart than the bridge, and no other reading of
    // the board between them that could show the reset.
    if (c.how == How::LongerGap) {
        intervals.evseUpdateInterval = 400;
        intervals.configUpdateInterval = 0;
    }
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t reset = mark();

    // The clock set that the board rebooted at (a clock set logged after
    // mark() but before the fault was armed was answered as usual).
    std::optional<kexsim::LoggedRequest> rebooted;
    if (c.how == How::OwnClockSet) {
        kexsim::FaultSettings onlyTheClock = simulator->faultSettings();
        onlyTheClock.onlyCommand = "systime";
        simulator->setFaultSettings(onlyTheClock);
        simulator->setFault(kexsim::Fault::Reboot, kexsim::FaultMode::Once);
        rebooted = simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.outcome == kexsim::Outcome::Rebooted; }, 10s);
        ASSERT_TRUE(rebooted);
    } else if (c.how == How::DeafAtAPoll) {
        simulator->setBootTime(800ms);
        rebootAt("status_ext");
        ASSERT_TRUE(eventually([&] { return simulator->state().boots == 1u; }));
    } else if (c.how == How::LongerGap) {
        // Right after it answered a status poll, deaf to none: no exchange
        // goes unanswered (the status reading right after a silence would
        // show it sooner), and the next status poll shows it.
        simulator->setBootTime(0ms);
        rebootAt("status_ext", kexsim::Fault::RebootAfterReply);
    } else {
        simulator->setBootTime(50ms);
        simulator->reboot();
    }
    // The reset may cost an exchange its first attempt's read.
    ASSERT_TRUE(eventually([&] { return simulator->state().currentLimit_dA == 100u; },
                           testtools::outlasting(readTimeout())))
        << record();
    if (c.how == How::DeafAtAPoll) {
        // The poll's retry ended the silence and is the reading right after
        // it (none is asked again): the "disable", the read after the
        // silence, the limit.
        std::vector<std::string> sequence;
        for (const auto& r : simulator->requests())
            if (r.index >= reset && (!sequence.empty() || r.outcome == kexsim::Outcome::Rebooted) &&
                sequence.size() < 5)
                sequence.push_back(r.command + (r.hasArgument ? "," + r.argument : "") + " " +
                                   kexsim::toString(r.outcome));
        EXPECT_EQ(sequence, (std::vector<std::string>{"status_ext rebooted", "status_ext answered", "disable answered",
                                                      "getcfg_ext answered", "curr_lim,100 answered"}))
            << requestsSince(reset);
    }
    if (c.how == How::OwnClockSet) {
        // The clock set again after the silence, then the limit: the status
        // reading and the read-back, and at most an exchange of the
        // charger's in between.
        const auto answer = simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index > rebooted->index && r.command == "systime" &&
                       r.outcome == kexsim::Outcome::Answered;
            },
            0ms);
        ASSERT_TRUE(answer);
        const auto limit = first(answer->index, "curr_lim,100", 10s);
        ASSERT_TRUE(limit);
        EXPECT_LE(limit->index, answer->index + 4) << requestsSince(answer->index);
        EXPECT_EQ(journal.countContaining("PowerBoard reports the current limit 32000 mA after it did not answer, not "
                                          "the 10000 mA set last: setting it again at once"),
                  1u);
    }
    if (c.keeps) {
        EXPECT_TRUE(eventually([&] {
            return simulator->state().chargerEnabled && simulator->state().current_dA[0] == 100u;
        })) << record();
        const auto limit = first(reset, "curr_lim,100");
        const auto enable = first(reset, "enable", 10s);
        ASSERT_TRUE(limit && enable);
        EXPECT_LT(limit->index, enable->index);
        EXPECT_EQ(powerBoard->getVehicleSession(), identity);
        EXPECT_EQ(journal.countContaining("with a vehicle read at the connector right before and after it"), 1u);
        return;
    }
    ASSERT_TRUE(eventually([&] { return powerBoard->getVehicleSession() != identity; }));
    // The charge ended once, on that reset, shown by either evidence.
    const std::string ended = "Charge at the connector ended: the PowerBoard has started anew (";
    EXPECT_EQ(journal.countContaining(ended), 1u);
    EXPECT_EQ(journal.countContaining(ended + "its clock went back from ") +
                  journal.countContaining(ended + "it reports its reset current limit 32000 mA, not the 10000 mA set "
                                                  "last)"),
              1u);
    expectTheEarlierGrantEnablesNothing(reset);
    ASSERT_FALSE(HasFatalFailure());
    expectItsOwnGrantChargesIt();
}

INSTANTIATE_TEST_SUITE_P(InService, ResetUnderACar,
                         testing::Values(ResetCase{"SeenByTheClock", How::Clock, true},
                                         ResetCase{"OnTessardsOwnClockSet", How::OwnClockSet, true},
                                         ResetCase{"DeafAtAStatusPollLongerThanTheBridge", How::DeafAtAPoll, true},
                                         ResetCase{"AcrossAGapLongerThanTheBridge", How::LongerGap, false}),
                         [](const testing::TestParamInfo<ResetCase>& param) { return std::string(param.param.name); });

// A clock that steps back by a second or half a minute (a board that
// resyncs it) is no reboot: nothing is set up again and the car goes on.
// An hour back is one, and the car read right before and after goes on too.
TEST_F(BoardReset, AClockThatStepsBackBySecondsIsNoReboot)
{
    resetBridge = testtools::scaled(8000ms);
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    for (const std::uint64_t back : {1u, 30u}) {
        simulator->modify([back](kexsim::BoardState& s) { s.systemTime_s -= back; });
        ASSERT_TRUE(polled(5));
    }
    EXPECT_EQ(journal.countContaining("as after a reboot"), 0u);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    EXPECT_TRUE(simulator->state().chargerEnabled);

    simulator->modify([](kexsim::BoardState& s) { s.systemTime_s -= 3600; });
    EXPECT_TRUE(eventually([&] { return journal.countContaining("as after a reboot") == 1u; }));
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
}

// A board that stops keeping its time (its clock reads 0 from now on,
// whatever it is set to) looks like a board that started anew, and once
// more after it is set up again (the set-up's own reading, after its clock
// set, shows it: that set-up starts again); then its clock shows nothing
// more. Two set-ups, not one at every poll, and the car there goes on.
TEST_F(BoardReset, ABoardThatStopsKeepingItsTimeIsSetUpAgainTwiceOnly)
{
    resetBridge = testtools::scaled(8000ms);
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    simulator->modify([](kexsim::BoardState& s) {
        s.clockKept = false;
        s.systemTime_s = 0;
    });
    const auto setUps = [&] {
        return journal.countContaining("as after a reboot") +
               journal.countContaining("during its set-up: setting it up again");
    };
    ASSERT_TRUE(eventually([&] { return setUps() == 2u; }));
    ASSERT_TRUE(polled(20));
    EXPECT_EQ(setUps(), 2u);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    // The switch follows the second set-up, after its own steps and the
    // polls that come between: no count of requests bounds it.
    EXPECT_TRUE(eventually([&] { return simulator->state().chargerEnabled; }));
}

// tessard starts again under the charging car and finds no readable record
// of the charge before (removed, or emptied): an earlier start of this boot
// may have published identities it no longer knows, so the car counts as
// another one (the count is the one before), with an identity no start has
// published. The charger goes off and the authorisation of the car before
// does not enable it.
TEST_F(BoardReset, AStartWithoutARecordTakesNoChargeUp)
{
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> published = {identity};
    for (const char* lost : {"removed", "emptied"}) {
        SCOPED_TRACE(lost);
        powerBoard.reset();
        if (std::string(lost) == "removed")
            std::filesystem::remove(directory.path("state/vehicleSession.json"));
        else
            directory.write("state/vehicleSession.json", "");
        const std::size_t disables = count("disable");
        restart();
        EXPECT_FALSE(simulator->state().chargerEnabled);
        if (std::string(lost) == "removed") {
            EXPECT_GT(count("disable"), disables) << "the charger was on";
        }
        const std::string now = powerBoard->getVehicleSession();
        EXPECT_EQ(std::count(published.begin(), published.end(), now), 0) << "an identity came back";
        EXPECT_GT(journal.countContaining("Charge at the connector not taken up: no readable record of the charge "
                                          "before this start"),
                  0u);
        for (const std::string& before : published)
            powerBoard->onAuthorisation({1, before});
        powerBoard->awaitChargerFollowed();
        EXPECT_FALSE(simulator->state().chargerEnabled);
        published.push_back(now);
    }
    powerBoard->onAuthorisation({1, published.back()});
    EXPECT_TRUE(eventually([&] { return simulator->state().current_dA[0] == 100u; }));
}

namespace {

struct ClocklessCase {
    const char* name;
    bool stopped;        // tessard stopped as its unit stops it (com-board flag 7), not killed
    bool startedAnew;    // the board starts anew while tessard is away, its count as before
    bool takenUp;
};

void PrintTo(const ClocklessCase& c, std::ostream* out) { *out << c.name; }

class ClocklessBoard : public BoardReset, public testing::WithParamInterface<ClocklessCase> {};

}  // namespace

// A board that keeps no clock shows no reboot while tessard is away, and
// its count may come back to the number of the car before. So the car
// there goes on after a start only when the board's com-board flags show
// that it has not started anew (a board that does clears them, and only
// tessard sets them: flag 7, which tessard sets when it stops). A killed
// tessard leaves no such flag: its start cuts the same car (the first rule
// before the second), and the driver authorises again.
TEST_P(ClocklessBoard, TakesUpACarOnlyWhenItsFlagsShowItDidNotStartAnew)
{
    const ClocklessCase& c = GetParam();
    chargeACarWithoutAClock();
    ASSERT_FALSE(HasFatalFailure());
    if (c.stopped)
        powerBoard->addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus::SystemNotReady);
    powerBoard.reset();
    if (c.startedAnew) {
        simulator->reboot();
        ASSERT_TRUE(eventually([&] { return !simulator->booting(); }));
    }
    restart();
    ASSERT_TRUE(polled(3));
    EXPECT_EQ(powerBoard->getVehicleSession() == identity, c.takenUp);
    EXPECT_EQ(journal.countContaining("Charge at the connector not taken up: whether the PowerBoard has started anew "
                                      "cannot be told (it keeps no clock, and its com-board flags are clear)"),
              c.takenUp ? 0u : 1u);
    powerBoard->onAuthorisation({1, identity});
    powerBoard->awaitChargerFollowed();
    EXPECT_EQ(simulator->state().chargerEnabled, c.takenUp);
}

INSTANTIATE_TEST_SUITE_P(
    WhileTessardIsAway, ClocklessBoard,
    testing::Values(ClocklessCase{"StoppedNothingMeanwhile", true, false, true},
                    ClocklessCase{"StoppedTheBoardStartedAnew", true, true, false},
                    ClocklessCase{"KilledNothingMeanwhile", false, false, false}),
    [](const testing::TestParamInfo<ClocklessCase>& param) { return std::string(param.param.name); });

// A status poll the board does not answer, though it kept all it had (a
// lost frame): the car charges on, no "disable" goes out, and the limit at
// most once more until the polls after it have been answered.
TEST_F(BoardReset, ALostFrameCostsABoardThatKeptItsLimitAtMostTheLimitOnceMore)
{
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t from = mark();
    kexsim::FaultSettings only = simulator->faultSettings();
    only.onlyCommand = "status_ext";
    simulator->setFaultSettings(only);
    simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Once);
    const auto count = [&](const char* command) {
        const auto log = simulator->requests();
        return std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index >= from && r.command == command && r.outcome == kexsim::Outcome::Answered;
        });
    };
    // The lost poll's retry (after its first attempt's read), and two polls
    // after it.
    ASSERT_TRUE(eventually([&] { return count("status_ext") >= 3; }, testtools::outlasting(readTimeout())));
    EXPECT_EQ(count("disable"), 0);
    EXPECT_LE(count("curr_lim"), 1);
    EXPECT_TRUE(simulator->state().chargerEnabled);
}

namespace {

// How the board starts anew under a car charging at 10 A.
enum class Reset {
    AtTheStartsClockSet,    // tessard killed and started: the board resets as its set-up sets the clock
    WhileTessardIsAway,     // tessard killed, the board resets, tessard started: no limit given for a while
    TwiceInService,         // between two exchanges, and again after it answered its re-setup's settings
    BeforeTheClockSet,      // between two exchanges, and again as it took the limit, before its re-setup's clock set
    ForTheAcknowledgeMode,  // the board lost its acknowledge mode: the set-up resets it to take it again
    AtAnEnable,             // as an "enable" reaches it: the command is tried again
};

struct LimitCase {
    const char* name;
    Reset reset;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class LimitFirst : public BoardReset, public testing::WithParamInterface<LimitCase> {
protected:
    // The board starts anew after request `reset` (its index in the log): the
    // limit of the car goes out right after the board's first `shownBy`
    // reading since (a status or a configuration reading: the read-back or
    // reading that shows it; a charge poll shows nothing). Only the
    // "disable" that goes first and the status reading and the read-back
    // after a silence come between (each tried again when a reply was lost):
    // no poll, no step of a set-up. And no "enable" before it.
    void expectLimitFirst(std::size_t reset, const std::vector<std::string>& shownBy = {"status_ext", "getcfg_ext"})
    {
        const auto reading = simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index > reset && r.outcome == kexsim::Outcome::Answered &&
                       std::find(shownBy.begin(), shownBy.end(), r.command) != shownBy.end();
            },
            10s);
        const auto limit = first(reset + 1, "curr_lim,100", 10s);
        ASSERT_TRUE(reading && limit) << record();
        EXPECT_FALSE(simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index > reading->index && r.index < limit->index && r.command != "disable" &&
                       r.command != "getcfg_ext" && r.command != "status_ext";
            },
            0ms))
            << "the board was read again at #" << reading->index << ":" << requestsSince(reset);
        EXPECT_FALSE(simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index > reset && r.index < limit->index && r.command == "enable";
            },
            0ms));
    }
    // The index of the request the board rebooted at, from `from` on.
    std::optional<std::size_t> rebootedAt(std::size_t from)
    {
        const auto rebooted = simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index >= from && r.outcome == kexsim::Outcome::Rebooted; },
            10s);
        return rebooted ? std::optional<std::size_t>(rebooted->index) : std::nullopt;
    }
};

}  // namespace

// Whatever shows that the board started anew, its limit goes back at once:
// at a start whose set-up's clock set resets the board (what the start's
// set-up read, 10 A, is the limit wanted before one is given), at a start
// after a reset while tessard was away (the start reads the reset limit,
// 32 A: the 10 A of the record is wanted until a limit is given; the car
// there counts as another one and charges on its own authorisation), at a
// second reset while tessard sets the board up after a first one (both
// between two exchanges, so that only the board's clock shows them; the
// set-up starts again), at a second reset right before the re-setup sets
// the clock (which then shows nothing: the reset limit that the re-setup
// reads does), at the reset the set-up asks for itself when the board lost
// its acknowledge mode, and as an "enable" reaches the board (the attempt
// goes unanswered; the one after it must not count on the limit
// acknowledged before). The limit follows the exchange that shows the reset,
// with only the "disable" that goes first and a read-back between, and no
// "enable" goes out before it, so the car never draws at the reset limit
// (32 A); afterwards the same car charges at 10 A.
TEST_P(LimitFirst, TheLimitGoesBackBeforeAnyEnableRightAfterTheBoardAnswersAgain)
{
    const LimitCase& c = GetParam();
    resetBridge = testtools::scaled(8000ms);
    // The settings go out only at set-ups: the second reset falls into one.
    intervals.configUpdateInterval = c.reset == Reset::ForTheAcknowledgeMode ? 60 : 0;
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t from = mark();

    switch (c.reset) {
    case Reset::AtTheStartsClockSet: {
        powerBoard.reset();  // killed: no flag, the car charges on
        rebootAt("systime");
        makePowerBoard();
        powerBoard->initialize();
        const auto reset = rebootedAt(from);
        ASSERT_TRUE(reset);
        // gatewarden's authorisation of the car, read by the new tessard.
        powerBoard->onAuthorisation({1, identity});
        expectLimitFirst(*reset);
        break;
    }
    case Reset::WhileTessardIsAway: {
        powerBoard.reset();
        simulator->reboot();
        ASSERT_TRUE(eventually([&] { return !simulator->booting(); }));
        const std::size_t started = mark();
        makePowerBoard();
        powerBoard->initialize();
        identity = powerBoard->getVehicleSession();
        powerBoard->onAuthorisation({1, identity});
        // The start's first reading shows the reset (its clock).
        const auto shown = first(started, "status_ext", 10s);
        ASSERT_TRUE(shown);
        expectLimitFirst(shown->index - 1);
        // Nor since the start: no "enable" before it, no other limit.
        const auto limit = first(started, "curr_lim,100");
        ASSERT_TRUE(limit);
        EXPECT_FALSE(simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index >= started && ((r.command == "enable" && r.index < limit->index) ||
                                              (r.command == "curr_lim" && r.argument != "100"));
            },
            0ms));
        break;
    }
    case Reset::TwiceInService: {
        simulator->setBootTime(0ms);
        rebootAt("setrnddelayrange", kexsim::Fault::RebootAfterReply);
        // What was at the board as it rebooted came before (marked before
        // the reboot: the reading that shows it may follow at once).
        const std::size_t before = mark();
        simulator->reboot();
        expectLimitFirst(before - 1);
        const auto second = first(from, "setrnddelayrange,0", 10s);
        ASSERT_TRUE(second);
        expectLimitFirst(second->index);
        break;
    }
    case Reset::BeforeTheClockSet: {
        // The clock set of the re-setup reaches a board that has just started
        // anew again: its clock shows nothing, its reset limit does.
        simulator->setBootTime(0ms);
        rebootAt("curr_lim", kexsim::Fault::RebootAfterReply);
        const std::size_t before = mark();
        simulator->reboot();
        expectLimitFirst(before - 1);
        const auto second = first(from, "curr_lim,100", 10s);
        ASSERT_TRUE(second);
        // Its clock, not set since the first reset, shows nothing; the
        // read-back of the limit that went before it shows it (or, should
        // the set-up have read the board first, the set-up's reading).
        expectLimitFirst(second->index, {"getcfg_ext"});
        EXPECT_TRUE(eventually([&] {
            return journal.countContaining("it reports its reset current limit 32000 mA, not the 10000 mA set last") >=
                   1u;
        }));
        break;
    }
    case Reset::AtAnEnable: {
        powerBoard->onAuthorisation({0, identity});
        ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
        rebootAt("enable");
        powerBoard->onAuthorisation({1, identity});
        const auto reset = rebootedAt(from);
        ASSERT_TRUE(reset);
        expectLimitFirst(*reset);
        break;
    }
    case Reset::ForTheAcknowledgeMode: {
        simulator->modify([](kexsim::BoardState& s) {
            s.ackActive = false;
            s.ackSet = false;
        });
        const auto reset = simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index >= from && r.command == "varm_boot" && r.outcome == kexsim::Outcome::Answered;
            },
            10s);
        ASSERT_TRUE(reset);
        expectLimitFirst(reset->index);
        break;
    }
    }
    EXPECT_TRUE(eventually([&] {
        const kexsim::BoardState board = simulator->state();
        return board.chargerEnabled && board.current_dA[0] == 100u;
    })) << record();
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
}

INSTANTIATE_TEST_SUITE_P(
    WheneverTheBoardStartsAnew, LimitFirst,
    testing::Values(LimitCase{"AtTheStartsClockSet", Reset::AtTheStartsClockSet},
                    LimitCase{"WhileTessardIsAway", Reset::WhileTessardIsAway},
                    LimitCase{"TwiceInService", Reset::TwiceInService},
                    LimitCase{"TwiceTheSecondBeforeTheReSetUpsClockSet", Reset::BeforeTheClockSet},
                    LimitCase{"ForTheAcknowledgeMode", Reset::ForTheAcknowledgeMode},
                    LimitCase{"AtAnEnable", Reset::AtAnEnable}),
    [](const testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

namespace {

// What switches the charger on after the board started anew unseen.
enum class EnablePath {
    Grant,               // gatewarden's authorisation back to 1
    ChangeAvailability,  // back to operative
    RetriedEnable,       // gatewarden's grant, whose "enable" goes unanswered once
    EndOfASetUp,         // the set-up after a reset tessard asked for (Reboot kind 1)
    // gatewarden's grant, the board starting anew right after it answered
    // the limit that goes before the "enable"
    GrantInTheGap,
};

struct UnseenCase {
    const char* name;
    EnablePath path;
    bool clockKept = false;
};

void PrintTo(const UnseenCase& c, std::ostream* out) { *out << c.name; }

class UnseenReset : public BoardReset, public testing::WithParamInterface<UnseenCase> {};

}  // namespace

// A board that keeps no clock starts anew between two exchanges, while the
// configuration is not polled: no reading shows it, and it is back at its
// reset limit, 32 A, while tessard still counts on the car's 10 A. It comes
// back with its charger off, so only an "enable" can let the car draw at
// the reset limit. Whichever path enables the charger next, the limit goes
// out right before the "enable", in an exchange of its own that the board
// answered (its read-back between the two): the car never draws above 10 A.
// (At the end of a set-up, the
// board starts anew unseen after its settings, so the set-up's last
// readings show nothing either.) What remains is a board that starts anew
// between that limit and the "enable", with a clock or without: the limit
// goes out again as the exchange right after every "enable", so such a car
// draws at the reset limit for that one exchange at most.
TEST_P(UnseenReset, TheLimitGoesOutRightBeforeEveryEnable)
{
    const UnseenCase& c = GetParam();
    resetBridge = testtools::scaled(8000ms);
    intervals.configUpdateInterval = 0;
    start([&](kexsim::BoardState& s) {
        s.vehicleFollowsCharger = true;
        s.clockKept = c.clockKept;
    });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    simulator->setBootTime(0ms);
    const std::size_t from = mark();

    if (c.path == EnablePath::GrantInTheGap) {
        powerBoard->onAuthorisation({0, identity});
        ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
        ASSERT_TRUE(polled(2));
        rebootAt("curr_lim", kexsim::Fault::RebootAfterReply);
        powerBoard->onAuthorisation({1, identity});
        ASSERT_TRUE(simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
                return r.index >= from && r.command == "enable" && r.outcome == kexsim::Outcome::Answered;
            },
            10s));
    } else if (c.path == EnablePath::EndOfASetUp) {
        // The set-up after the reset that tessard asks for: the board starts
        // anew again as it has answered the set-up's settings.
        rebootAt("setrnddelayrange", kexsim::Fault::RebootAfterReply);
        powerBoard->reboot(1);
        ASSERT_TRUE(first(from, "setrnddelayrange,0", 10s));
    } else {
        if (c.path == EnablePath::ChangeAvailability) {
            powerBoard->onChargingSessionStatusChanged(0);  // morvend: no session, so the change is at once
            EXPECT_EQ(powerBoard->changeAvailability(0), 1u);
        } else {
            powerBoard->onAuthorisation({0, identity});
        }
        ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
        rebootAt("status_ext", kexsim::Fault::RebootAfterReply);
        ASSERT_TRUE(eventually([&] { return simulator->state().currentLimit_dA == 320u; }));
        ASSERT_TRUE(polled(3));
        if (c.path == EnablePath::RetriedEnable) {
            kexsim::FaultSettings only = simulator->faultSettings();
            only.onlyCommand = "enable";
            simulator->setFaultSettings(only);
            simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Once);
        }
        if (c.path == EnablePath::ChangeAvailability)
            EXPECT_EQ(powerBoard->changeAvailability(1), 1u);
        else
            powerBoard->onAuthorisation({1, identity});
    }
    // A retried "enable" goes again after its first attempt's read.
    ASSERT_TRUE(eventually(
        [&] {
            const kexsim::BoardState board = simulator->state();
            return board.chargerEnabled && board.current_dA[0] == 100u;
        },
        testtools::outlasting(readTimeout())))
        << record();
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    // The polls wait for the limit after the last "enable".
    ASSERT_TRUE(polled(2));
    const auto log = simulator->requests();
    std::size_t enables = 0;
    for (std::size_t i = 2; i < log.size(); ++i) {
        const kexsim::LoggedRequest& r = log[i];
        if (r.index < from || r.command != "enable" || r.outcome != kexsim::Outcome::Answered)
            continue;
        ++enables;
        // The limit's read-back may come between the two.
        const bool readBack = log[i - 1].command == "getcfg_ext" && log[i - 1].outcome == kexsim::Outcome::Answered;
        const kexsim::LoggedRequest& before = log[readBack ? i - 2 : i - 1];
        EXPECT_TRUE(before.command == "curr_lim" && before.argument == "100" &&
                    before.outcome == kexsim::Outcome::Answered)
            << "#" << r.index << " enable after #" << before.index << " " << before.command << ","
            << before.argument << " (" << kexsim::toString(before.outcome) << ")";
        ASSERT_LT(i + 1, log.size());
        const kexsim::LoggedRequest& after = log[i + 1];
        EXPECT_TRUE(after.command == "curr_lim" && after.argument == "100" &&
                    after.outcome == kexsim::Outcome::Answered)
            << "#" << r.index << " enable before #" << after.index << " " << after.command << ","
            << after.argument << " (" << kexsim::toString(after.outcome) << ")";
    }
    EXPECT_GE(enables, 1u);
    if (c.path == EnablePath::RetriedEnable) {
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index >= from && r.command == "enable" && r.outcome == kexsim::Outcome::Silenced;
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    BetweenTwoExchanges, UnseenReset,
    testing::Values(UnseenCase{"Grant", EnablePath::Grant},
                    UnseenCase{"ChangeAvailability", EnablePath::ChangeAvailability},
                    UnseenCase{"RetriedEnable", EnablePath::RetriedEnable},
                    UnseenCase{"EndOfASetUp", EnablePath::EndOfASetUp},
                    UnseenCase{"GrantInTheGap", EnablePath::GrantInTheGap},
                    UnseenCase{"GrantInTheGapWithAClock", EnablePath::GrantInTheGap, true}),
    [](const testing::TestParamInfo<UnseenCase>& param) { return std::string(param.param.name); });

// tessard is killed under a car charging at 10 A, and the board starts anew
// while it is away and comes back enabled at its reset limit (as some boards
// do): the car there draws 32 A. The start's set-up finds the charge not
// this session's (the board started anew) and the limit of the record
// behind: the "disable" goes first, as the exchange right after the
// reading that shows the reset (the board's clock), and the limit after it.
TEST_F(BoardReset, AStartSwitchesTheChargeOffBeforeItPutsTheLimitBack)
{
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    powerBoard.reset();
    simulator->reboot();
    ASSERT_TRUE(eventually([&] { return !simulator->booting(); }));
    simulator->modify([](kexsim::BoardState& s) { s.chargerEnabled = true; });
    ASSERT_TRUE(eventually([&] { return simulator->state().current_dA[0] == 320u; }));
    const std::size_t started = mark();
    makePowerBoard();
    powerBoard->initialize();
    ASSERT_TRUE(polled(3));
    const auto log = simulator->requests();
    std::vector<std::string> switched;  // the limits and switches since the start
    std::optional<std::size_t> read;    // the start's first reading of the clock
    std::optional<std::size_t> disable;
    for (const auto& r : log) {
        if (r.index < started || r.outcome != kexsim::Outcome::Answered)
            continue;
        if (!read && r.command == "status_ext")
            read = r.index;
        if (r.command == "curr_lim" || r.command == "enable" || r.command == "disable")
            switched.push_back(r.hasArgument ? r.command + "," + r.argument : r.command);
        if (!disable && r.command == "disable")
            disable = r.index;
    }
    ASSERT_FALSE(switched.empty());
    EXPECT_EQ(switched.front(), "disable");
    ASSERT_TRUE(read && disable);
    EXPECT_EQ(*disable, *read + 1) << "the board was read at #" << *read;
    EXPECT_FALSE(simulator->state().chargerEnabled);
    EXPECT_EQ(simulator->state().currentLimit_dA, 100u);
    // Shown by the start's own reading of the board: its set-up starts again.
    EXPECT_EQ(journal.countContaining("during its set-up: setting it up again"), 1u);
}

// lumend asks every limit twice in a row, for the station and for the
// connector. The board acknowledged the first: the second call finds it the
// board's active limit, before its read-back has come in (answered late
// here), and sends nothing. The published limit stays the board's own
// report, which follows with the read-back.
TEST_F(BoardReset, TheSameLimitTwiceInARowGoesOutOnce)
{
    intervals.configUpdateInterval = 0;
    start();
    kexsim::FaultSettings late = simulator->faultSettings();
    late.onlyCommand = "getcfg_ext";
    late.lateReplyDelay = 1000ms;
    simulator->setFaultSettings(late);
    simulator->setFault(kexsim::Fault::LateReply, kexsim::FaultMode::Once);
    const std::size_t from = mark();
    powerBoard->setCurrentLimit(Units::Current(8000));
    powerBoard->setCurrentLimit(Units::Current(8000));
    ASSERT_TRUE(reached([&] { return powerBoard->getCurrentLimit().value == 8000; }));
    std::size_t limits = 0;
    for (const auto& r : simulator->requests())
        limits += r.index >= from && r.command == "curr_lim" ? 1 : 0;
    EXPECT_EQ(limits, 1u) << requestsSince(from);
    EXPECT_EQ(journal.countContaining("Setting current limit: 8000 mA"), 1u);
    EXPECT_EQ(journal.countContaining("no need to set CurrentLimit as active CurrentLimit is equal"), 1u);
}

// A board without a clock acknowledges a new limit and starts anew right
// after: the limitation was answered, but the board is back at its reset
// limit with its charger off. Its read-back shows that at once, with no
// configuration poll: the reset counts as one (the charger off first, the
// limit again), and the same car charges again under the new limit.
TEST_F(BoardReset, ALimitationTheBoardUndoesIsSetAgainAtItsReadBack)
{
    resetBridge = testtools::scaled(8000ms);
    intervals.configUpdateInterval = 0;
    chargeACarWithoutAClock();
    ASSERT_FALSE(HasFatalFailure());
    simulator->setBootTime(0ms);
    rebootAt("curr_lim", kexsim::Fault::RebootAfterReply);
    powerBoard->setCurrentLimit(Units::Current(8000));
    EXPECT_TRUE(eventually([&] {
        const kexsim::BoardState board = simulator->state();
        return board.boots == 1u && board.chargerEnabled && board.current_dA[0] == 80u;
    })) << record();
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    EXPECT_EQ(journal.countContaining("PowerBoard reports the current limit 32000 mA when it is read back, not the "
                                      "8000 mA set last: setting it again at once"),
              1u);
}

// A faulty board acknowledges every limit and keeps its reset limit, 32 A.
// The read-back of the first limit given takes it for a board that started
// anew; the read-back of the limit that goes again after it finds the same
// and takes it for what it is: one warning, the charger off (the
// acknowledgements count for nothing) and no "enable" tried, no set-up that
// starts again and again, nor a limit sent at every poll. Its limit is read
// at every status poll meanwhile.
TEST_F(BoardReset, ABoardThatTakesNoLimitIsWarnedAboutOnceAndItsChargerStaysOff)
{
    // No limit sent again at the pace while the test looks: what it sees
    // is what the readings cause.
    limitResendPace = std::chrono::hours(1);
    grantACarOnABoardThatTakesNoLimit(0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return simulator->state().current_dA[0] == 320u; }));  // no limit given yet
    const std::size_t from = mark();
    powerBoard->setCurrentLimit(Units::Current(10000));
    const std::string warning = "PowerBoard acknowledges the current limit 10000 mA but reports its reset current "
                                "limit 32000 mA again: it does not take its limit";
    const auto warned = [&] {
        const auto warnings = journal.messages(LOG_WARNING);
        return std::count_if(warnings.begin(), warnings.end(),
                             [&](const std::string& m) { return m.find(warning) != std::string::npos; });
    };
    ASSERT_TRUE(eventually([&] { return warned() == 1; }));
    // The set-up of the reset that the first read-back showed runs to its
    // end; then no limit goes again, while its limit is read at every poll.
    ASSERT_TRUE(quietFor(6, "curr_lim")) << requestsSince(from);
    powerBoard->awaitChargerFollowed();
    EXPECT_FALSE(simulator->state().chargerEnabled);
    EXPECT_FALSE(first(from, "enable")) << requestsSince(from);
    const std::size_t settled = mark();
    ASSERT_TRUE(statusPolls(settled, 6));
    EXPECT_GE(count("getcfg_ext", settled), 5u) << requestsSince(settled);
    EXPECT_LE(count("getcfg_ext", settled), count("status_ext", settled) + 1) << requestsSince(settled);
    EXPECT_FALSE(simulator->state().chargerEnabled);
    EXPECT_EQ(warned(), 1);
    EXPECT_EQ(journal.countContaining("during its set-up: setting it up again"), 0u);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);

    // It starts anew, shown by its clock: that explains nothing of its limit.
    // The set-up after it finds the same again (at debug now), and nothing
    // loops: no limit sent again and again.
    const std::size_t rebooted = mark();
    simulator->reboot();
    ASSERT_TRUE(eventually([&] { return simulator->state().boots == 1u; }));
    ASSERT_TRUE(eventually([&] { return journal.countContaining("its clock went back") >= 1u; },
                           testtools::outlasting(readTimeout())));
    ASSERT_TRUE(quietFor(10, "curr_lim")) << requestsSince(rebooted);
    // A lost frame leaves no limit held: nothing to send for that either.
    rebootAt("status_ext", kexsim::Fault::Silence);
    ASSERT_TRUE(polled(10));
    powerBoard->awaitChargerFollowed();
    const std::size_t lost = mark();
    ASSERT_TRUE(polled(10));
    EXPECT_EQ(count("curr_lim", lost), 0u) << requestsSince(lost);
    EXPECT_EQ(warned(), 1);
    EXPECT_FALSE(simulator->state().chargerEnabled);
}

// The same board, polled: once it takes the limit it acknowledges, the
// configuration poll sees it, and the charger follows the grant again.
TEST_F(BoardReset, ABoardThatTakesItsLimitAgainIsSeenAtTheConfigurationPoll)
{
    grantACarOnABoardThatTakesNoLimit(200);
    ASSERT_FALSE(HasFatalFailure());
    powerBoard->setCurrentLimit(Units::Current(10000));
    ASSERT_TRUE(eventually([&] { return journal.countContaining("it does not take its limit") >= 1u; }));
    ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
    simulator->modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
    EXPECT_TRUE(eventually([&] {
        const kexsim::BoardState board = simulator->state();
        return board.chargerEnabled && board.current_dA[0] == 100u;
    })) << record();
    EXPECT_TRUE(journal.contains(LOG_INFO, "PowerBoard reports the current limit 10000 mA it acknowledged: it takes its "
                                           "limits again"));
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
}

// A limit of 32 A, the board's reset limit, that the board takes but never
// acknowledges: the call fails, and the read-back after the silence shows
// 32 A. That is the limit the board may have taken, no sign that it started
// anew: the car charging there keeps its identity and no set-up runs.
TEST_F(BoardReset, AnUnacknowledgedLimitThatTheBoardTookIsNoSignOfAReset)
{
    resetBridge = 100ms;  // a reset taken as one would count the car as another
    readTimeoutMs = shortReadTimeoutMs;
    intervals.configUpdateInterval = 0;
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    kexsim::FaultSettings only = simulator->faultSettings();
    only.onlyCommand = "curr_lim";
    simulator->setFaultSettings(only);
    simulator->setFault(kexsim::Fault::NoAck, kexsim::FaultMode::Always);
    EXPECT_ANY_THROW(powerBoard->resetCurrentLimit());
    simulator->clearFaults();
    ASSERT_TRUE(reached([&] { return powerBoard->getCurrentLimit().value == 32000; }));
    ASSERT_TRUE(polled(6));
    powerBoard->awaitChargerFollowed();
    EXPECT_EQ(simulator->state().currentLimit_dA, 320u);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    EXPECT_EQ(journal.countContaining("started anew"), 0u);
    EXPECT_EQ(journal.countContaining("as after a reboot"), 0u);
}

namespace {

// When a board without a clock starts anew unseen under a granted car.
enum class Unseen {
    AfterTheEnable,   // right after it answered the grant's "enable"
    DuringTheCharge,  // between two exchanges, while the car draws
};

struct LostEnableCase {
    const char* name;
    Unseen when;
};

void PrintTo(const LostEnableCase& c, std::ostream* out) { *out << c.name; }

class LostEnable : public BoardReset, public testing::WithParamInterface<LostEnableCase> {};

}  // namespace

// A board without a clock starts anew unseen under a granted car, while its
// configuration is not polled: right after it answered the grant's
// "enable" (the limit after it puts the car's 10 A back, so no reading of
// the limit shows the reset), or between two exchanges during the charge.
// It comes back with its charger off, and its status readings show the
// charger idle under the car. The first such reading after the board's own
// step counts as a reset: the car read right before and after it keeps its
// identity and charges again on its grant, the limit right before and
// after the "enable"; no fault of the board is reported.
TEST_P(LostEnable, TheFirstIdleReadingUnderTheCarIsAResetAndTheCarChargesAgain)
{
    const LostEnableCase& c = GetParam();
    resetBridge = testtools::scaled(8000ms);
    enableSettle = 100ms;
    intervals.configUpdateInterval = 0;
    chargeACarWithoutAClock();
    ASSERT_FALSE(HasFatalFailure());
    simulator->setBootTime(0ms);
    const std::size_t from = mark();
    if (c.when == Unseen::AfterTheEnable) {
        powerBoard->onAuthorisation({0, identity});
        ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
        ASSERT_TRUE(polled(2));
        rebootAt("enable", kexsim::Fault::RebootAfterReply);
        powerBoard->onAuthorisation({1, identity});
    } else {
        simulator->reboot();
    }
    ASSERT_TRUE(eventually([&] { return simulator->state().boots == 1u; }));
    EXPECT_TRUE(eventually([&] {
        const kexsim::BoardState board = simulator->state();
        return board.chargerEnabled && board.current_dA[0] == 100u;
    })) << record() << requestsSince(from);
    EXPECT_EQ(simulator->state().boots, 1u);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    // Set up as after a reboot; or, should the reset meet a set-up in
    // progress, that one starts again.
    EXPECT_TRUE(journal.contains(LOG_WARNING, "PowerBoard: its charger is idle under the vehicle though it was told "
                                              "to enable it, as after a reboot: setting the current limit 10000 mA "
                                              "set last again, then the rest of its set-up") ||
                journal.contains(LOG_WARNING, "PowerBoard: its charger is idle under the vehicle though it was told "
                                              "to enable it, during its set-up: setting it up again"));
    EXPECT_EQ(journal.countContaining("does not switch it on"), 0u);
    // Every "enable" since between two limits of the car's.
    ASSERT_TRUE(polled(2));
    EXPECT_GE(enablesBetweenLimits(from, "100"), 1u);
}

INSTANTIATE_TEST_SUITE_P(WithoutAClock, LostEnable,
                         testing::Values(LostEnableCase{"AfterTheEnable", Unseen::AfterTheEnable},
                                         LostEnableCase{"DuringTheCharge", Unseen::DuringTheCharge}),
                         [](const testing::TestParamInfo<LostEnableCase>& param) {
                             return std::string(param.param.name);
                         });

// A faulty board that keeps its charger idle under the car whatever it is
// told. The first idle reading after the grant's "enable" counts as a reset,
// and the "enable" goes again after the board's set-up; idle again, it has
// started anew again or does not switch its charger on: warned about once,
// set up and enabled again at once, then after the third loss's wait, then
// at the later pace: at most one "enable" (and one set-up) per `later`, no
// loop. A reading of its charger on ends the episode.
TEST_F(BoardReset, ABoardThatKeepsItsChargerIdleIsAskedAgainAtAPaceAndWarnedAboutOnce)
{
    resetBridge = testtools::scaled(8000ms);
    enableSettle = 100ms;
    lostEnableThird = 300ms;
    lostEnableLater = 800ms;
    intervals.configUpdateInterval = 0;
    start([](kexsim::BoardState& s) {
        s.chargerShowsEnable = false;
        s.pilotState = 1;
    });
    ASSERT_TRUE(eventually([&] { return record().find("\"PlugCycles\":") != std::string::npos; })) << record();
    identity = powerBoard->getVehicleSession();
    const std::size_t from = mark();
    powerBoard->onAuthorisation({1, identity});
    const auto enables = [&] {
        std::vector<kexsim::LoggedRequest> found;
        for (const auto& r : simulator->requests())
            if (r.index >= from && r.command == "enable" && r.outcome == kexsim::Outcome::Answered)
                found.push_back(r);
        return found;
    };
    ASSERT_TRUE(eventually([&] { return enables().size() >= 6; }, 20s))
        << requestsSince(from);
    const auto all = enables();
    const auto gap = [&](std::size_t i) { return all[i].frameStart - all[i - 1].frameStart; };
    EXPECT_GE(gap(3), *lostEnableThird) << requestsSince(from);
    EXPECT_GE(gap(4), *lostEnableLater) << requestsSince(from);
    EXPECT_GE(gap(5), *lostEnableLater) << requestsSince(from);
    const auto warned = [&](const std::string& text) {
        const auto warnings = journal.messages(LOG_WARNING);
        return std::count_if(warnings.begin(), warnings.end(),
                             [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    const std::string warning = "PowerBoard reports its charger idle under the vehicle again after it was told to "
                                "enable it again: it has started anew again, or it does not switch it on";
    EXPECT_EQ(warned(warning), 1);
    // The set-ups of the first two at warning, the later ones at debug.
    EXPECT_EQ(warned("as after a reboot"), 2);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);

    // It switches on: the episode ends, and nothing more is asked.
    simulator->modify([](kexsim::BoardState& s) {
        s.chargerShowsEnable = true;
        if (s.chargerEnabled)
            s.chargerState = 1;
    });
    ASSERT_TRUE(eventually([&] {
        return journal.contains(LOG_INFO, "PowerBoard reports its charger on under the vehicle again: it holds its "
                                          "enable");
    })) << requestsSince(from);
    const std::size_t on = mark();
    ASSERT_TRUE(eventually([&] { return count("status_ext", on) >= 10; }, 10s));
    EXPECT_EQ(count("enable", on), 0u) << requestsSince(on);
    EXPECT_EQ(warned(warning), 1);
}

namespace {

class ResetsInARow : public BoardReset, public testing::WithParamInterface<unsigned> {};

}  // namespace

// A board without a clock starts anew right after it answered the grant's
// "enable", and again right after each "enable" that tessard sends again
// for it: twice or three times in a row. The second is taken as a reset at
// once, the third after the pace's wait; each time the car, read right
// before and after, goes on: it charges at its limit again on its grant,
// every "enable" between two limits.
TEST_P(ResetsInARow, TheCarChargesAgainAfterEachOfThem)
{
    const unsigned resets = GetParam();
    resetBridge = testtools::scaled(8000ms);
    enableSettle = 100ms;
    lostEnableThird = 300ms;
    lostEnableLater = std::chrono::hours(1);
    intervals.configUpdateInterval = 0;
    chargeACarWithoutAClock();
    ASSERT_FALSE(HasFatalFailure());
    simulator->setBootTime(0ms);
    powerBoard->onAuthorisation({0, identity});
    ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
    ASSERT_TRUE(polled(2));
    const std::size_t from = mark();
    rebootAt("enable", kexsim::Fault::RebootAfterReply);
    powerBoard->onAuthorisation({1, identity});
    for (unsigned boot = 1; boot < resets; ++boot) {
        ASSERT_TRUE(eventually([&] { return simulator->state().boots == boot; })) << requestsSince(from);
        rebootAt("enable", kexsim::Fault::RebootAfterReply);
    }
    ASSERT_TRUE(eventually([&] { return simulator->state().boots == resets; })) << requestsSince(from);
    const auto last = simulator->waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index >= from && r.command == "enable"; }, 0ms);
    EXPECT_TRUE(eventually([&] {
        const kexsim::BoardState board = simulator->state();
        return board.chargerEnabled && board.current_dA[0] == 100u;
    })) << record() << requestsSince(from);
    EXPECT_EQ(simulator->state().boots, resets);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    // The third loss waited for its turn after the "enable" it followed.
    if (resets == 3) {
        std::vector<kexsim::LoggedRequest> enables;
        for (const auto& r : simulator->requests())
            if (r.index >= from && r.command == "enable" && r.outcome == kexsim::Outcome::Answered)
                enables.push_back(r);
        ASSERT_EQ(enables.size(), 4u) << requestsSince(from);
        EXPECT_GE(enables[3].frameStart - enables[2].frameStart, *lostEnableThird);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(journal.count("PowerBoard reports its charger idle under the vehicle again after it was told to enable "
                            "it again: it has started anew again, or it does not switch it on. It is set up again "
                            "now, and while it stays so after 300 ms and then every 3600000 ms",
                            LOG_WARNING),
              1u);
    ASSERT_TRUE(polled(2));
    EXPECT_EQ(enablesBetweenLimits(from, "100"), resets + 1);
}

INSTANTIATE_TEST_SUITE_P(WithoutAClock, ResetsInARow, testing::Values(2u, 3u),
                         [](const testing::TestParamInfo<unsigned>& param) {
                             return param.param == 2 ? std::string("Twice") : std::string("ThreeTimes");
                         });

// A board without a clock starts anew unseen under a charging car, and
// within the same reading that car leaves and another plugs in: the board's
// charger is found off under a vehicle. The reset goes through the rules
// for another car first: the count the set-up reads shows the plug-in, so
// the vehicle there is another one, and the earlier car's grant enables
// nothing, not even for a moment. Its own grant does.
TEST_F(BoardReset, ACarSwappedWhileTheChargerIsFoundOffDoesNotChargeOnTheEarlierCarsGrant)
{
    resetBridge = testtools::scaled(8000ms);
    enableSettle = 100ms;
    intervals.configUpdateInterval = 0;
    chargeACarWithoutAClock();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t swapped = mark();
    simulator->modify([](kexsim::BoardState& s) {
        kexsim::applyBoot(s);
        ++s.plugCycles;
    });
    ASSERT_TRUE(eventually([&] { return powerBoard->getVehicleSession() != identity; })) << record();
    expectTheEarlierGrantEnablesNothing(swapped);
    ASSERT_FALSE(HasFatalFailure());
    expectItsOwnGrantChargesIt();
}

// A board acknowledges a lower limit, 8 A, and keeps the 12 A it had. Its
// read-back shows that as the exchange after the acknowledgement, and the
// "disable" is the one after that: the car draws 12 A for two exchanges at
// most. Warned about once. The charger stays off while the board keeps
// 12 A; the limit goes again (the same 8 A asked again is sent, not
// skipped), and once the board takes it, the charger goes on again: the
// limit, the "enable", the limit.
TEST_F(BoardReset, ABoardThatKeepsAHigherLimitThanItAcknowledgedIsSwitchedOffUntilItTakesIt)
{
    start([](kexsim::BoardState& s) {
        s.vehicleFollowsCharger = true;
        s.pilotState = 1;
    });
    powerBoard->setCurrentLimit(Units::Current(12000));
    ASSERT_TRUE(eventually([&] { return record().find("\"PlugCycles\":") != std::string::npos; })) << record();
    identity = powerBoard->getVehicleSession();
    powerBoard->onAuthorisation({1, identity});
    ASSERT_TRUE(eventually([&] { return simulator->state().current_dA[0] == 120u; }));
    powerBoard->awaitChargerFollowed();
    simulator->modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
    const std::size_t from = mark();
    powerBoard->setCurrentLimit(Units::Current(8000));
    const auto acknowledged = first(from, "curr_lim,80", 10s);
    const auto disable = first(from, "disable", 10s);
    ASSERT_TRUE(acknowledged && disable) << requestsSince(from);
    EXPECT_LE(disable->index, acknowledged->index + 2) << requestsSince(from);
    const std::string warning = "PowerBoard reports the current limit 12000 mA, above the 8000 mA it acknowledged: "
                                "it does not hold its limit; the charger stays off until it reports the limit it was "
                                "given";
    EXPECT_EQ(journal.count(warning, LOG_WARNING), 1u);
    ASSERT_TRUE(polled(6));
    powerBoard->awaitChargerFollowed();
    EXPECT_FALSE(simulator->state().chargerEnabled);
    EXPECT_EQ(simulator->state().current_dA[0], 0u);
    // Not held: asked again, it goes again.
    const std::size_t asked = mark();
    powerBoard->setCurrentLimit(Units::Current(8000));
    EXPECT_TRUE(first(asked, "curr_lim,80", 10s));
    EXPECT_EQ(journal.countContaining("no need to set CurrentLimit"), 0u);

    simulator->modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
    EXPECT_TRUE(eventually([&] {
        const kexsim::BoardState board = simulator->state();
        return board.chargerEnabled && board.current_dA[0] == 80u;
    })) << requestsSince(from);
    EXPECT_TRUE(journal.contains(LOG_INFO, "PowerBoard reports the current limit 8000 mA it acknowledged: it takes "
                                           "its limits again"));
    ASSERT_TRUE(polled(2));
    EXPECT_EQ(enablesBetweenLimits(from, "80"), 1u) << requestsSince(from);
    EXPECT_EQ(journal.count(warning, LOG_WARNING), 1u);
}

// The update side's DisableCharger while a grant's "enable" has its limit
// at the board, answered late: the "enable" never goes out, and the charger
// stays off (the grant in force then enables nothing more).
TEST_F(BoardReset, TheUpdateSidesSwitchOffWhileTheLimitBeforeAnEnableIsOutLeavesNoEnable)
{
    start([](kexsim::BoardState& s) {
        s.vehicleFollowsCharger = true;
        s.pilotState = 1;
    });
    powerBoard->setCurrentLimit(Units::Current(10000));
    ASSERT_TRUE(eventually([&] { return record().find("\"PlugCycles\":") != std::string::npos; })) << record();
    identity = powerBoard->getVehicleSession();
    kexsim::FaultSettings late = simulator->faultSettings();
    late.onlyCommand = "curr_lim";
    late.lateReplyDelay = testtools::scaled(1000ms);
    simulator->setFaultSettings(late);
    simulator->setFault(kexsim::Fault::LateReply, kexsim::FaultMode::Once);
    const std::size_t from = mark();
    powerBoard->onAuthorisation({1, identity});
    // At the board, its answer not written yet.
    ASSERT_TRUE(eventually([&] {
        const auto log = simulator->requests();
        return std::any_of(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index >= from && r.command == "curr_lim" && !r.done;
        });
    }));
    powerBoard->disableCharger();
    powerBoard->awaitChargerFollowed();
    ASSERT_TRUE(polled(6));
    powerBoard->onAuthorisation({1, identity});  // the same grant, read again
    powerBoard->awaitChargerFollowed();
    ASSERT_TRUE(polled(3));
    EXPECT_FALSE(first(from, "enable")) << requestsSince(from);
    EXPECT_TRUE(first(from, "disable")) << requestsSince(from);
    EXPECT_FALSE(simulator->state().chargerEnabled);
    EXPECT_EQ(simulator->state().current_dA[0], 0u);
}

// The update side's DisableCharger, then the board's reset (its firmware
// update): the charger stays off until the board's next set-up, which
// re-applies the availability as every set-up does; the granted car then
// charges again, the limit right before and after the "enable". Before the
// reset the same grant read again enables nothing.
TEST_F(BoardReset, TheUpdateSidesSwitchOffLastsUntilTheBoardsNextSetUp)
{
    resetBridge = testtools::scaled(8000ms);
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t from = mark();
    powerBoard->disableCharger();
    EXPECT_FALSE(simulator->state().chargerEnabled);
    ASSERT_TRUE(polled(6));
    powerBoard->onAuthorisation({1, identity});  // the same grant, read again
    powerBoard->awaitChargerFollowed();
    ASSERT_TRUE(polled(3));
    EXPECT_FALSE(first(from, "enable")) << requestsSince(from);
    EXPECT_EQ(simulator->state().current_dA[0], 0u);

    powerBoard->triggerPowerBoardReset();
    // The boot may cost the set-up's first exchange its first attempt's read.
    EXPECT_TRUE(eventually(
        [&] {
            const kexsim::BoardState board = simulator->state();
            return board.boots == 1u && board.chargerEnabled && board.current_dA[0] == 100u;
        },
        testtools::outlasting(readTimeout())))
        << requestsSince(from);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    EXPECT_TRUE(journal.contains(LOG_INFO, "The PowerBoard's set-up since the switch-off the update side asked for "
                                           "has run: the charger follows the availability and gatewarden's "
                                           "authorisation again"));
    ASSERT_TRUE(polled(2));
    EXPECT_EQ(enablesBetweenLimits(from, "100"), 1u);
}

// A board without a clock starts anew right after it answered the grant's
// "enable" and stays deaf longer than the reset bridge: the limit after the
// "enable" goes unanswered twice in its silence, which the link survives.
// The status reading comes right after the board's first answer (only a
// switch-off or the limit may go before it) and shows its charger idle under
// the car. The board's silence does not count toward the bridge: the same
// car, its grant kept, charging again.
TEST_F(BoardReset, ABoardDeafAfterTheEnableKeepsItsCarWhenItAnswersWithinWhatTheLinkSurvives)
{
    resetBridge = 1000ms;
    enableSettle = 100ms;
    readTimeoutMs = 1000;
    intervals.configUpdateInterval = 0;
    chargeACarWithoutAClock();
    ASSERT_FALSE(HasFatalFailure());
    powerBoard->onAuthorisation({0, identity});
    ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
    ASSERT_TRUE(polled(2));
    simulator->setBootTime(1500ms);
    const std::size_t from = mark();
    rebootAt("enable", kexsim::Fault::RebootAfterReply);
    powerBoard->onAuthorisation({1, identity});
    ASSERT_TRUE(eventually([&] { return simulator->state().boots == 1u; }));
    EXPECT_TRUE(eventually([&] {
        const kexsim::BoardState board = simulator->state();
        return board.chargerEnabled && board.current_dA[0] == 100u;
    }, 20s)) << record() << requestsSince(from);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    EXPECT_TRUE(sameCarLogged("its charger is idle under the vehicle though it was told to enable it"));
    // Deaf to the limit after the "enable": its first answer after it, then
    // the status reading.
    const auto deaf = simulator->waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index > from && r.outcome == kexsim::Outcome::Booting; }, 0ms);
    ASSERT_TRUE(deaf) << requestsSince(from);
    const auto answer = simulator->waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index > deaf->index && r.outcome == kexsim::Outcome::Answered; },
        0ms);
    const auto reading = first(deaf->index, "status_ext");
    ASSERT_TRUE(answer && reading) << requestsSince(from);
    EXPECT_LE(reading->index, answer->index + 2) << requestsSince(from);
}

// Readings of the board's limit and of the current drawn against the limit
// wanted, on a board whose car charges at the limit it gets.
class LimitHeld : public BoardReset {
protected:
    // A car plugged in, granted, charging at `mA` (the limit's read-back
    // and the "enable" done).
    void chargeAt(std::int32_t mA, const Board& board = {})
    {
        start([&](kexsim::BoardState& s) {
            s.vehicleFollowsCharger = true;
            s.pilotState = 1;
            if (board)
                board(s);
        });
        powerBoard->setCurrentLimit(Units::Current(mA));
        ASSERT_TRUE(eventually([&] { return record().find("\"PlugCycles\":") != std::string::npos; })) << record();
        identity = powerBoard->getVehicleSession();
        powerBoard->onAuthorisation({1, identity});
        ASSERT_TRUE(eventually([&] { return simulator->state().current_dA[0] == static_cast<unsigned>(mA / 100); }));
        // The limit after the "enable", and its read-back (ahead of the polls).
        powerBoard->awaitChargerFollowed();
        ASSERT_TRUE(polled(1));
    }
    bool chargingAt(unsigned dA)
    {
        return eventually([&] {
            const kexsim::BoardState board = simulator->state();
            return board.chargerEnabled && board.current_dA[0] == dA;
        });
    }
    // The board stops taking the limits it acknowledges, and is given the
    // lower limits `mAs` in a row: it is off within two exchanges.
    void keepsItsLimitWhenLowered(std::initializer_list<std::int32_t> mAs)
    {
        simulator->modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
        const std::size_t from = mark();
        for (const std::int32_t mA : mAs)
            powerBoard->setCurrentLimit(Units::Current(mA));
        expectOffWithinTwoExchanges(from);
    }
    // The "disable" answered from `from` on, within two exchanges of the
    // board's last acknowledgement of a "curr_lim" before it.
    void expectOffWithinTwoExchanges(std::size_t from)
    {
        const auto disable = first(from, "disable", 10s);
        ASSERT_TRUE(disable) << requestsSince(from);
        std::optional<std::size_t> acknowledged;
        for (const auto& r : simulator->requests())
            if (r.index >= from && r.index < disable->index && r.command == "curr_lim" &&
                r.outcome == kexsim::Outcome::Answered)
                acknowledged = r.index;
        ASSERT_TRUE(acknowledged) << requestsSince(from);
        EXPECT_LE(disable->index, *acknowledged + 2) << requestsSince(from);
    }
};

// Two lower limits in a row to a board that acknowledges them and keeps
// the 12 A it had: each is read back at once, and the "disable" comes
// within two exchanges of the last acknowledgement before it. Limits given
// while it keeps it go out, but no "enable" is tried, nor a "disable" in
// its place.
TEST_F(LimitHeld, TwoLowerLimitsInARowThatTheBoardKeepsAboveSwitchItOffWithinTwoExchanges)
{
    chargeAt(12000);
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t from = mark();
    keepsItsLimitWhenLowered({10000, 8000});
    ASSERT_TRUE(polled(4));
    powerBoard->awaitChargerFollowed();
    const std::size_t off = mark();
    for (const std::int32_t mA : {7000, 9000, 6500, 8500})
        powerBoard->setCurrentLimit(Units::Current(mA));
    powerBoard->awaitChargerFollowed();
    ASSERT_TRUE(statusPolls(off, 4));
    EXPECT_FALSE(simulator->state().chargerEnabled);
    EXPECT_EQ(count("enable", from), 0u) << requestsSince(from);
    EXPECT_EQ(count("disable", off), 0u) << requestsSince(off);
    EXPECT_GE(count("curr_lim", off), 4u) << requestsSince(off);
}

// The limit before a grant's "enable" to a board that acknowledges it and
// keeps the higher limit it had: read back before the "enable", which then
// goes out as "disable"; no "enable" while the board keeps it, and no
// "disable" in place of one again and again. Once the board takes its
// limits again (the configuration poll sends the limit again), the charger
// goes on: the limit, the "enable", the limit.
TEST_F(LimitHeld, ALimitBeforeAnEnableThatTheBoardKeepsAboveLeavesTheChargerOff)
{
    chargeAt(12000);
    ASSERT_FALSE(HasFatalFailure());
    powerBoard->onAuthorisation({0, identity});
    ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
    simulator->modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
    powerBoard->setCurrentLimit(Units::Current(8000));
    const std::size_t from = mark();
    powerBoard->onAuthorisation({1, identity});
    powerBoard->awaitChargerFollowed();
    ASSERT_TRUE(statusPolls(from, 10));
    EXPECT_EQ(count("enable", from), 0u) << requestsSince(from);
    EXPECT_LE(count("disable", from), 1u) << requestsSince(from);
    EXPECT_FALSE(simulator->state().chargerEnabled);

    const std::size_t taken = mark();
    simulator->modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
    EXPECT_TRUE(chargingAt(80)) << requestsSince(taken);
    ASSERT_TRUE(polled(2));
    EXPECT_EQ(enablesBetweenLimits(taken, "80"), 1u);
}

// A board whose limit rises on its own under a charging car (12 A, then
// 16 A; its status readings show the car drawing 16 A): beyond the car's
// follow time the limit is read at once, the charger goes off, the limit
// goes again, and the car charges at 12 A again. A car that follows a lower
// limit within its follow time is no sign.
TEST_F(LimitHeld, ALimitThatRisesOnItsOwnIsSwitchedOffOnTheCurrentDrawnAndSetAgain)
{
    intervals.configUpdateInterval = 0;  // no configuration poll to read the limit
    // The car draws 16 A at the board's 16 A, and follows 12 A only after
    // a moment shorter than its follow time: the follow time must hold
    // that moment.
    std::size_t lowered = 0;
    const bool held = testtools::inGrowingWindows(1s, 8s, [&](std::chrono::seconds window) {
        if (powerBoard)
            forgetTheAttempt();
        drawFollowTime = window;
        chargeAt(16000);
        if (HasFatalFailure())
            return true;
        simulator->modify([](kexsim::BoardState& s) { s.vehicleFollowsCharger = false; });
        const bool charging = polled(3);
        EXPECT_TRUE(charging);
        lowered = mark();
        const auto given = std::chrono::steady_clock::now();
        powerBoard->setCurrentLimit(Units::Current(12000));
        const bool lower = polled(1);
        EXPECT_TRUE(lower);
        simulator->modify([](kexsim::BoardState& s) { s.current_dA = {120, 120, 120}; });
        return !charging || !lower || std::chrono::steady_clock::now() < given + window;
    });
    ASSERT_TRUE(held);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(statusPolls(mark(), 10));
    EXPECT_EQ(count("disable", lowered), 0u) << requestsSince(lowered);
    EXPECT_EQ(journal.countContaining("longer than a vehicle takes to follow a lower limit"), 0u);

    // Now the board's limit rises to 16 A, and the car with it.
    const std::size_t risen = mark();
    simulator->modify([](kexsim::BoardState& s) {
        s.vehicleFollowsCharger = true;
        s.currentLimit_dA = 160;
    });
    EXPECT_TRUE(eventually([&] { return first(risen, "disable").has_value(); },
                           testtools::outlasting(*drawFollowTime)))
        << requestsSince(risen);
    EXPECT_TRUE(journal.contains(LOG_INFO, "PowerBoard reports 16000 mA drawn, above the 12000 mA wanted, longer than "
                                           "a vehicle takes to follow a lower limit: reading its current limit"));
    EXPECT_EQ(journal.countContaining("PowerBoard reports the current limit 16000 mA, above the 12000 mA it "
                                      "reported: it does not hold its limit"),
              1u);
    EXPECT_TRUE(chargingAt(120)) << requestsSince(risen);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
}

// A board that takes an acknowledged limit one exchange late: its read-back
// still shows the limit before, and the charger goes off; the status poll's
// reading of the limit right after shows the limit, and the charger goes on
// again within a poll or two.
TEST_F(LimitHeld, ABoardThatTakesALimitLateChargesAgainWithinAPoll)
{
    chargeAt(12000);
    ASSERT_FALSE(HasFatalFailure());
    keepsItsLimitWhenLowered({8000});
    ASSERT_FALSE(HasFatalFailure());
    powerBoard->awaitChargerFollowed();
    const std::size_t late = mark();
    simulator->modify([](kexsim::BoardState& s) { s.currentLimit_dA = 80; });
    EXPECT_TRUE(chargingAt(80)) << requestsSince(late);
    const auto enable = first(late, "enable");
    ASSERT_TRUE(enable);
    const auto log = simulator->requests();
    EXPECT_LE(std::count_if(log.begin(), log.end(),
                            [&](const kexsim::LoggedRequest& r) {
                                return r.index >= late && r.index < enable->index && r.command == "status_ext";
                            }),
              3)
        << requestsSince(late);
    EXPECT_TRUE(journal.contains(LOG_INFO, "PowerBoard reports the current limit 8000 mA it acknowledged: it takes "
                                           "its limits again"));
}

// A board without a clock that keeps a higher limit than it acknowledged
// (the charger off for it) starts anew: its status poll's reading shows its
// reset limit, which is a reset as any other. The limit goes back and the
// same car charges again at it.
TEST_F(LimitHeld, AResetWhileTheBoardKeepsAHigherLimitIsAReset)
{
    resetBridge = testtools::scaled(8000ms);
    // Only the status polls read the limit: no configuration poll sends it
    // again, which a board fresh from its reset would take unread.
    intervals.configUpdateInterval = 0;
    chargeAt(12000, [](kexsim::BoardState& s) { s.clockKept = false; });
    ASSERT_FALSE(HasFatalFailure());
    keepsItsLimitWhenLowered({8000});
    ASSERT_FALSE(HasFatalFailure());
    powerBoard->awaitChargerFollowed();
    ASSERT_TRUE(polled(3));
    const std::size_t reset = mark();
    simulator->modify([](kexsim::BoardState& s) {
        kexsim::applyBoot(s);
        s.currentLimitTaken = true;
    });
    EXPECT_TRUE(chargingAt(80)) << requestsSince(reset);
    EXPECT_EQ(powerBoard->getVehicleSession(), identity);
    EXPECT_TRUE(sameCarLogged("it reports its reset current limit 32000 mA, not the 8000 mA set last"))
        << requestsSince(reset);
}

namespace {

// How a limit above 0 follows a pause at 0 A: lumend's
// RemoveChargingLimitations (the board's maximum), or a higher limit.
struct RaiseCase {
    const char* name;
    bool removed;
};

void PrintTo(const RaiseCase& c, std::ostream* out) { *out << c.name; }

class RaisedLimit : public LimitHeld, public testing::WithParamInterface<RaiseCase> {};

}  // namespace

// A limit raised after a pause at 0 A is read back as the exchange right
// after the board's acknowledgement, like every limit: the connector's
// CurrentLimit shows the board's new limit at once (signalled as changed),
// not at the configuration poll, which never comes here.
TEST_P(RaisedLimit, IsReadBackAndSignalledRightAfterTheAcknowledgement)
{
    const RaiseCase& c = GetParam();
    intervals.configUpdateInterval = 0;
    chargeAt(10000);
    ASSERT_FALSE(HasFatalFailure());
    powerBoard->setCurrentLimit(Units::Current(0));
    ASSERT_TRUE(reached([&] { return powerBoard->getCurrentLimit().value == 0; }));
    ASSERT_TRUE(polled(2));
    take(keyReports);
    const std::size_t from = mark();
    if (c.removed)
        powerBoard->resetCurrentLimit();
    else
        powerBoard->setCurrentLimit(Units::Current(16000));
    const std::string argument = c.removed ? "320" : "160";
    const std::int32_t expected = c.removed ? 32000 : 16000;
    const auto limit = first(from, "curr_lim," + argument, 10s);
    ASSERT_TRUE(limit) << requestsSince(from);
    const auto next = simulator->waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index == limit->index + 1; }, 10s);
    ASSERT_TRUE(next) << requestsSince(from);
    EXPECT_EQ(next->command, "getcfg_ext") << requestsSince(from);
    EXPECT_TRUE(reached([&] { return powerBoard->getCurrentLimit().value == expected; })) << requestsSince(from);
    EXPECT_TRUE(eventually([&] {
        const tessardtest::Lines reports = copy(keyReports);
        return std::any_of(reports.begin(), reports.end(),
                           [](const std::string& line) { return line.find(" CurrentLimit") != std::string::npos; });
    }));
}

INSTANTIATE_TEST_SUITE_P(AfterAPause, RaisedLimit,
                         testing::Values(RaiseCase{"RemoveChargingLimitations", true},
                                         RaiseCase{"AHigherLimit", false}),
                         [](const testing::TestParamInfo<RaiseCase>& param) { return std::string(param.param.name); });

// A car that reports more than the limit the board holds (its own meter, say:
// 16 A under 10 A) has the limit read once, however long it lasts; the
// limit read shows the one wanted. Only another limit wanted (and taken)
// asks again, once: past the car's follow time, and besides the read-back
// every limit gets.
TEST_F(LimitHeld, ACarThatReportsMoreThanAHeldLimitHasItReadOncePerLimit)
{
    drawFollowTime = 200ms;
    intervals.configUpdateInterval = 0;
    chargeAt(10000);
    ASSERT_FALSE(HasFatalFailure());
    // Marked before the change: the poll that has the limit read may follow
    // at once.
    const std::size_t from = mark();
    simulator->modify([](kexsim::BoardState& s) {
        s.vehicleFollowsCharger = false;
        s.current_dA = {160, 160, 160};
    });
    // Several follow times of status polls.
    ASSERT_TRUE(statusPolls(from, 40)) << requestsSince(from);
    EXPECT_EQ(count("getcfg_ext", from), 1u) << requestsSince(from);
    EXPECT_EQ(journal.countContaining("drawn, above the 10000 mA wanted, longer than a vehicle takes to follow a "
                                      "lower limit: reading its current limit"),
              1u);
    EXPECT_EQ(count("disable", from), 0u);

    const std::size_t lowered = mark();
    powerBoard->setCurrentLimit(Units::Current(8000));
    ASSERT_TRUE(statusPolls(lowered, 40)) << requestsSince(lowered);
    EXPECT_EQ(count("getcfg_ext", lowered), 2u) << requestsSince(lowered);
    EXPECT_EQ(count("disable", lowered), 0u);
    EXPECT_TRUE(simulator->state().chargerEnabled);
}

// The end of a pause at 0 A on a board that reports its charger idle (0)
// while the car draws nothing: the car resumes a moment after the limit
// came back, within its follow time. Its idle readings until then are no
// loss of the "enable": no reset, no "disable". A car that has not resumed
// once the follow time is over shows the loss as ever.
TEST_F(LimitHeld, AnIdleChargerWhileTheCarResumesAfterAPauseIsNoLostEnable)
{
    enableSettle = 100ms;
    intervals.configUpdateInterval = 0;
    const auto charging = [&] {
        start([](kexsim::BoardState& s) {
            s.chargerShowsEnable = false;
            s.pilotState = 2;
            s.chargerState = 2;
            s.current_dA = {100, 100, 100};
        });
        powerBoard->setCurrentLimit(Units::Current(10000));
        ASSERT_TRUE(eventually([&] { return record().find("\"PlugCycles\":") != std::string::npos; })) << record();
        identity = powerBoard->getVehicleSession();
        powerBoard->onAuthorisation({1, identity});
        ASSERT_TRUE(eventually([&] { return simulator->state().chargerEnabled; }));
        powerBoard->awaitChargerFollowed();
        ASSERT_TRUE(polled(3));
    };
    const auto pauses = [&](bool drawing) {
        simulator->modify([drawing](kexsim::BoardState& s) {
            s.chargerState = drawing ? 2 : 0;
            s.current_dA = drawing ? std::array<std::uint32_t, 3>{100, 100, 100} : std::array<std::uint32_t, 3>{};
        });
    };
    // The car resumes within its follow time: the follow time must hold
    // what the test does until then.
    std::size_t from = 0;
    const bool held = testtools::inGrowingWindows(2s, 16s, [&](std::chrono::seconds window) {
        if (powerBoard)
            forgetTheAttempt();
        drawFollowTime = window;
        charging();
        if (HasFatalFailure())
            return true;
        from = mark();
        powerBoard->setCurrentLimit(Units::Current(0));
        pauses(false);
        const bool paused = polled(5);
        EXPECT_TRUE(paused);
        const auto given = std::chrono::steady_clock::now();
        powerBoard->setCurrentLimit(Units::Current(10000));
        const bool idle = polled(5);  // idle under the car, within its follow time
        EXPECT_TRUE(idle);
        pauses(true);
        return !paused || !idle || std::chrono::steady_clock::now() < given + window;
    });
    ASSERT_TRUE(held);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(polled(5));
    EXPECT_EQ(count("disable", from), 0u) << requestsSince(from);
    EXPECT_EQ(journal.countContaining("its charger is idle under the vehicle"), 0u);
    EXPECT_TRUE(simulator->state().chargerEnabled);

    // Paused again, and the car does not resume.
    powerBoard->setCurrentLimit(Units::Current(0));
    pauses(false);
    ASSERT_TRUE(polled(3));
    powerBoard->setCurrentLimit(Units::Current(10000));
    EXPECT_TRUE(eventually(
        [&] {
            return journal.countContaining("its charger is idle under the vehicle though it was told to enable it") >
                   0;
        },
        testtools::outlasting(*drawFollowTime)))
        << requestsSince(from);
}

namespace {

class SwitchOffInAWatch : public BoardReset, public testing::WithParamInterface<unsigned> {};

}  // namespace

// The update side's DisableCharger comes while the set-up that the
// lost-enable watch decided runs (its first or its second loss, on a board
// that never shows its charger on), before that set-up reads the board. That
// set-up, decided before the call, does not end the switch-off: no "enable"
// after the call. A reset seen after it (the board's own, shown by its
// clock) does, once its set-up has run; so does a start of tessard.
TEST_P(SwitchOffInAWatch, OnlyASetUpDecidedAfterTheCallEndsIt)
{
    const unsigned loss = GetParam();
    resetBridge = testtools::scaled(8000ms);
    lostEnableThird = std::chrono::hours(1);
    lostEnableLater = std::chrono::hours(1);
    intervals.configUpdateInterval = 0;
    // The next set-up's clock set is answered late: the call comes while it
    // is at the board, before that set-up reads the board. At the second
    // loss that set-up follows the board's step after the "enable" sent
    // again: the step must hold the arming of the fault.
    std::size_t armed = 0;
    const bool held = testtools::inGrowingWindows(1s, 8s, [&](std::chrono::seconds window) {
        if (powerBoard)
            forgetTheAttempt();
        enableSettle = window;
        start([](kexsim::BoardState& s) {
            s.chargerShowsEnable = false;
            s.pilotState = 1;
        });
        const bool plugged = eventually([&] { return record().find("\"PlugCycles\":") != std::string::npos; });
        EXPECT_TRUE(plugged) << record();
        if (!plugged)
            return true;
        identity = powerBoard->getVehicleSession();
        const std::size_t granted = mark();
        std::optional<kexsim::LoggedRequest> again;  // the first loss's set-up's "enable"
        if (loss == 2) {
            powerBoard->onAuthorisation({1, identity});
            const bool twice = eventually(
                [&] {
                    std::size_t enables = 0;
                    for (const auto& r : simulator->requests())
                        if (r.index >= granted && r.command == "enable" && r.outcome == kexsim::Outcome::Answered &&
                            ++enables == 2)
                            again = r;
                    return again.has_value();
                },
                testtools::outlasting(*enableSettle));
            EXPECT_TRUE(twice) << requestsSince(granted);
            if (!twice)
                return true;
        }
        kexsim::FaultSettings late = simulator->faultSettings();
        late.onlyCommand = "systime";
        late.lateReplyDelay = testtools::scaled(500ms);
        simulator->setFaultSettings(late);
        simulator->setFault(kexsim::Fault::LateReply, kexsim::FaultMode::Once);
        armed = mark();
        if (loss == 1)
            powerBoard->onAuthorisation({1, identity});
        return !again || std::chrono::steady_clock::now() < again->replyStart + window;
    });
    ASSERT_TRUE(held);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually(
        [&] {
            const auto log = simulator->requests();
            return std::any_of(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
                return r.index >= armed && r.command == "systime";
            });
        },
        testtools::outlasting(*enableSettle)))
        << requestsSince(armed);
    const std::size_t called = mark();
    powerBoard->disableCharger();
    powerBoard->onAuthorisation({1, identity});  // the same grant, read again
    powerBoard->awaitChargerFollowed();
    ASSERT_TRUE(statusPolls(called, 10));
    EXPECT_EQ(count("enable", called), 0u) << requestsSince(called);
    EXPECT_FALSE(simulator->state().chargerEnabled);
    EXPECT_EQ(journal.count("The update side asks for the charger to be switched off: it stays off until a set-up of "
                            "the PowerBoard decided after this (a reset or a lost link seen from now on, or a start "
                            "of tessard) has run",
                            LOG_INFO),
              1u);
    EXPECT_EQ(journal.countContaining("The PowerBoard's set-up since the switch-off the update side asked for has run"),
              0u);

    const std::size_t after = mark();
    if (loss == 1) {
        simulator->reboot();
        // The boot may cost an exchange its first attempt's read.
        EXPECT_TRUE(eventually([&] { return first(after, "enable").has_value(); },
                               testtools::outlasting(readTimeout())))
            << requestsSince(after);
        EXPECT_TRUE(journal.contains(LOG_INFO, "The PowerBoard's set-up since the switch-off the update side asked "
                                               "for has run: the charger follows the availability and gatewarden's "
                                               "authorisation again"));
    } else {
        restart();
        powerBoard->onAuthorisation({1, identity});
        EXPECT_TRUE(eventually([&] { return first(after, "enable").has_value(); })) << requestsSince(after);
    }
}

INSTANTIATE_TEST_SUITE_P(LostEnable, SwitchOffInAWatch, testing::Values(1u, 2u),
                         [](const testing::TestParamInfo<unsigned>& param) {
                             return param.param == 1 ? std::string("AtTheFirstLoss") : std::string("AtTheSecondLoss");
                         });

namespace {

// How long the board is deaf as it starts anew, whether its count starts
// again from 0 (else it stays: the plug-in made in the silence not counted),
// and whether the car read right before and after goes on.
struct SilenceCase {
    const char* name;
    std::chrono::milliseconds silence;
    bool countZeroed;
    bool keeps;
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class SilentReset : public BoardReset, public testing::WithParamInterface<SilenceCase> {};

}  // namespace

// The board starts anew under a charging car and is deaf meanwhile; within
// the silence the car may have left and another taken its place, which
// neither its pilot nor its count shows (the count stays, or starts again
// from 0). The link timed at a tenth of the daemon's: 50 ms between
// exchanges, reads that wait 200 ms, a status poll every 200 ms; the reset
// bridge 1200 ms and the silence bound 900 ms (their tenths, and a margin
// for a loaded machine's slower exchanges). A board deaf no longer than a
// board that starts anew is (the attempts of one exchange) has its silence
// left out: the car read right before and after goes on. A silence longer
// than the bridge is not left out at all: the car there counts as another
// one, and the earlier car's grant enables nothing, not even for a moment.
// So too when the silence is long enough that the link is lost: the set-up
// that follows judges the car before the charger may go on.
TEST_P(SilentReset, LeavesOutOnlyASilenceNoLongerThanTheBound)
{
    const SilenceCase& c = GetParam();
    kexIntervalMs = 50;
    readTimeoutMs = 200;
    intervals.evseUpdateInterval = 200;
    intervals.chargeUpdateInterval = 200;
    intervals.configUpdateInterval = 0;
    resetBridge = 1200ms;
    resetSilenceBound = 900ms;
    start([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    chargeACar();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t reset = mark();
    simulator->setBootTime(c.silence);
    simulator->reboot();
    if (c.countZeroed)
        simulator->modify([](kexsim::BoardState& s) { s.plugCycles = 0; });
    if (c.keeps) {
        EXPECT_TRUE(eventually([&] {
            const kexsim::BoardState board = simulator->state();
            return board.chargerEnabled && board.current_dA[0] == 100u;
        })) << record() << requestsSince(reset);
        EXPECT_EQ(powerBoard->getVehicleSession(), identity);
        EXPECT_EQ(journal.countContaining("ms of the board's silence left out (the reset bridge: " +
                                          std::to_string(resetBridge->count()) +
                                          " ms): the same vehicle, its session goes on"),
                  1u);
        return;
    }
    // After the silence, the reads that end in it and a set-up.
    ASSERT_TRUE(eventually([&] { return powerBoard->getVehicleSession() != identity; },
                           testtools::outlasting(c.silence)))
        << requestsSince(reset);
    expectTheEarlierGrantEnablesNothing(reset);
}

INSTANTIATE_TEST_SUITE_P(
    WithASwapUnseen, SilentReset,
    testing::Values(SilenceCase{"Deaf300ms", 300ms, false, true}, SilenceCase{"Deaf450msCountZeroed", 450ms, true, true},
                    SilenceCase{"Deaf1200ms", 1200ms, false, false},
                    SilenceCase{"Deaf1500msCountZeroed", 1500ms, true, false},
                    SilenceCase{"Deaf2000ms", 2000ms, false, false},
                    SilenceCase{"Deaf2000msCountZeroed", 2000ms, true, false},
                    SilenceCase{"Deaf3000msTheLinkLost", 3000ms, false, false},
                    SilenceCase{"Deaf3000msTheLinkLostCountZeroed", 3000ms, true, false}),
    [](const testing::TestParamInfo<SilenceCase>& param) { return std::string(param.param.name); });
