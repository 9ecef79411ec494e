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
using Switch = FollowedAuthorisation::Switch;

namespace {

using Input = std::function<Switch(FollowedAuthorisation&)>;

Input report(std::uint32_t status, const char* session = "", std::uint32_t tagType = 0)
{
    return [=](FollowedAuthorisation& a) { return a.onReport({status, session, tagType}); };
}
// A vehicle read at the connector and counted as the plug-in `session`.
Input vehicle(const char* session)
{
    return [session](FollowedAuthorisation& a) { return a.onVehicleSession(session, true); };
}
// An empty connector awaiting the plug-in `session` (or a vehicle not
// counted yet).
Input awaited(const char* session)
{
    return [session](FollowedAuthorisation& a) { return a.onVehicleSession(session, false); };
}
const Input waitOver = [](FollowedAuthorisation& a) { return a.onWaitOver(); };
Input withdrawal(bool lasts)
{
    return [lasts](FollowedAuthorisation& a) { return a.onWithdrawal(lasts); };
}
const Input earlierChargeEnded = [](FollowedAuthorisation& a) {
    a.endEarlierCharge();
    return Switch::None;
};
// gatewarden's name loses its owner, or gets a new one not read yet: its
// last report stays in force.
const Input gatewardenLeaves = [](FollowedAuthorisation& a) {
    a.onPresence(false);
    return Switch::None;
};
const Input newOwnerUnread = [](FollowedAuthorisation& a) {
    a.onPresence(true);
    return Switch::None;
};
// The vehicle leaves (2, then 0) while gatewarden is away.
const Input leftWhileAway = [](FollowedAuthorisation& a) {
    a.onPresence(false);
    a.onPilot(2);
    const Switch change = a.onPilot(0) ? a.endLeftSession() : Switch::None;
    a.onPresence(true);
    return change;
};

// tessard switches the charger off for a reset of the board (reboot kinds 0
// and 2), and the connector is read empty.
const Input resetHold = [](FollowedAuthorisation& a) {
    a.holdOffAfterReset();
    return Switch::None;
};
const Input connectorEmpty = [](FollowedAuthorisation& a) { return a.onConnectorEmpty(); };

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

// The rule: the charger may charge while gatewarden's authorisation is 1 and
// bound to the connector's vehicle session, or to none; gatewarden's last
// report (of the owner in force: one that left, or a new one not read yet,
// leaves it as it was) against tessard's own identity; unknown until either
// vouches. Each row: the inputs, the answer after each, and what each asks
// of the charger.
TEST(FollowedAuthorisation, MayChargeOnlyOnAnAuthorisationOfTheVehicleAtTheConnector)
{
    using Answer = std::optional<bool>;
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        std::vector<Answer> answers;
        std::vector<std::string> switches;
    } const cases[] = {
        {"unknown until gatewarden reports, then its word", {vehicle("A"), report(1, "A"), report(0, "A")},
         {std::nullopt, true, false}, {"none", "on", "off"}},
        {"1 bound to the vehicle at the connector", {vehicle("A"), report(1, "A")}, {std::nullopt, true},
         {"none", "on"}},
        {"1 bound to another vehicle", {vehicle("B"), report(1, "A")}, {std::nullopt, false}, {"none", "off"}},
        {"1 bound to none: free charging, or given before gatewarden read tessard",
         {vehicle("B"), report(1, ""), report(1, "", 5)}, {std::nullopt, true, true}, {"none", "on", "none"}},
        {"0 bound to the vehicle", {vehicle("A"), report(0, "A")}, {std::nullopt, false}, {"none", "off"}},
        {"a swap: another identity switches off at once", {vehicle("A"), report(1, "A"), vehicle("B")},
         {std::nullopt, true, false}, {"none", "on", "off"}},
        {"a swap does not touch an authorisation bound to none", {vehicle("A"), report(1, ""), vehicle("B")},
         {std::nullopt, true, true}, {"none", "on", "none"}},
        {"the new car's grant, bound to it, with no 0 in between",
         {vehicle("A"), report(1, "A"), vehicle("B"), report(1, "B")}, {std::nullopt, true, false, true},
         {"none", "on", "off", "on"}},
        {"tessard's identity before the board is read", {report(1, "A")}, {false}, {"off"}},
        {"a grant for the plug-in an empty connector awaits waits for the count that confirms it",
         {awaited("A"), report(1, "A"), vehicle("A")}, {std::nullopt, false, true}, {"none", "off", "on"}},
        {"... a car quicker than a poll, and another after it, is another plug-in",
         {awaited("A"), report(1, "A"), vehicle("B")}, {std::nullopt, false, false}, {"none", "off", "none"}},
        {"... a grant bound to none charges the empty connector (free charging)",
         {awaited("A"), report(1, "", 5), vehicle("A")}, {std::nullopt, true, true}, {"none", "on", "none"}},
        {"gatewarden left: its last word stays in force", {vehicle("A"), report(1, "A"), gatewardenLeaves},
         {std::nullopt, true, true}, {"none", "on", "none"}},
        {"a new owner not read yet: the departed owner's word stays",
         {vehicle("A"), report(1, "A"), gatewardenLeaves, newOwnerUnread, report(0, "A")},
         {std::nullopt, true, true, true, false}, {"none", "on", "none", "none", "off"}},
        {"a swap while gatewarden is away still switches off",
         {vehicle("A"), report(1, "A"), gatewardenLeaves, vehicle("B")}, {std::nullopt, true, true, false},
         {"none", "on", "none", "off"}},
        {"tessard's own 0 when the wait is over, replaced by a report",
         {vehicle("A"), waitOver, waitOver, report(1, "A")}, {std::nullopt, false, false, true},
         {"none", "off", "none", "on"}},
        {"the wait's end changes nothing known", {vehicle("A"), report(1, "A"), waitOver},
         {std::nullopt, true, true}, {"none", "on", "none"}},
        {"an earlier charge ended: unknown counts as no", {vehicle("A"), earlierChargeEnded, report(1, "A")},
         {std::nullopt, false, true}, {"none", "none", "on"}},
        {"another identity while gatewarden's word is unknown: the charge left on ends with its car",
         {vehicle("A"), awaited("B"), vehicle("C"), report(1, "C")}, {std::nullopt, false, false, true},
         {"none", "off", "none", "on"}},
        {"a withdrawal asked: 0 until it has ended, whatever gatewarden says meanwhile",
         {vehicle("A"), report(1, "A"), withdrawal(true), report(1, "A"), report(0, "A"), withdrawal(false),
          report(1, "A")},
         {std::nullopt, true, false, false, false, false, true}, {"none", "on", "off", "none", "none", "none", "on"}},
        {"a vehicle that leaves while gatewarden is away ends one bound to none",
         {report(1, ""), leftWhileAway, report(1, "")}, {true, false, true}, {"on", "off", "on"}},
        {"... and one never read", {leftWhileAway}, {false}, {"off"}},
        {"... not free charging's", {report(1, "", 5), leftWhileAway}, {true, true}, {"on", "none"}},
        {"... nor one bound to the vehicle: its identity's change ends it",
         {vehicle("A"), report(1, "A"), leftWhileAway}, {std::nullopt, true, true}, {"none", "on", "none"}},
        {"a reset's hold: the authorisation in force is stale, the same one again too, another one is followed",
         {vehicle("A"), report(1, "A"), resetHold, report(1, "A"), report(0, "A"), report(1, "A")},
         {std::nullopt, true, false, false, false, true}, {"none", "on", "none", "none", "none", "on"}},
        {"... a grant of another kind ends it at once",
         {vehicle("A"), report(1, "A"), resetHold, report(1, "A", 5)}, {std::nullopt, true, false, true},
         {"none", "on", "none", "on"}},
        {"... held before gatewarden was read: its first report is the stale one",
         {vehicle("A"), resetHold, report(1, "A"), report(0, "A"), report(1, "A")},
         {std::nullopt, false, false, false, true}, {"none", "none", "none", "none", "on"}},
        {"... an empty connector ends it, free charging's 1 charges again",
         {report(1, "", 5), resetHold, connectorEmpty, connectorEmpty}, {true, false, true, true},
         {"on", "none", "on", "none"}},
        {"... and a withdrawal's 0 ends it with a 0",
         {vehicle("A"), report(1, "A"), resetHold, withdrawal(true), report(0, "A"), withdrawal(false),
          report(1, "A")},
         {std::nullopt, true, false, false, false, false, true}, {"none", "on", "none", "none", "none", "none", "on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FollowedAuthorisation authorisation;
        EXPECT_EQ(authorisation.mayCharge(), std::nullopt);
        std::vector<Answer> answers;
        std::vector<std::string> switches;
        for (const Input& input : c.inputs) {
            switches.push_back(name(input(authorisation)));
            answers.push_back(authorisation.mayCharge());
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(switches, c.switches);
    }
}

// The log says once when gatewarden's word is first known, and when a 1 is
// not followed because it belongs to another vehicle.
TEST(FollowedAuthorisation, LogsWhatItFollowsAndWhatNot)
{
    testtools::JournalCapture journal;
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
                            "bound to: the charger is switched off",
                            LOG_INFO),
              1u);
}
