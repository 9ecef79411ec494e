// The rules of the board's current limit, one row each: what the board is
// given, acknowledges, reports, and the signs that it may have lost it, in;
// what is held, whether the limit goes again, and what the readings tell,
// out.

#include "tessard/src/setup/BoardLimit.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>

#include <syslog.h>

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
    } kind;
    std::int32_t mA = 0;
    bool flag = false;  // Unanswered: the limit's frame; StartedAnew: its own evidence
};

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

// What holds after the steps.
struct Outcome {
    bool held;
    bool behind;
    bool refused;
    bool holdsWanted;
    bool evidence;  // the last reading gave reset evidence
    int notTakenWarnings;
};

struct Row {
    const char* name;
    std::vector<Step> steps;
    Outcome expected;
};

// Runs the steps on a limit of its own; the outcome seen.
Outcome run(const std::vector<Step>& steps)
{
    testtools::JournalCapture journal;
    BoardLimit limit;
    Outcome seen{};
    std::string lastEvidence;
    for (const Step& step : steps) {
        switch (step.kind) {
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
            static const BoardLimit::Reading readings[] = {BoardLimit::Reading::SetUp, BoardLimit::Reading::AfterLimit,
                                                           BoardLimit::Reading::AfterSilence,
                                                           BoardLimit::Reading::AtPoll};
            const auto verdict = limit.read(Units::Current(step.mA), Units::Current(resetLimit_mA),
                                            readings[step.kind - Step::SetUp]);
            seen.evidence = static_cast<bool>(verdict.resetEvidence);
            lastEvidence = verdict.resetEvidence.value_or(std::string());
            break;
        }
        }
    }
    seen.held = limit.held();
    seen.behind = limit.behind();
    seen.refused = limit.refused();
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

// held, behind, refused, holdsWanted, evidence, notTakenWarnings
const Row rows[] = {
    // Acknowledgements.
    {"AnAcknowledgedLimitIsHeldAndNotSentAgain", {give(10000), ack()}, {true, false, false, true, false, 0}},
    {"ALowerLimitGivenIsNotHeldUntilItIsAcknowledged", {give(10000), ack(), give(8000)},
     {false, true, false, false, false, 0}},
    {"AHigherLimitGivenIsHeldByTheLowerOne", {give(10000), ack(), keep(12000)},
     {true, true, false, false, false, 0}},
    {"AForcedLimitGoesAgainWhateverTheBoardHas", {give(10000), ack(), give(10000)},
     {true, true, false, true, false, 0}},
    {"TheSameLimitKeptIsNotSentAgain", {give(10000), ack(), keep(10000)}, {true, false, false, true, false, 0}},
    {"AFailedSendLeavesTheHigherOfTheTwoAsCeiling", {give(10000), ack(), give(12000), fail()},
     {true, true, false, false, false, 0}},
    {"AFailedLowerLimitLeavesTheBoardAboveIt", {give(12000), ack(), give(8000), fail()},
     {false, true, false, false, false, 0}},
    // The first reading since the start.
    {"TheFirstReadingIsTheLimitWantedUntilOneIsGiven", {setUp(16000)}, {true, false, false, true, false, 0}},
    // Unanswered exchanges.
    {"AnExchangeUnansweredLeavesNoLimitHeld", {give(10000), ack(), unanswered()},
     {false, true, false, false, false, 0}},
    {"AReadingAfterTheSilenceHoldsItAgain", {give(10000), ack(), unanswered(), afterSilence(10000)},
     {true, false, false, true, false, 0}},
    {"TheLimitsOwnFrameUnansweredLeavesItUnknown", {give(10000), ack(), give(8000), unanswered(true)},
     {false, true, false, false, false, 0}},
    {"AResetLimitAfterASilenceIsAReset", {give(10000), ack(), unanswered(), afterSilence(32000)},
     {false, true, false, false, true, 0}},
    // Resets.
    {"ASignOfAResetLeavesNoLimitKnown", {give(10000), ack(), startedAnew()},
     {false, true, false, false, false, 0}},
    {"AFallbackLeavesNoLimitKnown", {give(10000), ack(), fellBack()}, {false, true, false, false, false, 0}},
    // The answer that found the fallback was sent before it, and is judged
    // after it: the limit goes again all the same.
    {"AFallbackSendsTheLimitAgainWhateverAReadingSaysBeforeIt", {give(10000), ack(), fellBack(), poll(10000)},
     {true, true, false, true, false, 0}},
    {"TheResetLimitRightAfterAnAcknowledgementIsAReset", {give(10000), ack(), readBack(32000)},
     {false, true, false, false, true, 0}},
    {"TheResetLimitAfterTheLimitWasReadIsAReset", {give(10000), ack(), poll(10000), poll(32000)},
     {false, true, false, false, true, 0}},
    {"AnAcknowledgementSentBeforeASignOfAResetCountsForNothing", {give(10000), ack(), give(8000), ackAfterSign()},
     {false, true, false, false, false, 0}},
    // A board that does not take the limits it acknowledges: its reset limit.
    {"TheResetLimitTwiceInARowIsABoardThatTakesNoLimit",
     {give(10000), ack(), readBack(32000), startedAnew(true), ack(), setUp(32000)},
     {false, true, true, false, false, 1}},
    {"AnotherSignOfAResetBetweenMakesItAResetAgain",
     {give(10000), ack(), readBack(32000), startedAnew(false), ack(), setUp(32000)},
     {false, true, false, false, true, 0}},
    {"ASilenceBetweenMakesItAResetAgain",
     {give(10000), ack(), readBack(32000), startedAnew(true), ack(), unanswered(), afterSilence(32000)},
     {false, true, false, false, true, 0}},
    {"ItsAcknowledgementsHoldNothing",
     {give(10000), ack(), readBack(32000), startedAnew(true), ack(), setUp(32000), ack()},
     {false, false, true, false, false, 1}},
    // A board that keeps a limit above the one it acknowledged.
    {"AReadingAboveTheAcknowledgedLimitIsRefusedAtOnce", {give(12000), ack(), give(8000), ack(), readBack(12000)},
     {false, true, true, false, false, 1}},
    {"AReadingAboveTheLimitReadIsRefused", {give(8000), ack(), poll(8000), poll(12000)},
     {false, true, true, false, false, 1}},
    {"ItsReadBackShowingTheOldLimitAgainSendsNothingMore",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(12000)},
     {false, false, true, false, false, 1}},
    {"APollShowingTheOldLimitAgainHasTheLimitSentOnce",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(12000), poll(12000)},
     {false, true, true, false, false, 1}},
    {"AReadingOfTheLimitItAcknowledgedHoldsItAgain",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(8000)},
     {true, false, false, true, false, 1}},
    {"ANewEpisodeIsWarnedAboutAgain",
     {give(12000), ack(), give(8000), ack(), readBack(12000), ack(), readBack(8000), poll(12000)},
     {false, true, true, false, false, 2}},
    // What is no such board.
    {"AReadingBeforeTheLowerLimitWentIsWhatItWasTold", {give(12000), ack(), poll(12000), give(8000), poll(12000)},
     {false, true, false, false, false, 0}},
    {"AReadingAboveTheLimitWhileNothingIsKnownIsNoRefusal", {give(8000), ack(), startedAnew(), poll(12000)},
     {false, true, false, false, false, 0}},
    {"AReadingBelowTheLimitIsHeld", {give(12000), ack(), poll(8000)}, {true, true, false, false, false, 0}},
};

// The rows in one program: each its own limit, as a table.
TEST(BoardLimitRules, GiveWhatIsHeldAndWhatGoesNext)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome seen = run(row.steps);
        EXPECT_EQ(seen.held, row.expected.held) << "held";
        EXPECT_EQ(seen.behind, row.expected.behind) << "behind";
        EXPECT_EQ(seen.refused, row.expected.refused) << "refused";
        EXPECT_EQ(seen.holdsWanted, row.expected.holdsWanted) << "holds the limit wanted";
        EXPECT_EQ(seen.evidence, row.expected.evidence) << "reset evidence";
        EXPECT_EQ(seen.notTakenWarnings, row.expected.notTakenWarnings) << "warnings";
    }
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
