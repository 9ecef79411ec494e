// The rules of the board's current limit, one row each: what the board is
// given, acknowledges, reports, and the signs that it may have lost it, in;
// what is held, whether the limit goes again, and what the readings tell,
// out.

#include "tessard/src/setup/BoardLimit.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>

#include <syslog.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using PowerBoardManager::BoardLimit;

namespace {

constexpr std::int32_t resetLimit_mA = 32000;

// One input.
struct Step {
    enum Kind {
        Before,      // the limit wanted before the start, as recorded: mA
        Give,        // the limit wanted: mA
        Keep,        // the same, not forced
        Ack,         // the limit wanted goes out and is acknowledged
        AckAfterSign,  // the same, a sign of a reset coming after its frame went out
        Fail,        // it goes out and fails after its retries
        Unanswered,  // an exchange went unanswered (inFlight: the limit's own frame)
        StartedAnew, // a sign of a reset; own: the evidence the last reading gave
        FellBack,    // the board fell back to its lost-link settings
        SetUp,       // readings of the board's limit: mA
        AfterLimit,
        AfterSilence,
        AtPoll,
        WhileOff,
    } kind;
    std::int32_t mA = 0;
    bool flag = false;  // Unanswered: the limit's frame; StartedAnew: its own evidence
};

Step before(std::int32_t mA) { return {Step::Before, mA}; }
Step give(std::int32_t mA) { return {Step::Give, mA}; }
Step keep(std::int32_t mA) { return {Step::Keep, mA}; }
Step ack() { return {Step::Ack}; }
Step ackAfterSign() { return {Step::AckAfterSign}; }
Step fail() { return {Step::Fail}; }
Step unanswered(bool limitsFrame = false) { return {Step::Unanswered, 0, limitsFrame}; }
Step startedAnew(bool ownEvidence = false) { return {Step::StartedAnew, 0, ownEvidence}; }
Step fellBack() { return {Step::FellBack}; }
Step setUp(std::int32_t mA) { return {Step::SetUp, mA}; }
Step readBack(std::int32_t mA) { return {Step::AfterLimit, mA}; }
Step afterSilence(std::int32_t mA) { return {Step::AfterSilence, mA}; }
Step poll(std::int32_t mA) { return {Step::AtPoll, mA}; }
Step whileOff(std::int32_t mA) { return {Step::WhileOff, mA}; }

using Keeps = BoardLimit::Keeps;
constexpr Keeps none = Keeps::Nothing;
constexpr Keeps resetLimit = Keeps::ResetLimit;
constexpr Keeps higher = Keeps::HigherLimit;

// What holds after the steps.
struct Outcome {
    bool held;
    bool behind;
    Keeps keeps;
    bool holdsWanted;
    bool evidence;  // the last reading gave reset evidence
    int notTakenWarnings;
    // Not in the rows' table: whether the last reading had the limit sent
    // at once.
    bool follow = false;
};

struct Row {
    const char* name;
    std::vector<Step> steps;
    Outcome expected;
};

// Gives `mA` to be sent, sends it and has the board acknowledge it;
// `beforeItEnded` runs between the acknowledgement and the end of the send
// (where its owner queues the read-back). The limit's number.
std::uint64_t acknowledge(BoardLimit& limit, std::int32_t mA,
                          const std::function<void(std::uint64_t)>& beforeItEnded = {})
{
    const std::uint64_t given = limit.give(Units::Current(mA), true);
    const auto send = limit.nextSend(false);
    if (!send)
        throw std::logic_error("nothing to send");
    limit.acknowledged(*send, limit.sending(*send));
    if (beforeItEnded)
        beforeItEnded(given);
    limit.ended(*send, true);
    return given;
}

// Runs the steps on a limit of its own; the outcome seen.
Outcome run(const std::vector<Step>& steps)
{
    testtools::JournalCapture journal;
    BoardLimit limit;
    Outcome seen{};
    std::string lastEvidence;
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::Before:
            limit.setBefore(Units::Current(step.mA));
            break;
        case Step::Give:
        case Step::Keep:
            limit.give(Units::Current(step.mA), step.kind == Step::Give);
            break;
        case Step::Ack:
        case Step::AckAfterSign:
        case Step::Fail: {
            const auto send = limit.nextSend(true);
            if (!send)
                throw std::logic_error("nothing to send");
            const std::uint64_t token = limit.sending(*send);
            if (step.kind == Step::AckAfterSign)
                limit.startedAnew("its clock went back");
            if (step.kind != Step::Fail) {
                limit.acknowledged(*send, token);
                limit.ended(*send, true);
            } else {
                limit.failed(*send, token, std::make_exception_ptr(std::runtime_error("no answer")));
            }
            break;
        }
        case Step::Unanswered:
            if (step.flag) {
                const auto send = limit.nextSend(true);
                (void)limit.sending(*send);
                limit.unanswered();
                limit.ended(*send, false);
            } else {
                limit.unanswered();
            }
            break;
        case Step::StartedAnew:
            limit.startedAnew(step.flag ? lastEvidence : std::string("its clock went back"));
            break;
        case Step::FellBack:
            limit.fellBack();
            break;
        default: {
            static const BoardLimit::Reading readings[] = {
                BoardLimit::Reading::SetUp, BoardLimit::Reading::AfterLimit, BoardLimit::Reading::AfterSilence,
                BoardLimit::Reading::AtPoll, BoardLimit::Reading::WhileOff};
            const auto verdict = limit.read(Units::Current(step.mA), Units::Current(resetLimit_mA),
                                            readings[step.kind - Step::SetUp]);
            seen.evidence = static_cast<bool>(verdict.resetEvidence);
            seen.follow = verdict.follow;
            lastEvidence = verdict.resetEvidence.value_or(std::string());
            break;
        }
        }
    }
    seen.held = limit.held();
    seen.behind = limit.behind();
    seen.keeps = limit.keeps();
    // Off for the limit: keeping another limit and holding none.
    EXPECT_EQ(limit.offForLimit(), seen.keeps != Keeps::Nothing && !seen.held);
    const auto wanted = limit.wanted();
    seen.holdsWanted = wanted && limit.holds(*wanted);
    // Warnings only: the same again is a debug line.
    for (const auto& message : journal.messages(LOG_WARNING))
        seen.notTakenWarnings += message.find("does not take its limit") != std::string::npos ||
                                         message.find("does not hold its limit") != std::string::npos
                                     ? 1
                                     : 0;
    return seen;
}

// held, behind, keeps, holdsWanted, evidence, notTakenWarnings
const Row rows[] = {
    // Acknowledgements.
    {"AnAcknowledgedLimitIsHeldAndNotSentAgain", {give(10000), ack()}, {true, false, none, true, false, 0}},
    {"ALowerLimitGivenIsNotHeldUntilItIsAcknowledged", {give(10000), ack(), give(8000)},
     {false, true, none, false, false, 0}},
    {"AHigherLimitGivenIsHeldByTheLowerOne", {give(10000), ack(), keep(12000)},
     {true, true, none, false, false, 0}},
    {"AForcedLimitGoesAgainWhateverTheBoardHas", {give(10000), ack(), give(10000)},
     {true, true, none, true, false, 0}},
    {"TheSameLimitKeptIsNotSentAgain", {give(10000), ack(), keep(10000)}, {true, false, none, true, false, 0}},
    {"AFailedSendLeavesTheHigherOfTheTwoAsCeiling", {give(10000), ack(), give(12000), fail()},
     {true, true, none, false, false, 0}},
    {"AFailedLowerLimitLeavesTheBoardAboveIt", {give(12000), ack(), give(8000), fail()},
     {false, true, none, false, false, 0}},
    // The first reading since the start.
    {"TheFirstReadingIsTheLimitWantedUntilOneIsGiven", {setUp(16000)}, {true, false, none, true, false, 0}},
    {"TheLimitWantedBeforeTheStartStandsForAHigherFirstReading", {before(8000), setUp(16000)},
     {false, true, none, false, false, 0}},
    {"... not for a lower one", {before(16000), setUp(10000)}, {true, false, none, true, false, 0}},
    // Unanswered exchanges.
    {"AnExchangeUnansweredLeavesNoLimitHeld", {give(10000), ack(), unanswered()},
     {false, true, none, false, false, 0}},
    {"AReadingAfterTheSilenceHoldsItAgain", {give(10000), ack(), unanswered(), afterSilence(10000)},
     {true, false, none, true, false, 0}},
    {"TheLimitsOwnFrameUnansweredLeavesItUnknown", {give(10000), ack(), give(8000), unanswered(true)},
     {false, true, none, false, false, 0}},
    {"AResetLimitAfterASilenceIsAReset", {give(10000), ack(), unanswered(), afterSilence(32000)},
     {false, true, none, false, true, 0}},
    // Resets.
    {"ASignOfAResetLeavesNoLimitKnown", {give(10000), ack(), startedAnew()},
     {false, true, none, false, false, 0}},
    {"AFallbackLeavesNoLimitKnown", {give(10000), ack(), fellBack()}, {false, true, none, false, false, 0}},
    // The answer that found the fallback was sent before it, and is judged
    // after it: the limit goes again all the same.
    {"AfterAFallbackItsDefaultLimitReadBackIsNoResetButALimitAboveTheOneWanted",
     {give(10000), ack(), fellBack(), ack(), readBack(32000)}, {false, true, higher, false, false, 1}},
    {"... until a reading shows another limit", {give(10000), ack(), fellBack(), ack(), readBack(10000), poll(32000)},
     {false, true, none, false, true, 0}},
    {"AFallbackSendsTheLimitAgainWhateverAReadingSaysBeforeIt", {give(10000), ack(), fellBack(), poll(10000)},
     {true, true, none, true, false, 0}},
    // A reading after the fallback that shows another limit than its
    // default ends what the fallback explains. (The answer that found the
    // fallback, sent before it, is no such reading: it is not handed in.)
    {"... its default read back after a reading of another limit is a reset",
     {give(10000), ack(), fellBack(), poll(10000), ack(), readBack(32000)}, {false, true, none, false, true, 0}},
    {"TheResetLimitRightAfterAnAcknowledgementIsAReset", {give(10000), ack(), readBack(32000)},
     {false, true, none, false, true, 0}},
    {"TheResetLimitAfterTheLimitWasReadIsAReset", {give(10000), ack(), poll(10000), poll(32000)},
     {false, true, none, false, true, 0}},
    {"AnAcknowledgementSentBeforeASignOfAResetCountsForNothing", {give(10000), ack(), give(8000), ackAfterSign()},
     {false, true, none, false, false, 0}},
    // A board that does not take the limits it acknowledges: its reset limit.
    {"TheResetLimitTwiceInARowIsABoardThatTakesNoLimit",
     {give(10000), ack(), readBack(32000), startedAnew(true), ack(), setUp(32000)},
     {false, true, resetLimit, false, false, 1}},
    {"AnotherSignOfAResetBetweenMakesItAResetAgain",
     {give(10000), ack(), readBack(32000), startedAnew(false), ack(), setUp(32000)},
     {false, true, none, false, true, 0}},
    {"ASilenceBetweenMakesItAResetAgain",
     {give(10000), ack(), readBack(32000), startedAnew(true), ack(), unanswered(), afterSilence(32000)},
     {false, true, none, false, true, 0}},
    {"ItsAcknowledgementsHoldNothing",
     {give(10000), ack(), readBack(32000), startedAnew(true), ack(), setUp(32000), ack()},
     {false, false, resetLimit, false, false, 1}},
    // A board that keeps a limit above the one it acknowledged.
    {"AReadingAboveTheAcknowledgedLimitIsABoardThatKeepsAHigherLimit", {give(12000), ack(), give(8000), ack(), readBack(12000)},
     {false, true, higher, false, false, 1}},
    {"AReadingAboveTheLimitReadIsOneToo", {give(8000), ack(), poll(8000), poll(12000)},
     {false, true, higher, false, false, 1}},
    {"ItsReadBackShowingTheOldLimitAgainSendsNothingMore",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(12000)},
     {false, false, higher, false, false, 1}},
    {"APollShowingTheOldLimitAgainHasTheLimitSentOnce",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(12000), poll(12000)},
     {false, true, higher, false, false, 1}},
    {"AReadingOfTheLimitItAcknowledgedHoldsItAgain",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(8000)},
     {true, false, none, true, false, 1}},
    {"ANewEpisodeIsWarnedAboutAgain",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(8000), poll(12000)},
     {false, true, higher, false, false, 2}},
    {"TheStatusPollsReadingOfTheSameLimitSendsNothingMore",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), whileOff(12000)},
     {false, false, higher, false, false, 1}},
    {"... another one has it sent again",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), whileOff(16000)},
     {false, true, higher, false, false, 1}},
    {"... the limit it acknowledged ends the episode",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), whileOff(8000)},
     {true, false, none, true, false, 1}},
    {"AResetLimitReadWhileItKeepsAHigherLimitIsAReset",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), poll(32000)},
     {false, true, none, false, true, 1}},
    {"... also at a read-back", {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(32000)},
     {false, true, none, false, true, 1}},
    {"... and a read-back of a lower limit than the one it kept is judged: it takes its limits again",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(8000)},
     {true, false, none, true, false, 1}},
    {"... also at the status poll's reading while it is off",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), whileOff(32000)},
     {false, true, none, false, true, 1}},
    // What is no such board.
    {"AReadingBeforeTheLowerLimitWentIsWhatItWasTold", {give(12000), ack(), poll(12000), give(8000), poll(12000)},
     {false, true, none, false, false, 0}},
    {"AReadingAboveTheLimitWhileNothingIsKnownIsNoSuchBoard", {give(8000), ack(), startedAnew(), poll(12000)},
     {false, true, none, false, false, 0}},
    {"AReadingBelowTheLimitIsHeld", {give(12000), ack(), poll(8000)}, {true, true, none, false, false, 0}},
};

// The rows in one program: each its own limit, as a table.
TEST(BoardLimitRules, GiveWhatIsHeldAndWhatGoesNext)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome seen = run(row.steps);
        EXPECT_EQ(seen.held, row.expected.held) << "held";
        EXPECT_EQ(seen.behind, row.expected.behind) << "behind";
        EXPECT_EQ(seen.keeps, row.expected.keeps) << "keeps";
        EXPECT_EQ(seen.holdsWanted, row.expected.holdsWanted) << "holds the limit wanted";
        EXPECT_EQ(seen.evidence, row.expected.evidence) << "reset evidence";
        EXPECT_EQ(seen.notTakenWarnings, row.expected.notTakenWarnings) << "warnings";
    }
}

// A reading that shows another limit than the one wanted has it sent at
// once.
TEST(BoardLimitRules, AReadingOfAnotherLimitHasItSentAtOnce)
{
    EXPECT_TRUE(run({give(10000), ack(), poll(12000)}).follow);
    EXPECT_TRUE(run({give(10000), ack(), poll(32000)}).follow);
    EXPECT_FALSE(run({give(10000), ack(), poll(10000)}).follow);
    EXPECT_FALSE(run({setUp(16000)}).follow);  // the first reading: the limit wanted
}

// A read of the limit queued earlier, as its turn comes: the read-back of a
// limit goes unless a later limit is to be sent (whose own read-back
// follows it), the draw's read goes only while no limit is to be sent.
TEST(BoardLimitRules, NoReadGoesAheadOfALimitToBeSent)
{
    BoardLimit limit;
    // The read-back is queued before the send has ended.
    const auto sendAndAcknowledge = [&](std::int32_t mA) {
        return acknowledge(limit, mA, [&](std::uint64_t given) { EXPECT_TRUE(limit.readDue(given)); });
    };
    const std::uint64_t lowered = sendAndAcknowledge(10000);
    EXPECT_TRUE(limit.readDue(lowered));
    EXPECT_TRUE(limit.readDue(std::nullopt));
    // A raised one too: every limit is read back.
    const std::uint64_t raised = sendAndAcknowledge(12000);
    EXPECT_TRUE(limit.readDue(raised));
    // A later limit given (its send queued behind the read-back): neither
    // the read-back of the one before nor the draw's read goes first.
    const std::uint64_t later = limit.give(Units::Current(7000), true);
    EXPECT_FALSE(limit.readDue(raised));
    EXPECT_FALSE(limit.readDue(std::nullopt));
    EXPECT_TRUE(limit.readDue(later));
    // The same limit kept, which needs no send, leaves them due.
    sendAndAcknowledge(7000);
    (void)limit.give(Units::Current(7000), false);
    EXPECT_TRUE(limit.readDue(later));
    EXPECT_TRUE(limit.readDue(std::nullopt));
}

// A board that keeps a higher limit: the status poll's reading of the same
// limit again sends nothing within the resend pace, and sends the limit
// again after it (a board that takes its limits once it is sent one).
TEST(BoardLimitRules, TheLimitGoesAgainToABoardThatKeepsAnotherOneAtTheResendPace)
{
    BoardLimit limit;
    const auto whileOff = [&](std::int32_t mA) {
        (void)limit.read(Units::Current(mA), Units::Current(resetLimit_mA), BoardLimit::Reading::WhileOff);
    };
    (void)acknowledge(limit, 12000);
    (void)acknowledge(limit, 8000);
    (void)limit.read(Units::Current(12000), Units::Current(resetLimit_mA), BoardLimit::Reading::AfterLimit);
    (void)acknowledge(limit, 8000);
    whileOff(12000);
    EXPECT_FALSE(limit.behind());
    limit.setResendPace(std::chrono::milliseconds(0));
    whileOff(12000);
    EXPECT_TRUE(limit.behind());
    EXPECT_EQ(limit.keeps(), BoardLimit::Keeps::HigherLimit);
}

// When the board last showed the limit wanted: at its acknowledgement and at
// readings of it, not at readings of another one.
TEST(BoardLimitRules, TheLimitWantedIsSeenAtItsAcknowledgementAndItsReadings)
{
    BoardLimit limit;
    EXPECT_EQ(limit.seen(), BoardLimit::Clock::time_point());
    limit.give(Units::Current(10000), true);
    const auto send = limit.nextSend(false);
    ASSERT_TRUE(send);
    const auto before = BoardLimit::Clock::now();
    limit.acknowledged(*send, limit.sending(*send));
    const auto acknowledged = limit.seen();
    EXPECT_GE(acknowledged, before);
    (void)limit.read(Units::Current(32000), Units::Current(resetLimit_mA), BoardLimit::Reading::AtPoll);
    EXPECT_EQ(limit.seen(), acknowledged);
    (void)limit.read(Units::Current(10000), Units::Current(resetLimit_mA), BoardLimit::Reading::AtPoll);
    EXPECT_GT(limit.seen(), acknowledged);
}

// A status reading's current drawn: more than the margin above the limit
// wanted, beyond the follow time of the board taking a lower limit, has the
// limit read; once for each limit wanted and known while the draw lasts,
// the first of each episode logged.
TEST(BoardLimitRules, ADrawAboveTheLimitBeyondTheFollowTimeHasTheLimitReadOnce)
{
    using namespace std::chrono_literals;
    testtools::JournalCapture journal;
    BoardLimit limit;
    limit.setDrawRule(100ms, Units::Current(1000));
    const auto t0 = BoardLimit::Clock::now();
    EXPECT_FALSE(limit.drawn(Units::Current(20000), t0 + 1s));  // nothing wanted
    (void)acknowledge(limit, 10000);  // lower than nothing known: taken now
    const auto taken = BoardLimit::Clock::now();
    EXPECT_FALSE(limit.drawn(Units::Current(16000), taken + 50ms));   // the car's follow time
    EXPECT_FALSE(limit.drawn(Units::Current(11000), taken + 200ms));  // its limit and the margin
    EXPECT_TRUE(limit.drawn(Units::Current(11100), taken + 200ms));
    // The limit read shows the one wanted: asked no more while nothing changes.
    (void)limit.read(Units::Current(10000), Units::Current(resetLimit_mA), BoardLimit::Reading::AtPoll);
    for (const std::chrono::milliseconds after : {250ms, 300ms, 1000ms, 60000ms})
        EXPECT_FALSE(limit.drawn(Units::Current(16000), taken + after)) << after.count();
    EXPECT_FALSE(limit.drawn(Units::Current(10000), taken + 61s));  // back within: the episode ends
    EXPECT_TRUE(limit.drawn(Units::Current(16000), taken + 62s));
    EXPECT_FALSE(limit.drawn(Units::Current(16000), taken + 63s));
    // Another limit wanted and taken: asked again, once.
    (void)acknowledge(limit, 8000);
    EXPECT_TRUE(limit.drawn(Units::Current(16000), taken + 64s));
    EXPECT_FALSE(limit.drawn(Units::Current(16000), taken + 65s));
    EXPECT_EQ(journal.countContaining("longer than a vehicle takes to follow a lower limit"), 2u);
    // A limit to be sent anyway: its read-back judges the board.
    limit.give(Units::Current(6000), true);
    EXPECT_FALSE(limit.drawn(Units::Current(16000), taken + 66s));
}

// The end of a pause: the board takes a limit above 0 after a 0. Within the
// follow time a car may still draw nothing.
TEST(BoardLimitRules, ALimitAbove0AfterA0IsResumingForTheFollowTime)
{
    using namespace std::chrono_literals;
    BoardLimit limit;
    limit.setDrawRule(100ms, Units::Current(1000));
    (void)acknowledge(limit, 10000);
    EXPECT_FALSE(limit.resuming(BoardLimit::Clock::now()));
    (void)acknowledge(limit, 0);
    EXPECT_FALSE(limit.resuming(BoardLimit::Clock::now()));
    (void)acknowledge(limit, 10000);
    const auto resumed = BoardLimit::Clock::now();
    EXPECT_TRUE(limit.resuming(resumed));
    EXPECT_TRUE(limit.resuming(resumed + 50ms));
    EXPECT_FALSE(limit.resuming(resumed + 200ms));
    // Read from the board as well: a reading of a limit above 0 after it
    // reported 0.
    (void)limit.read(Units::Current(0), Units::Current(resetLimit_mA), BoardLimit::Reading::AtPoll);
    (void)limit.read(Units::Current(10000), Units::Current(resetLimit_mA), BoardLimit::Reading::AtPoll);
    EXPECT_TRUE(limit.resuming(BoardLimit::Clock::now()));
}

// A caller that gave a limit waits until it went out, hears the failure of
// its own send, and nothing of a later one's; a stop ends its wait.
TEST(BoardLimitGiven, IsAnsweredOnceItWentOutOrWasOvertaken)
{
    BoardLimit limit;
    const std::uint64_t first = limit.give(Units::Current(10000), true);
    const std::uint64_t second = limit.give(Units::Current(8000), true);
    const auto send = limit.nextSend(false);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->given, second);
    limit.failed(*send, limit.sending(*send), std::make_exception_ptr(std::runtime_error("no answer")));
    EXPECT_TRUE(limit.awaitBrought(first, [] { return false; }));  // overtaken: no failure of its own
    EXPECT_THROW(limit.awaitBrought(second, [] { return false; }), std::runtime_error);

    const std::uint64_t third = limit.give(Units::Current(8000), true);
    EXPECT_FALSE(limit.awaitBrought(third, [] { return true; }));
    const auto again = limit.nextSend(false);
    ASSERT_TRUE(again);
    limit.acknowledged(*again, limit.sending(*again));
    limit.ended(*again, true);
    EXPECT_TRUE(limit.awaitBrought(third, [] { return false; }));
    EXPECT_FALSE(limit.behind());
}

}  // namespace
