#include "tessard/src/availability/FollowedAuthorisation.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using Charging::AuthorizedTag;
using PowerBoardManager::FollowedAuthorisation;
using Switch = FollowedAuthorisation::Switch;

namespace {

using Input = std::function<FollowedAuthorisation::Effect(FollowedAuthorisation&)>;

Input report(std::uint32_t status)
{
    return [status](FollowedAuthorisation& a) { return a.onReport(status); };
}
Input tag(const char* digest, std::uint32_t type = 0)
{
    return [digest, type](FollowedAuthorisation& a) { return a.onTag(AuthorizedTag{type, digest}); };
}
const Input waitOver = [](FollowedAuthorisation& a) { return a.onWaitOver(); };
Input earlierChargeEnded(bool vehicleWaits)
{
    return [vehicleWaits](FollowedAuthorisation& a) { return a.endEarlierCharge(vehicleWaits, {}); };
}
// The vehicle leaves (2, then 0) while gatewarden is away.
const Input leftWhileAway = [](FollowedAuthorisation& a) {
    a.onPresence(false);
    a.onPilot(2);
    FollowedAuthorisation::Effect effect;
    if (a.onPilot(0))
        effect = a.endLeftSession();
    a.onPresence(true);
    return effect;
};

const char* name(Switch change)
{
    switch (change) {
    case Switch::None:
        return "none";
    case Switch::Off:
        return "off";
    case Switch::OnIfAvailable:
        return "on";
    }
    return "?";
}

}  // namespace

// The one answer, may charge (yes, no, unknown), after each input, and
// what each input asks of the charger.
TEST(FollowedAuthorisation, AnswersYesNoOrUnknownFromGatewardensReportsAndTessardsOwnRules)
{
    using Answer = std::optional<bool>;
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        std::vector<Answer> answers;
        std::vector<std::string> switches;
    } const cases[] = {
        {"unknown until gatewarden reports, then its word", {report(1), report(0), report(0)},
         {true, false, false}, {"on", "off", "none"}},
        {"tessard's own 0 when the wait is over, replaced by a report", {waitOver, waitOver, report(1)},
         {false, false, true}, {"off", "none", "on"}},
        {"the wait's end changes nothing known", {report(1), waitOver}, {true, true}, {"on", "none"}},
        {"a vehicle that leaves while gatewarden is away ends its authorisation", {report(1), leftWhileAway, report(1)},
         {true, false, true}, {"on", "off", "on"}},
        {"free charging's authorisation does not end with the vehicle", {tag("F", 5), report(1), leftWhileAway},
         {std::nullopt, true, true}, {"none", "on", "none"}},
        {"an earlier charge ended: unknown counts as no", {earlierChargeEnded(false), report(1)}, {false, true},
         {"none", "on"}},
        {"a held vehicle: the earlier session's 1 is no, its 0 ends the hold",
         {earlierChargeEnded(true), tag("X"), report(1), report(0), report(1)}, {false, false, false, false, true},
         {"none", "none", "none", "off", "on"}},
        {"a held vehicle: free charging's 1 is yes", {earlierChargeEnded(true), report(1), tag("F", 5)},
         {false, false, true}, {"none", "none", "on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FollowedAuthorisation authorisation;
        EXPECT_EQ(authorisation.mayCharge(), std::nullopt);
        std::vector<Answer> answers;
        std::vector<std::string> switches;
        for (const Input& input : c.inputs) {
            FollowedAuthorisation::Effect effect = input(authorisation);
            switches.push_back(name(effect.change));
            answers.push_back(authorisation.mayCharge());
            authorisation.finish(effect);
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(switches, c.switches);
    }
}

// A hold after a swap: the withdrawal is asked for at each report of the
// earlier tag's 1 (one known when the hold begins too); the one condition
// decides on
// gatewarden's authorisation as read; the hold ends (once) with 0 or a 1 of
// another tag; a stop ends the asking.
TEST(FollowedAuthorisation, AHoldAsksForTheWithdrawalOfTheEarlierTagOnly)
{
    testtools::JournalCapture journal;
    FollowedAuthorisation authorisation;
    int asked = 0;
    int ended = 0;
    authorisation.setWithdrawal([&asked] { ++asked; });
    authorisation.restoreSessionTag("X");
    auto run = [&](FollowedAuthorisation::Effect effect) { authorisation.finish(effect); };

    run(authorisation.endEarlierCharge(true, [&ended] { ++ended; }));
    EXPECT_EQ(asked, 0) << "nothing of gatewarden's known yet";
    EXPECT_TRUE(authorisation.isHeld());
    run(authorisation.onTag({0, "X"}));
    EXPECT_EQ(asked, 0);
    run(authorisation.onReport(1));
    run(authorisation.onReport(1));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(authorisation.withdrawalWanted({1, {0, "X"}}));
    EXPECT_FALSE(authorisation.withdrawalWanted({1, {0, "Y"}}));
    EXPECT_FALSE(authorisation.withdrawalWanted({0, {0, "X"}}));
    EXPECT_FALSE(authorisation.withdrawalWanted({1, {5, "X"}}));
    EXPECT_EQ(journal.count("Asking gatewarden to withdraw its authorisation: it is the session's before, the vehicle "
                            "at the connector waits for one of its own",
                            LOG_INFO),
              1u);

    run(authorisation.onTag({0, "Y"}));
    EXPECT_FALSE(authorisation.isHeld());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(authorisation.mayCharge(), true);
    EXPECT_EQ(authorisation.sessionTag(), "Y");
    EXPECT_FALSE(authorisation.withdrawalWanted({1, {0, "X"}})) << "no hold";
    run(authorisation.onReport(0));
    EXPECT_EQ(ended, 1);

    // A later hold, stopped: nothing is asked or withdrawn any more.
    run(authorisation.onReport(1));
    run(authorisation.endEarlierCharge(true, {}));
    EXPECT_EQ(asked, 3) << "gatewarden's 1 of the earlier tag is known when the hold begins";
    authorisation.stop();
    run(authorisation.onReport(1));
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(authorisation.isHeld());
    EXPECT_FALSE(authorisation.withdrawalWanted({1, {0, "Y"}}));
}

// A withdrawal set while a hold lasts (the hold of the start-up set-up
// comes before the bus) is asked for once gatewarden's 1 is known: at once
// when it is, else at its report.
TEST(FollowedAuthorisation, AWithdrawalSetDuringAHoldIsAskedOnceGatewardensOneIsKnown)
{
    FollowedAuthorisation authorisation;
    FollowedAuthorisation::Effect effect = authorisation.endEarlierCharge(true, {});
    authorisation.finish(effect);
    int asked = 0;
    authorisation.setWithdrawal([&asked] { ++asked; });
    EXPECT_EQ(asked, 0);
    effect = authorisation.onReport(1);
    authorisation.finish(effect);
    EXPECT_EQ(asked, 1);
    authorisation.setWithdrawal({});
    authorisation.setWithdrawal([&asked] { ++asked; });
    EXPECT_EQ(asked, 2);
}
