// The board's limit and charger under the shipped daemons together: the
// lumend, tessard, gatewarden and morvend programs of the build on a
// private bus, tessard on the simulator in this process, every daemon at
// its own pacing (none of the tests' speed-ups: tessard's 500 ms between
// exchanges, its status poll every 2 s and configuration poll every 60 s;
// lumend's pass once a second and its 25 s per call). The station's maximum
// (a ChargingStationMaxProfile at lumend) is 10 A, and a car charges at
// the connector, authorised with RemoteAuthorization at gatewarden (free
// charging off); the simulated car draws whatever the board lets it.
// lumend logs at debug: its "Calling Method" and "Method returned" lines
// tell when its calls of tessard are done.
//
//   tessard_stack_benchmark [runs (3)] [hangs in s (5,10,20,30,60; 0: none)]
//                           [cases (all)]
//
// The cases to run, by name, comma-separated ("swap,above-limit"; "all"
// every one): change, gap ("in the gap"), hang (the hangs given),
// above-limit, switch-off, switch-off-reset, rises, late,
// raise-after-pause, draw-once, hang-draw, silent-swap, pause-end,
// stop-swap, after-enable, during-charge, swap, resets-in-a-row, deaf,
// reset-in-episode, switch-off-watch, idle-board and idle-deaf (once
// each, whatever the runs) and not-taken (their lines are named below). They run in the order below, and it
// prints, each line as soon as its part is done, with counts over the
// runs:
// - "change": the station's maximum changed from 10 A to 9 A and back, with
//   tessard answering: the "curr_lim" each change cost the board, and
//   lumend's calls of tessard for it (the station's and board 1's);
// - "in the gap": lumend's 10 A held, gatewarden's authorisation is
//   withdrawn and, right after the board answered a status poll, granted
//   again; the board starts anew right after it answers the read-back of
//   the limit that goes before the grant's "enable" (the last exchange
//   before the "enable"). How long the car could draw above
//   10 A (the board enabled at its reset limit), when the "enable" came,
//   and whether the car charged at 10 A again; on a board with a clock and,
//   on a stack of its own, on one without;
// - "hang": tessard stopped (SIGSTOP) for each hang while the station's
//   maximum goes to 12 A, 6 A and 7 A, 1.2 s apart, from the held 10 A,
//   and continued (SIGCONT): the "curr_lim" the board got, how long it held
//   a limit other than the latest, whether and how long it held one above
//   both the held 10 A and the latest 7 A, and the time from SIGCONT to the
//   board's 7 A; a line per run, and one per hang with the counts;
// - "above its limit" (above-limit): the station's maximum at 12 A and the
//   car charging at 12 A; the board then acknowledges every limit and
//   keeps its 12 A (currentLimitTaken off), and the station's maximum goes
//   to 8 A: from the board's acknowledgement of "curr_lim,80" to its
//   "disable" (seconds and exchanges), how long the car drew above 8 A,
//   "enable"s while the board kept 12 A, tessard's warnings "it does not
//   hold its limit" (and its lines at any level that reach the output; it
//   logs at info) and "it takes its limits again"; then the board takes its
//   limits again, and the time until its "enable" at 8 A (a reading must
//   show the limit: the configuration poll);
// - "update-side switch-off" (switch-off): gatewarden's authorisation
//   withdrawn and, after the "disable" and a status poll, granted again,
//   the board answering the limit that goes before the grant's "enable"
//   1 s late; while that limit is out, tessard's DisableCharger
//   (com.kovanta.tessard.Reboot at /com/kovanta/charging): whether the call
//   came while the limit was out, when it was answered and when the
//   "disable" came, the "enable"s after the grant, whether the charger
//   stayed off over nine status polls while gatewarden's grant was asked
//   again (the same RemoteAuthorization) and gatewarden restarted, whether
//   tessard read gatewarden's authorisation again each time, what
//   gatewarden reported after its restart (and its word on the stored
//   grant), and how often tessard took that for another authorisation;
// - "switch-off-reset": the update side's DisableCharger under the car
//   charging at 10 A and, three status polls later, its
//   TriggerPowerBoardReset: the "enable"s between the two (none expected)
//   and whether the charger stayed off; after the reset, the time from the
//   reset call to the board's "enable" and to the car charging at 10 A
//   again, whether the car went on as the same one (its VehicleSession,
//   gatewarden's grant, morvend's transaction) and whether tessard logged
//   the end of the switch-off ("The PowerBoard's set-up since the
//   switch-off the update side asked for has run");
// - "rises": the board's limit rises on its own from 10 A to 16 A under
//   the charging car, which follows it: how long the car drew above 10 A,
//   when the "disable" came, whether and when the car charged at 10 A
//   again, tessard's reads of the limit for the draw ("reading its current
//   limit"), its warnings "it does not hold its limit" and its lines "it
//   takes its limits again";
// - "late": the car charging at 12 A, the board keeps its 12 A as the
//   station's maximum goes to 8 A, and takes the 8 A right after its
//   read-back (the "getcfg_ext" answered after "curr_lim,80"): whether the
//   read-back was the exchange after the acknowledgement, the time from
//   the board taking the 8 A to its "enable" and to the car charging at
//   8 A again (one status poll shows the limit), the "disable"s and the
//   warnings;
// - "raise after a pause" (raise-after-pause): the station's maximum goes
//   to 0 A under the car charging at 10 A (the car waits under the
//   charger, which offers nothing: morvend's SuspendedEVSE) and, three
//   status polls later, back, with the car drawing as soon as the board
//   offers current: once by the station's profile removed at lumend (its
//   RemoveChargingLimitations: the board at its highest allowed current,
//   32 A), once by a maximum of 16 A (a line each). From the board's
//   acknowledgement of the raised "curr_lim" to the next "getcfg_ext"
//   (exchanges), to tessard's connector CurrentLimit showing the new limit
//   and to morvend's connector Status Charging again; the "curr_lim"s of
//   the raise, morvend's Status in the pause and lumend's
//   RemoveChargingLimitations calls;
// - "draw once" (draw-once): the car charging at 10 A reports 16 A on
//   every phase while the board holds its 10 A, for a minute: the board's
//   "getcfg_ext"s (the configuration poll among them) and when they came,
//   tessard's lines "reading its current limit", the status polls, the
//   "disable"s and whether the charger stayed on; then the car follows the
//   board again;
// - "hang with a draw" (hang-draw): as a hang of 5 s, with the car
//   reporting 16 A under the held 10 A from three status polls before the
//   stop: the time from SIGCONT to the board's 7 A, the "curr_lim"s the
//   board got, and the "getcfg_ext"s between the first of them and the
//   7 A;
// - "silent swap" (silent-swap): the board starts anew under the charging
//   car and is deaf for 3, 4.5, 8, 10 and 16 s, its plug-cycle count kept
//   (a plug-in in the silence not counted) and, in a second line of each,
//   zeroed: the board's first answer after the reset, whether the car
//   there went on as the same one (its VehicleSession, gatewarden's grant,
//   morvend's transaction), as that car the time from the board's first
//   answer to its "enable" at 10 A, with another car how long the car drew
//   on the earlier grant after the reset (the "enable"s there), and
//   tessard's line on each reset (its readings against the reset bridge,
//   the board's silence left out, and its verdict);
// - "pause end" (pause-end): a board that does not show its enable (its
//   charger state as set) under a car driven by hand, charging at 10 A:
//   the station's maximum to 0 A (the car stops: the charger idle, nothing
//   drawn) and, after lumend's calls and three status polls, back to 10 A;
//   the car resumes (the charger charging, 10 A) 1, 3 and 5 s after the
//   board acknowledged the 10 A (a line each): the "disable"s, tessard's
//   lines "its charger is idle under the vehicle", the resets it took (their
//   evidence), and the time from the limit's acknowledgement to the car
//   drawing again;
// - "stop-swap": the board counts another car at the connector under the
//   charging car (its plug-cycle count one up, the pilot as it was),
//   and tessard is stopped (SIGTERM) as soon as the board has answered the
//   count: whether the board's charger was off once tessard had ended,
//   whether a "disable" was the last switch it got (and when, against the
//   SIGTERM), how often tessard logged "The charger is switched off before
//   tessard stops" (or its failure); tessard is started again each run,
//   and the car there, another one, charges on its own grant. It runs last
//   on its stack;
// and on a board without a clock (with "in the gap" on it first):
// - "lost enable (after the enable)" (after-enable): gatewarden's
//   authorisation withdrawn and, after the "disable" and a status poll,
//   granted again; the board starts anew right after it answers the
//   grant's "enable" (boot time 0);
// - "lost enable (during the charge)" (during-charge): the board starts
//   anew right after it answered a status poll while the car draws (boot
//   time 0.3 s, shorter than the 0.5 s to the next exchange);
//   for both: from the reset to the board's "disable" (tessard saw it) and
//   to its "enable" that lets the car draw again, how long the car drew
//   above 10 A, whether it charged at 10 A again, whether an exchange met
//   the boot, whether the car went on as the same one (tessard's
//   VehicleSession, gatewarden's grant bound to it, morvend's transaction
//   running and, when one ran before, the same; no daemon ending the charge
//   for another vehicle), tessard's warnings, and the evidence each reset
//   was seen by;
// - "swap": the board starts anew unseen while the car draws, and within
//   the same reading another car takes its place (its plug-in counted, the
//   pilot 1 throughout): when tessard's VehicleSession changed and the
//   board's "disable" came, what tessard's notice of another vehicle named
//   (the plug-cycle count, or the board's start anew), the "enable"s before
//   the new car's own grant (five status polls after the daemons ended the
//   earlier car's grant and transaction), whether tessard, gatewarden and
//   morvend ended the earlier charge, the time from the new car's
//   RemoteAuthorization to the board's "enable", and how long the car drew
//   above 10 A (the board came back at its reset limit);
// - "resets in a row" (resets-in-a-row): as "lost enable (after the
//   enable)", but the board starts anew again right after each "enable"
//   tessard sends it again, 2 and then 3 times in a row (a line for each):
//   from the last reset to the board's "enable" that lets the car draw and
//   to the car charging at 10 A again (the third loss waits 10 s; 30 s at
//   most), the draw above 10 A, whether the car went on as the same one,
//   tessard's warnings and its set-ups, and how many "enable"s had a limit
//   right before and right after them;
// - "deaf board" (deaf): the board starts anew right after it answers the
//   grant's "enable" and is deaf for 4 s: the time from its first answer
//   after the reset (and from the reset) to the "enable" that lets the car
//   draw again (15 s at most), the requests it left unanswered, and
//   whether the car went on as the same one with gatewarden's grant;
// - "reset in the episode" (reset-in-episode): the car charging at 12 A,
//   the board keeps its 12 A for the 8 A it acknowledged (the charger off
//   for it, as in "late") and then starts anew, taking its limits again:
//   from the reset to the board's "enable" and to the car charging at 8 A
//   again (15 s at most), whether it is the same car, and the evidence
//   tessard logged;
// then, on a stack of its own (a board without a clock):
// - "switch-off in the lost-enable watch" (switch-off-watch): a board that
//   never shows its charger on (its charger state idle, the car driven by
//   hand drawing nothing) under the car granted anew: the update side's
//   DisableCharger while the set-up that the lost-enable watch decided on
//   its first loss runs, its clock set ("systime") at the board and
//   answered 1 s late, before it reads the board; and in a second line at
//   its second loss. Whether the call came while the "systime" was out and
//   when it was answered, the "enable"s after it over ten status polls,
//   whether the charger stayed off, tessard's info line on the call and a
//   premature end of the switch-off; then the board starts anew: the time
//   until its next "enable", whether tessard logged the switch-off's end
//   ("The PowerBoard's set-up since the switch-off the update side asked
//   for has run"), and the evidence the reset was seen by;
// then, each on a stack of its own (a board without a clock, tessard
// logging at debug):
// - "idle board" (idle-board): a board that never reports its charger on
//   (its charger state stays as set: idle, the car drawing nothing) under
//   the granted car, watched for five minutes: its "enable"s each minute
//   (and how many had a limit before and after), tessard's set-ups ("as
//   after a reboot", at any level) each minute, the exchanges it left
//   unanswered, its warning "it has started anew again, or it does not
//   switch it on" and all its warnings; then the board shows
//   its charger on again: whether tessard logged the end of the episode
//   ("it holds its enable") and when the car charged at 10 A again. One run
//   (five minutes);
// - "idle deaf board" (idle-deaf): as "idle board", but the board leaves
//   the exchange right after each "enable" unanswered (a silence armed as
//   soon as the "enable" is answered): the same figures. One run (five
//   minutes);
// and on a stack of its own with a clock, whose board gives tessard up
// after 10 s (its communication time-out counted 30 times shorter, by the
// board and by tessard), a limit tessard sends acknowledged and not taken
// (not-taken, three lines):
// - "not taken (around an enable)": the car charging at 12 A, gatewarden's
//   grant withdrawn, the board stops taking limits, the station's maximum
//   to 8 A and the grant again: "enable"s after the grant (none expected),
//   "disable"s, the warnings, and the time until the car charges at 8 A
//   once the board takes its limits again;
// - "not taken (two lower limits)": the car charging at 12 A, the board
//   stops taking limits, the station's maximum to 10 A and, as soon as
//   lumend calls tessard for it, to 8 A: the limits the board
//   acknowledged, the exchanges from its last acknowledgement before the
//   "disable" to the "disable" (2 at most), how long the car drew above the
//   limit wanted;
// - "not taken (after a fallback)": tessard stopped until the board falls
//   back to its lost-link settings (charger on, 32 A) under the car
//   charging at 10 A, and the board stops taking limits meanwhile: the
//   exchanges from its acknowledgement of the limit to the "disable" once
//   tessard goes on, how long the car drew above 10 A after that, and
//   whether tessard took the board's default limit for a reset.
// A run that does not go as the case expects has a line of its own with the
// board's requests since the case's moment. Not run by ctest: the figures
// depend on the build and the machine.
//
// The cases are in files of their own beside this one, a file for each
// family (StackCases.hpp names them and their files); what they share, the
// stack of daemons among it, is in StackCommon.hpp and StackCommon.cpp.

#include "StackCases.hpp"
#include "StackCommon.hpp"

#include <giomm/init.h>
#include <glibmm/init.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tessardbench::stackbench {

namespace {

// The cases chosen on the command line, by their names (`caseNames`).
const char* const caseNames[] = {"change",           "gap",
                                 "hang",             "above-limit",
                                 "switch-off",       "switch-off-reset",
                                 "rises",            "late",
                                 "raise-after-pause", "draw-once",
                                 "hang-draw",        "silent-swap",
                                 "pause-end",        "stop-swap",
                                 "after-enable",     "during-charge",
                                 "swap",             "resets-in-a-row",
                                 "deaf",             "reset-in-episode",
                                 "switch-off-watch", "idle-board",
                                 "idle-deaf",        "not-taken"};
using Cases = std::vector<std::string>;
bool chosen(const Cases& cases, const char* name)
{
    return std::find(cases.begin(), cases.end(), name) != cases.end();
}

// The stack of each group of cases, charging at 10 A.
void startCharging(Stack& stack)
{
    stack.stationMaximum(10000);
    stack.settle(100);
    stack.charge();
}

int runCases(int runs, const std::vector<int>& hangs_s, const Cases& cases)
{
    if (chosen(cases, "change") || chosen(cases, "gap") || (chosen(cases, "hang") && !hangs_s.empty()) ||
        chosen(cases, "above-limit") || chosen(cases, "switch-off") || chosen(cases, "switch-off-reset") ||
        chosen(cases, "rises") || chosen(cases, "late") || chosen(cases, "raise-after-pause") ||
        chosen(cases, "draw-once") || chosen(cases, "hang-draw") || chosen(cases, "silent-swap") ||
        chosen(cases, "pause-end") || chosen(cases, "stop-swap")) {
        Stack stack(true);
        startCharging(stack);
        if (chosen(cases, "change"))
            changes(stack, runs);
        if (chosen(cases, "gap"))
            gap(stack, runs, "a board with a clock");
        if (chosen(cases, "hang"))
            hangs(stack, runs, hangs_s);
        if (chosen(cases, "above-limit"))
            aboveLimit(stack, runs);
        if (chosen(cases, "switch-off"))
            updateSideSwitchOffs(stack, runs);
        if (chosen(cases, "switch-off-reset"))
            switchOffThenReset(stack, runs);
        if (chosen(cases, "rises"))
            rises(stack, runs);
        if (chosen(cases, "late"))
            late(stack, runs);
        if (chosen(cases, "raise-after-pause"))
            raisesAfterPause(stack, runs);
        if (chosen(cases, "draw-once"))
            drawOnce(stack, runs);
        if (chosen(cases, "hang-draw"))
            hangDraw(stack, runs);
        if (chosen(cases, "silent-swap"))
            silentSwaps(stack, runs);
        if (chosen(cases, "pause-end"))
            pauseEnds(stack, runs);
        // Last: it restarts tessard.
        if (chosen(cases, "stop-swap"))
            stopSwaps(stack, runs);
    }
    if (chosen(cases, "gap") || chosen(cases, "after-enable") || chosen(cases, "during-charge") ||
        chosen(cases, "swap") || chosen(cases, "resets-in-a-row") || chosen(cases, "deaf") ||
        chosen(cases, "reset-in-episode")) {
        Stack stack(false);
        startCharging(stack);
        if (chosen(cases, "gap"))
            gap(stack, runs, "a board without a clock");
        if (chosen(cases, "after-enable"))
            lostEnables(stack, runs, Unseen::AfterTheEnable);
        if (chosen(cases, "during-charge"))
            lostEnables(stack, runs, Unseen::DuringTheCharge);
        if (chosen(cases, "swap"))
            swaps(stack, runs);
        if (chosen(cases, "resets-in-a-row"))
            for (const int resets : {2, 3})
                resetsInARow(stack, runs, resets);
        if (chosen(cases, "deaf"))
            deafBoard(stack, runs);
        if (chosen(cases, "reset-in-episode"))
            resetInEpisode(stack, runs);
    }
    if (chosen(cases, "switch-off-watch")) {
        // Its watch's episodes and the switch-off's hold stay on its own.
        Stack stack(false);
        startCharging(stack);
        switchOffsInWatch(stack, runs);
    }
    // Every set-up in the output, at debug too.
    if (chosen(cases, "idle-board")) {
        Stack stack(false, "debug");
        startCharging(stack);
        idleBoard(stack);
    }
    if (chosen(cases, "idle-deaf")) {
        Stack stack(false, "debug");
        startCharging(stack);
        idleDeafBoard(stack);
    }
    if (chosen(cases, "not-taken")) {
        // The board gives tessard up after 10 s (300 s / 30).
        Stack stack(true, "info", 30);
        startCharging(stack);
        notTakenAroundEnable(stack, runs);
        notTakenTwoLimits(stack, runs);
        notTakenAfterFallback(stack, runs);
    }
    return 0;
}

// "5,10,20" as seconds; "0": none. Nothing on a text of another shape.
bool hangsOf(const std::string& text, std::vector<int>& hangs_s)
{
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || value < 0 || value > 3600)
            return false;
        if (value > 0)
            hangs_s.push_back(static_cast<int>(value));
    }
    return true;
}

// "swap,gap" as names of `caseNames`; "all": every one. Nothing on a text
// of another shape.
bool casesOf(const std::string& text, Cases& cases)
{
    if (text == "all") {
        cases.assign(std::begin(caseNames), std::end(caseNames));
        return true;
    }
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (std::find_if(std::begin(caseNames), std::end(caseNames),
                         [&](const char* name) { return item == name; }) == std::end(caseNames))
            return false;
        cases.push_back(item);
    }
    return !cases.empty();
}

}  // namespace

}  // namespace tessardbench::stackbench

int main(int argc, char* argv[])
{
    using namespace tessardbench::stackbench;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<int> hangs_s;
    Cases cases;
    if (argc > 4 || runs <= 0 || !hangsOf(argc > 2 ? argv[2] : "5,10,20,30,60", hangs_s) ||
        !casesOf(argc > 3 ? argv[3] : "all", cases)) {
        std::fprintf(stderr,
                     "usage: %s [runs (3)] [hangs in s, e.g. 5,10,20,30,60 (0: none)] [cases, e.g. swap,gap (all): "
                     "change gap hang above-limit switch-off switch-off-reset rises late raise-after-pause "
                     "draw-once hang-draw silent-swap pause-end stop-swap after-enable during-charge swap "
                     "resets-in-a-row deaf reset-in-episode switch-off-watch idle-board idle-deaf (these two run "
                     "once) not-taken]\n",
                     argv[0]);
        return 2;
    }
    Glib::init();
    Gio::init();
    try {
        return runCases(runs, hangs_s, cases);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessard_stack_benchmark: %s\n", e.what());
        return 1;
    }
}
