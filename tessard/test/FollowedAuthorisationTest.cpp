#include "tessard/src/availability/FollowedAuthorisation.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using Charging::GatewardenAuthorisation;
using PowerBoardManager::FollowedAuthorisation;

namespace {

using Input = std::function<void(FollowedAuthorisation&)>;

Input report(std::uint32_t status, const char* session = "", std::uint32_t tagType = 0)
{
    return [=](FollowedAuthorisation& a) { a.onReport({status, session, tagType}); };
}
// A vehicle read at the connector and counted as the plug-in `session`.
Input vehicle(const char* session)
{
    return [session](FollowedAuthorisation& a) {
        a.onPilot(2);
        a.onVehicleSession(session, true);
    };
}
// A vehicle read at the connector and not counted yet: the identity is
// still the one awaited.
Input notCountedYet(const char* session)
{
    return [session](FollowedAuthorisation& a) {
        a.onPilot(1);
        a.onVehicleSession(session, false);
    };
}
// An empty connector read, awaiting the plug-in `session`.
Input awaited(const char* session)
{
    return [session](FollowedAuthorisation& a) {
        a.onPilot(0);
        a.onVehicleSession(session, false);
    };
}
// The identity a set-up publishes.
Input setUpIdentity(const char* session)
{
    return [session](FollowedAuthorisation& a) { a.onSetUpIdentity(session, true); };
}
const Input waitOver = [](FollowedAuthorisation& a) { a.onWaitOver(); };
Input withdrawal(bool lasts)
{
    return [lasts](FollowedAuthorisation& a) { a.onWithdrawal(lasts); };
}
const Input earlierChargeEnded = [](FollowedAuthorisation& a) { a.endEarlierCharge(); };
// The set-up's first reading shows that the charge there is not the
// identity's; it publishes the identity at its end.
const Input endedAtSetUp = [](FollowedAuthorisation& a) {
    a.endEarlierCharge();
    a.holdOffUntilIdentity();
};
// gatewarden's name loses its owner, or gets a new one not read yet: its
// last report stays in force.
const Input gatewardenLeaves = [](FollowedAuthorisation& a) { a.onPresence(false); };
const Input newOwnerUnread = [](FollowedAuthorisation& a) { a.onPresence(true); };
// The vehicle leaves (2, then 0) while gatewarden is away.
const Input leftWhileAway = [](FollowedAuthorisation& a) {
    a.onPresence(false);
    a.onPilot(2);
    a.onPilot(0);
    a.onPresence(true);
};

// tessard switches the charger off for a reset of the board (reboot kinds 0
// and 2), or the update side has it switched off; and the connector is read
// empty.
const Input resetHold = [](FollowedAuthorisation& a) { a.holdOff(FollowedAuthorisation::Hold::Reset); };
const Input updateHold = [](FollowedAuthorisation& a) { a.holdOff(FollowedAuthorisation::Hold::UpdateSide); };
const Input connectorEmpty = [](FollowedAuthorisation& a) { a.onPilot(0); };
// The link to the board is lost.
const Input outOfSight = [](FollowedAuthorisation& a) { (void)a.onOutOfSight(); };
// A set-up of the board decided (a reset or a lost link seen), and one that
// reads the board.
const Input setUpDecided = [](FollowedAuthorisation& a) { a.onSetUpDecided(); };
const Input setUpRead = [](FollowedAuthorisation& a) { a.onSetUpRead(); };
// A board set-up decided now that reads the board and then publishes the
// identity `session`.
Input setUp(const char* session)
{
    return [session](FollowedAuthorisation& a) {
        a.onSetUpDecided();
        a.onSetUpRead();
        a.onSetUpIdentity(session, true);
    };
}

}  // namespace

// The rule: the charger may charge while gatewarden's authorisation is 1 and
// bound to the connector's vehicle session, or to none; gatewarden's last
// report (of the owner in force: one that left, or a new one not read yet,
// leaves it as it was) against tessard's own identity; unknown until either
// vouches. Each row: the inputs, and the answer after each.
TEST(FollowedAuthorisation, MayChargeOnlyOnAnAuthorisationOfTheVehicleAtTheConnector)
{
    using Answer = std::optional<bool>;
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        std::vector<Answer> answers;
    } const cases[] = {
        {"unknown until gatewarden reports, then its word", {vehicle("A"), report(1, "A"), report(0, "A")},
         {std::nullopt, true, false}},
        {"1 bound to the vehicle at the connector", {vehicle("A"), report(1, "A")}, {std::nullopt, true}},
        {"1 bound to another vehicle", {vehicle("B"), report(1, "A")}, {std::nullopt, false}},
        {"1 bound to none: free charging, or given before gatewarden read tessard",
         {vehicle("B"), report(1, ""), report(1, "", 5)}, {std::nullopt, true, true}},
        {"0 bound to the vehicle", {vehicle("A"), report(0, "A")}, {std::nullopt, false}},
        {"a swap: another identity switches off at once", {vehicle("A"), report(1, "A"), vehicle("B")},
         {std::nullopt, true, false}},
        {"a swap does not touch an authorisation bound to none", {vehicle("A"), report(1, ""), vehicle("B")},
         {std::nullopt, true, true}},
        {"the new car's grant, bound to it, with no 0 in between",
         {vehicle("A"), report(1, "A"), vehicle("B"), report(1, "B")}, {std::nullopt, true, false, true}},
        {"tessard's identity before the board is read", {report(1, "A")}, {false}},
        {"a grant for the plug-in an empty connector awaits waits for the count that confirms it",
         {awaited("A"), report(1, "A"), notCountedYet("A"), vehicle("A")}, {false, false, false, true}},
        {"... a car quicker than a poll, and another after it, is another plug-in",
         {awaited("A"), report(1, "A"), vehicle("B")}, {false, false, false}},
        {"... a grant bound to none charges the empty connector (free charging)",
         {awaited("A"), report(1, "", 5), vehicle("A")}, {false, true, true}},
        {"gatewarden left: its last word stays in force", {vehicle("A"), report(1, "A"), gatewardenLeaves},
         {std::nullopt, true, true}},
        {"a new owner not read yet: the departed owner's word stays",
         {vehicle("A"), report(1, "A"), gatewardenLeaves, newOwnerUnread, report(0, "A")},
         {std::nullopt, true, true, true, false}},
        {"a swap while gatewarden is away still switches off",
         {vehicle("A"), report(1, "A"), gatewardenLeaves, vehicle("B")}, {std::nullopt, true, true, false}},
        {"tessard's own 0 when the wait is over, replaced by a report",
         {vehicle("A"), waitOver, waitOver, report(1, "A")}, {std::nullopt, false, false, true}},
        {"the wait's end changes nothing known", {vehicle("A"), report(1, "A"), waitOver},
         {std::nullopt, true, true}},
        {"an earlier charge ended: unknown counts as no", {vehicle("A"), earlierChargeEnded, report(1, "A")},
         {std::nullopt, false, true}},
        {"another identity while gatewarden's word is unknown: the charge left on ends with its car",
         {vehicle("A"), awaited("B"), vehicle("C"), report(1, "C")}, {std::nullopt, false, false, true}},
        {"... also one that moved under a vehicle", {vehicle("A"), vehicle("B")}, {std::nullopt, false}},
        {"an empty connector while gatewarden's word is unknown: nothing is left on, the car that comes waits",
         {awaited("A"), notCountedYet("A"), vehicle("A"), report(1, "A")}, {false, false, false, true}},
        {"the set-up's verdict holds off what gatewarden granted the identity before, until it publishes one",
         {vehicle("A"), report(1, "A"), endedAtSetUp, vehicle("A"), setUpIdentity("B"), report(1, "B")},
         {std::nullopt, true, false, false, false, true}},
        {"... and, while gatewarden's word is unknown, until it is known",
         {vehicle("A"), endedAtSetUp, setUpIdentity("A"), report(1, "A")}, {std::nullopt, false, false, true}},
        {"a lost link: a 1 is unknown until the set-up after it publishes the identity, a 0 is followed",
         {vehicle("A"), report(1, "A"), outOfSight, report(0, "A"), report(1, "A"), setUpIdentity("B"),
          report(1, "B")},
         {std::nullopt, true, std::nullopt, false, std::nullopt, false, true}},
        {"... the same car there: charged on",
         {vehicle("A"), report(1, "A"), outOfSight, setUpIdentity("A")}, {std::nullopt, true, std::nullopt, true}},
        {"a withdrawal asked: 0 until it has ended, whatever gatewarden says meanwhile",
         {vehicle("A"), report(1, "A"), withdrawal(true), report(1, "A"), report(0, "A"), withdrawal(false),
          report(1, "A")},
         {std::nullopt, true, false, false, false, false, true}},
        {"a vehicle that leaves while gatewarden is away ends one bound to none",
         {report(1, ""), leftWhileAway, report(1, "")}, {true, false, true}},
        {"... and one never read", {leftWhileAway}, {false}},
        {"... not free charging's", {report(1, "", 5), leftWhileAway}, {true, true}},
        {"... nor one bound to the vehicle: its identity's change ends it",
         {vehicle("A"), report(1, "A"), leftWhileAway}, {std::nullopt, true, true}},
        {"a reset's hold: the authorisation in force is stale, the same one again too, another one is followed",
         {vehicle("A"), report(1, "A"), resetHold, report(1, "A"), report(0, "A"), report(1, "A")},
         {std::nullopt, true, false, false, false, true}},
        {"... a grant of another kind ends it at once",
         {vehicle("A"), report(1, "A"), resetHold, report(1, "A", 5)}, {std::nullopt, true, false, true}},
        {"... held before gatewarden was read: its first report is the stale one",
         {vehicle("A"), resetHold, report(1, "A"), report(0, "A"), report(1, "A")},
         {std::nullopt, false, false, false, true}},
        {"... an empty connector ends it, free charging's 1 charges again",
         {report(1, "", 5), resetHold, connectorEmpty, connectorEmpty}, {true, false, true, true}},
        {"... and a withdrawal's 0 ends it with a 0",
         {vehicle("A"), report(1, "A"), resetHold, withdrawal(true), report(0, "A"), withdrawal(false),
          report(1, "A")},
         {std::nullopt, true, false, false, false, false, true}},
        {"... the set-up after the reset does not end it", {vehicle("A"), report(1, "A"), resetHold, setUp("A")},
         {std::nullopt, true, false, false}},
        {"the update side's switch-off: held until a set-up decided after it has run",
         {vehicle("A"), report(1, "A"), updateHold, report(1, "A"), setUpIdentity("A"), setUp("A")},
         {std::nullopt, true, false, false, false, true}},
        {"... not one decided before it, whenever that one reads the board",
         {vehicle("A"), report(1, "A"), setUpDecided, updateHold, setUpRead, setUpIdentity("A"), setUpRead,
          setUpIdentity("A"), setUp("A")},
         {std::nullopt, true, true, false, false, false, false, false, true}},
        {"... one decided after it ends it at the identity of a set-up that read the board since",
         {vehicle("A"), report(1, "A"), updateHold, setUpDecided, setUpIdentity("A"), setUpRead, setUpIdentity("A")},
         {std::nullopt, true, false, false, false, false, true}},
        {"... asked again after a set-up read the board: the set-up after that one",
         {vehicle("A"), report(1, "A"), updateHold, setUpDecided, setUpRead, updateHold, setUpIdentity("A"),
          setUp("A")},
         {std::nullopt, true, false, false, false, false, false, true}},
        {"... another authorisation or an empty connector end it as the reset's hold",
         {vehicle("A"), report(1, "A"), updateHold, report(1, "A", 5), updateHold, connectorEmpty},
         {std::nullopt, true, false, true, false, true}},
        {"... while the reset's hold lasts, the set-up ends only its own",
         {vehicle("A"), report(1, "A"), updateHold, resetHold, setUp("A"), report(0, "A"), report(1, "A")},
         {std::nullopt, true, false, false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FollowedAuthorisation authorisation;
        EXPECT_EQ(authorisation.mayCharge(), std::nullopt);
        std::vector<Answer> answers;
        for (const Input& input : c.inputs) {
            input(authorisation);
            answers.push_back(authorisation.mayCharge());
        }
        EXPECT_EQ(answers, c.answers);
    }
}

// The log says once when gatewarden's word is first known, when a 1 is
// not followed because it belongs to another vehicle, and when an empty
// connector ends what the board was left with.
TEST(FollowedAuthorisation, LogsWhatItFollowsAndWhatNot)
{
    testtools::JournalCapture journal;
    FollowedAuthorisation unknown;
    unknown.onPilot(0);
    unknown.onPilot(1);
    unknown.onPilot(0);
    EXPECT_EQ(journal.count("No vehicle at the connector while gatewarden's authorisation is not known: the charger "
                            "is to be off until it is read",
                            LOG_INFO),
              1u);
    FollowedAuthorisation authorisation;
    authorisation.onVehicleSession("B", true);
    authorisation.onReport({1, "A"});
    authorisation.onReport({1, "A"});
    authorisation.onReport({1, "B"});
    authorisation.onVehicleSession("C", true);
    EXPECT_EQ(journal.count("Authorisation 1 known: the charger follows it from now on", LOG_INFO), 1u);
    EXPECT_EQ(journal.count("Authorisation 1 of another vehicle session than the one at the connector: not followed, "
                            "the vehicle at the connector waits for one of its own",
                            LOG_INFO),
              1u);
    EXPECT_EQ(journal.count("The vehicle at the connector is another one than the one gatewarden's authorisation is "
                            "bound to: the charger is to be switched off",
                            LOG_INFO),
              1u);
    // Each hold's end, with its own moment.
    FollowedAuthorisation held;
    held.onReport({1, ""});
    held.holdOff(FollowedAuthorisation::Hold::UpdateSide);
    held.onSetUpDecided();
    held.onSetUpRead();
    held.onSetUpIdentity("A", true);
    held.holdOff(FollowedAuthorisation::Hold::Reset);
    held.onPilot(0);
    EXPECT_EQ(journal.count("The PowerBoard's set-up since the switch-off the update side asked for has run: the "
                            "charger follows the availability and gatewarden's authorisation again",
                            LOG_INFO),
              1u);
    EXPECT_EQ(journal.count("No vehicle at the connector since the PowerBoard's reset: the charger follows "
                            "gatewarden's authorisation again",
                            LOG_INFO),
              1u);
}
