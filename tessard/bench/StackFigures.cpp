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
// above-limit, switch-off, switch-off-reset, rises, late, stop-swap,
// after-enable, during-charge, swap, resets-in-a-row, deaf,
// reset-in-episode, idle-board (once, whatever the runs) and not-taken
// (their lines are named below). They run in the order below, and it
// prints, each line as soon as its part is done, with counts over the
// runs:
// - "change": the station's maximum changed from 10 A to 9 A and back, with
//   tessard answering: the "curr_lim" each change cost the board, and
//   lumend's calls of tessard for it (the station's and board 1's);
// - "in the gap": lumend's 10 A held, gatewarden's authorisation is
//   withdrawn and, right after the board answered a status poll, granted
//   again; the board starts anew right after it answers the limit that
//   goes before the grant's "enable". How long the car could draw above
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
// then, on a stack of its own (a board without a clock, tessard logging at
// debug):
// - "idle board" (idle-board): a board that never reports its charger on
//   (its charger state stays as set: idle, the car drawing nothing) under
//   the granted car, watched for five minutes: its "enable"s each minute
//   (and how many had a limit before and after), tessard's set-ups ("as
//   after a reboot", at any level) each minute and its warning "it has
//   started anew again, or it does not switch it on"; then the board shows
//   its charger on again: whether tessard logged the end of the episode
//   ("it holds its enable") and when the car charged at 10 A again. One run
//   (five minutes);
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

#include "LimitFigures.hpp"

#include <DBusCall.hpp>
#include <GatewardenProcess.hpp>
#include <LumendProcess.hpp>
#include <MorvendProcess.hpp>
#include <TessardProcess.hpp>

#include <giomm/init.h>
#include <glibmm/init.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessardbench::answered;
using tessardbench::Clock;
using tessardbench::Range;
using tessardbench::report;
using tessardbench::seconds;

const char* const driver = "CARD-0001";
const char* const gatewarden1 = "/com/kovanta/Gatewarden1";
const char* const gatewardenManagement = "com.kovanta.Authorization1.Management";
const char* const authorizationState = "com.kovanta.Authorization2.State";

// Polls `condition` every 100 ms (a read of lumend's log among them);
// std::runtime_error with `what` and
// `context()` after `timeout`.
void waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout, const std::string& what,
             const std::function<std::string()>& context)
{
    const auto until = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > until)
            throw std::runtime_error("no " + what + " within " + std::to_string(timeout.count()) + " s:\n" +
                                     context());
        std::this_thread::sleep_for(100ms);
    }
}

// The four daemons on one private bus, started as the device starts them
// (tessard first), with a car plugged in.
class Stack {
public:
    // A board with a clock, or (`clockKept` false) one whose status shows
    // none from its first boot on; tessard logging at `logLevel`; the
    // board's communication time-out (300 s) counted `boardTimeScale` times
    // shorter by the board and by tessard alike.
    explicit Stack(bool clockKept, const std::string& logLevel = "info", unsigned boardTimeScale = 1)
        : tessard(bus,
                  [clockKept](kexsim::BoardState& board) {
                      board.vehicleFollowsCharger = true;
                      board.clockKept = clockKept;
                  }),
          morvend(bus), gatewarden(bus), lumend(bus, lumendState)
    {
        boot.write("boot_id", "stack-benchmark\n");
        for (testtools::DaemonProcess* daemon : {static_cast<testtools::DaemonProcess*>(&tessard),
                                                 static_cast<testtools::DaemonProcess*>(&morvend),
                                                 static_cast<testtools::DaemonProcess*>(&gatewarden)})
            daemon->options().environment["WALLBOX_BOOT_ID_FILE"] = boot.path("boot_id");
        // Their own times, as shipped.
        tessard.options().environment.erase("TESSARD_TIME_SCALE");
        tessard.options().environment["WALLBOX_LOG_LEVEL"] = logLevel;
        morvend.options().environment.erase("MORVEND_TIME_SCALE");
        tessard.simulator().setBootTime(300ms);
        if (boardTimeScale > 1) {
            tessard.simulator().setComTimeoutScale(boardTimeScale);
            tessard.options().environment["TESSARD_BOARD_TIME_SCALE"] = std::to_string(boardTimeScale);
        }

        tessard.start({});
        for (const char* peer : {"gatewarden", "morvend"})
            if (!tessard.logged(6, std::string(peer) + " is not on the bus: its values are read when it comes", 60s))
                throw std::runtime_error(std::string("tessard does not follow ") + peer + ":\n" + tessard.output());
        gatewarden.start(false);
        morvend.start();
        lumend.start();
        // lumend's first pass (no profile: the board's maximum) done.
        waitFor([&] { return lumendsCallsDone(); }, 60s, "first pass of lumend", [&] { return lumend.output(); });
    }

    // The station's maximum at lumend (a ChargingStationMaxProfile of id 1,
    // replaced by the next one).
    void stationMaximum(std::int32_t mA)
    {
        const auto result =
            lumend.call(lumend::test::LumendProcess::container, lumend::test::LumendProcess::management,
                        "AddChargingProfiles",
                        testtools::parsedTuple("([(uint32 1, uint32 0, uint32 1, uint32 0, (uint32 1, [(uint32 0, " +
                              std::to_string(mA) + ", @a{sv} {})], @a{sv} {}), @a{sv} {})],)"));
        if (!result.ok)
            throw std::runtime_error("AddChargingProfiles: " + result.errorMessage);
    }

    // Plugs the car in and authorises it; returns once it draws 10 A.
    void charge()
    {
        tessard.simulator().modify([](kexsim::BoardState& board) { board.pilotState = 1; });
        waitFor([&] { return sessionStatus() == 1; }, 60s, "session at morvend", [&] { return morvend.output(); });
        authorise();
        charging();
    }
    std::uint32_t sessionStatus()
    {
        return morvend.getU(MorvendProcess::connectorPath(1, 1), "com.kovanta.State2.Charging",
                            "ChargingSessionStatus");
    }
    void authorise()
    {
        const auto result =
            gatewarden.call(gatewarden1, gatewardenManagement, "RemoteAuthorization",
                            Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(driver)));
        if (!result.ok)
            throw std::runtime_error("RemoteAuthorization: " + result.errorMessage);
    }
    void deauthorise()
    {
        const auto result = gatewarden.call(gatewarden1, gatewardenManagement, "RemoteDeauthorization");
        if (!result.ok)
            throw std::runtime_error("RemoteDeauthorization: " + result.errorMessage);
    }

    bool drawsTenAmperes()
    {
        const kexsim::BoardState s = tessard.simulator().state();
        return s.chargerEnabled && s.current_dA[0] == 100 && s.currentLimit_dA == 100;
    }
    // Waits until the car draws 10 A on the enabled charger, and the limit
    // after its "enable" has gone out (the polls wait for it).
    void charging(std::chrono::seconds timeout = 120s)
    {
        waitFor([&] { return drawsTenAmperes(); }, timeout, "charge at 10 A", [&] { return tessard.output(); });
        if (!tessard.polled(2))
            throw std::runtime_error("the board is not polled:\n" + tessard.output());
    }

    std::size_t mark()
    {
        const auto log = tessard.simulator().requests();
        return log.empty() ? 0 : log.back().index + 1;
    }
    // The first request from `from` on that `match` takes (waiting for it).
    kexsim::LoggedRequest await(std::size_t from, const std::function<bool(const kexsim::LoggedRequest&)>& match,
                                std::chrono::seconds timeout = 180s)
    {
        const auto found = awaitWithin(from, match, timeout);
        if (!found)
            throw std::runtime_error("the board did not see what was awaited:\n" + tessard.output());
        return *found;
    }
    // The same, or none after `timeout`.
    std::optional<kexsim::LoggedRequest> awaitWithin(std::size_t from,
                                                     const std::function<bool(const kexsim::LoggedRequest&)>& match,
                                                     std::chrono::seconds timeout)
    {
        return tessard.simulator().waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index >= from && match(r); }, timeout);
    }

    // Whether lumend's last call of tessard has returned, with no call or
    // failure after it (its log at debug).
    bool lumendsCallsDone() const
    {
        const std::string output = lumend.output();
        const auto returned = output.rfind("<7>Method returned: ");
        return returned != std::string::npos && output.find("<7>Calling Method: ", returned) == std::string::npos &&
               output.find("Caught exception while ", returned) == std::string::npos;
    }
    // lumend's calls of tessard so far.
    std::size_t lumendsCalls() const { return lumend.countInOutput("<7>Calling Method: "); }
    // Waits until the board holds `dA`, lumend's calls are done, and the
    // board has answered two status polls since: tessard has sent what it
    // had to.
    void settle(std::uint32_t dA)
    {
        waitFor([&] { return tessard.simulator().state().currentLimit_dA == dA && lumendsCallsDone(); }, 180s,
                "settled limit " + std::to_string(dA) + " dA",
                [&] {
                    const std::string output = lumend.output();
                    return output.substr(output.size() > 20000 ? output.size() - 20000 : 0) + tessard.output();
                });
        if (!tessard.polled(2))
            throw std::runtime_error("the board is not polled:\n" + tessard.output());
    }

    testtools::TempDirectory boot{"stack-benchmark-boot"};
    testtools::PrivateBus bus;  // before the daemons and their clients
    tessardtest::TessardProcess tessard;
    MorvendProcess morvend;
    GatewardenProcess gatewarden;
    testtools::TempDirectory lumendState{"stack-benchmark-lumend"};
    lumend::test::LumendProcess lumend;
};

// The station's maximum from 10 A to 9 A and back, `runs` times.
void changes(Stack& stack, int runs)
{
    Range limits, calls;
    int once = 0;
    int changed = 0;
    for (int run = 0; run < runs; ++run) {
        for (const std::int32_t mA : {9000, 10000}) {
            const std::size_t from = stack.mark();
            const std::size_t before = stack.lumendsCalls();
            stack.stationMaximum(mA);
            stack.settle(static_cast<std::uint32_t>(mA / 100));
            std::size_t count = 0;
            for (const auto& r : stack.tessard.simulator().requests())
                count += r.index >= from && answered(r, "curr_lim") ? 1 : 0;
            limits.add(static_cast<double>(count));
            calls.add(static_cast<double>(stack.lumendsCalls() - before));
            once += count == 1 ? 1 : 0;
            ++changed;
        }
    }
    stack.charging();
    report("change     %d changes of lumend's limit (10 A to 9 A and back): curr_lim %s per change, a single one "
           "in %d of %d changes; lumend's calls of tessard %s per change",
           changed, limits.text(0).c_str(), once, changed, calls.text(0).c_str());
}

// A grant right after a status poll, the board starting anew right after
// it answers the limit before the grant's "enable".
void gap(Stack& stack, int runs, const char* board)
{
    Range draw, enabled;
    std::string draws;  // each run's, in order
    int chargingAgain = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes()) {
            stack.authorise();
            stack.charging();
        }
        std::size_t from = stack.mark();
        stack.deauthorise();
        from = stack.await(from, [](const auto& r) { return answered(r, "disable"); }).index + 1;
        const std::size_t poll = stack.await(from, [](const auto& r) { return answered(r, "status_ext"); }).index;
        kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
        simulator.setBootTime(0ms);
        kexsim::FaultSettings only = simulator.faultSettings();
        only.onlyCommand = "curr_lim";
        simulator.setFaultSettings(only);
        simulator.setFault(kexsim::Fault::RebootAfterReply, kexsim::FaultMode::Once);
        stack.authorise();
        const auto reset = stack.await(poll + 1, [](const auto& r) { return answered(r, "curr_lim"); });
        // Without a clock the reset shows at the configuration poll (60 s),
        // and the set-up follows.
        try {
            stack.charging(150s);
            ++chargingAgain;
        } catch (const std::runtime_error&) {
            // The car there counts as another one (the next run grants
            // anew): the draw has ended once the board is off or at 10 A.
            waitFor(
                [&] {
                    const kexsim::BoardState s = simulator.state();
                    return !s.chargerEnabled || s.currentLimit_dA <= 100;
                },
                60s, "end of the draw", [&] { return stack.tessard.output(); });
            if (!stack.tessard.polled(3))
                throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        }
        simulator.setBootTime(300ms);
        const auto drawn = tessardbench::drawAbove(simulator.requests(), reset.index, Clock::now(), 100, 320);
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
        draws += tessardbench::formatted(run == 0 ? "%.2f" : ",%.2f", drawn.above_s);
        if (drawn.enabled)
            enabled.add(seconds(drawn.enabledAt - reset.replyEnd));
    }
    report("in the gap (%s), %d runs: drawn above 10 A (at the reset limit 32 A) in %d of %d runs (%s s; each run: "
           "%s); enabled %s s after the reset; charging at 10 A again in %d of %d runs",
           board, runs, draw.count, runs, draw.text().c_str(), draws.c_str(), enabled.text().c_str(), chargingAgain,
           runs);
}

// tessard stopped for each hang while the station's maximum goes from 10 A
// to 12 A, 6 A and 7 A.
void hangs(Stack& stack, int runs, const std::vector<int>& hangs_s)
{
    for (const int hang_s : hangs_s) {
        tessardbench::HangFigures figures;
        for (int run = 0; run < runs; ++run) {
            stack.charging();
            const std::size_t from = stack.mark();
            const auto stopped = Clock::now();
            Clock::time_point resumed;
            {
                testtools::Hung hung(stack.tessard);
                for (const std::int32_t mA : {12000, 6000, 7000}) {
                    stack.stationMaximum(mA);
                    if (mA != 7000)
                        std::this_thread::sleep_for(1200ms);  // a pass of lumend's own
                }
                std::this_thread::sleep_until(stopped + std::chrono::seconds(hang_s));
                resumed = Clock::now();
                hung.resume();
            }
            const auto reached = stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "70"); });
            stack.settle(70);
            const auto held =
                tessardbench::heldLimits(stack.tessard.simulator().requests(), from, Clock::now(), 100, 70);
            figures.add(held, seconds(reached.replyEnd - resumed));
            report("hang %2d s, run %d: curr_lim %zu (%s dA); a stale limit %.2f s; above both the held and the "
                   "latest %.2f s; the latest %.2f s after SIGCONT",
                   hang_s, run + 1, held.limits, held.sequence.c_str(), held.stale_s, held.above_s,
                   seconds(reached.replyEnd - resumed));
            stack.stationMaximum(10000);
            stack.settle(100);
        }
        report("hang %2d s, %d runs: curr_lim %s per run; a stale limit held in %d of %d runs (%s s); a limit above "
               "both the held and the latest in %d of %d runs (%s s); the latest %s s after SIGCONT; highest limit "
               "%d dA; the limits of each run (dA): %s",
               hang_s, runs, figures.limits.text(0).c_str(), figures.stale.count, runs, figures.stale.text().c_str(),
               figures.above.count, runs, figures.above.text().c_str(), figures.latest.text().c_str(), figures.highest,
               figures.sequences.c_str());
    }
}

// What the bus shows of the car at the connector and of its charge.
struct Car {
    std::string vehicle;                 // tessard's VehicleSession of the connector
    std::uint32_t granted = 0;           // gatewarden's ChargingAuthStatus of board 1
    std::string grantedTo;               // ... and its AuthorizedSession
    std::uint32_t transaction = 0;       // morvend's TransactionStatus of the connector
    std::uint32_t transactionStart = 0;  // ... and its TransactionStartTime
    // Charges ended for another vehicle so far: tessard's notices,
    // gatewarden's ends of an authorisation, morvend's ends of a transaction.
    std::size_t tessardEnds = 0;
    std::size_t gatewardenEnds = 0;
    std::size_t morvendEnds = 0;
};

std::string stringProperty(const testtools::DaemonProcess& daemon, const std::string& path,
                           const std::string& interface, const std::string& name)
{
    const Glib::VariantBase value = daemon.property(path, interface, name);
    return value ? Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get().raw() : std::string();
}

Car carOf(Stack& stack)
{
    const std::string grant = "/com/kovanta/Gatewarden2/PowerBoards/1";
    const std::string connector = MorvendProcess::connectorPath(1, 1);
    Car car;
    car.vehicle =
        stringProperty(stack.tessard, tessardtest::connectorPath, tessardtest::connectorInterface, "VehicleSession");
    const Glib::VariantBase granted = stack.gatewarden.property(grant, authorizationState, "ChargingAuthStatus");
    car.granted = granted ? Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(granted).get() : 0;
    car.grantedTo = stringProperty(stack.gatewarden, grant, authorizationState, "AuthorizedSession");
    car.transaction = stack.morvend.getU(connector, "com.kovanta.State2.Charging", "TransactionStatus");
    car.transactionStart = stack.morvend.getU(connector, "com.kovanta.State2.Charging", "TransactionStartTime");
    car.tessardEnds = stack.tessard.countInOutput("Charge at the connector ended");
    car.gatewardenEnds = stack.gatewarden.countInOutput("is another than the one authorised: its authorisation ends");
    car.morvendEnds = stack.morvend.countInOutput("another vehicle at the connector: the transaction running") +
                      stack.morvend.countInOutput("is another vehicle's: the transaction running");
    return car;
}

// Whether the car at the connector goes on after a reset of the board: its
// identity, its grant and its transaction (one that ran before goes on,
// one that starts after is its own), none of the daemons ending its charge.
struct CarKept {
    int vehicle = 0;
    int grant = 0;
    int transaction = 0;
    int ends = 0;  // runs in which a daemon ended the charge for another vehicle

    void add(const Car& before, const Car& after)
    {
        vehicle += after.vehicle == before.vehicle ? 1 : 0;
        grant += after.granted == 1 && after.grantedTo == before.vehicle ? 1 : 0;
        transaction += after.transaction == 1 && after.morvendEnds == before.morvendEnds &&
                               (before.transaction == 0 || after.transactionStart == before.transactionStart)
                           ? 1
                           : 0;
        ends += after.tessardEnds != before.tessardEnds || after.gatewardenEnds != before.gatewardenEnds ||
                        after.morvendEnds != before.morvendEnds
                    ? 1
                    : 0;
    }
};

// The lines of `output` from `from` (a length of it before) on that carry
// `priority` ("<4>" in front, as tessard logs) and contain `text`.
std::size_t loggedSince(const std::string& output, std::size_t from, int priority, const std::string& text)
{
    std::istringstream in(output.substr(std::min(from, output.size())));
    const std::string tag = "<" + std::to_string(priority) + ">";
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.rfind(tag, 0) == 0 && line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// The evidence of each reset that tessard logged from `from` (a length of
// its output before) on: "<evidence>" of "PowerBoard: <evidence>, as after
// a reboot", "; " between them.
std::string resetEvidence(const std::string& output, std::size_t from)
{
    std::string evidence;
    const std::string head = "PowerBoard: ";
    const std::string tail = ", as after a reboot";
    for (std::size_t end = output.find(tail, from); end != std::string::npos; end = output.find(tail, end + 1)) {
        const std::size_t start = output.rfind(head, end);
        if (start == std::string::npos || start < from)
            continue;
        evidence += (evidence.empty() ? "" : "; ") + output.substr(start + head.size(), end - start - head.size());
    }
    return evidence.empty() ? "none" : evidence;
}

// Polls `condition` every 100 ms until it holds (true) or `timeout` has
// passed (false).
bool holdsWithin(const std::function<bool()>& condition, std::chrono::seconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool drawsAt(Stack& stack, std::uint32_t dA)
{
    const kexsim::BoardState s = stack.tessard.simulator().state();
    return s.chargerEnabled && s.current_dA[0] == dA && s.currentLimit_dA == dA;
}

// Waits until the car draws `dA` on the enabled charger, and two status
// polls more (the limit after its "enable" has gone out).
void chargingAt(Stack& stack, std::uint32_t dA, std::chrono::seconds timeout)
{
    waitFor([&] { return drawsAt(stack, dA); }, timeout, "charge at " + std::to_string(dA) + " dA",
            [&] { return stack.tessard.output(); });
    if (!stack.tessard.polled(2))
        throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
}

// A car that does not charge again on its own: granted anew.
void chargeAgain(Stack& stack)
{
    stack.deauthorise();
    stack.authorise();
    stack.charging();
}

// Withdraws gatewarden's authorisation and waits for the board's "disable"
// and the status poll after it; the request after that poll.
std::size_t withdrawn(Stack& stack)
{
    const std::size_t from = stack.mark();
    stack.deauthorise();
    const std::size_t off = stack.await(from, [](const auto& r) { return answered(r, "disable"); }).index + 1;
    return stack.await(off, [](const auto& r) { return answered(r, "status_ext"); }).index + 1;
}

// When a board without a clock starts anew unseen under a car it charges.
enum class Unseen {
    AfterTheEnable,   // right after it answered a grant's "enable" (boot time 0)
    DuringTheCharge,  // between two exchanges, right after it answered a status poll (boot time 0.3 s)
};

// The board starts anew unseen, `runs` times: from the reset to the
// "disable" that shows tessard saw it and to the "enable" that lets the
// car draw again, how long it drew above 10 A, and whether the car went on
// as the same one.
void lostEnables(Stack& stack, int runs, Unseen when)
{
    const char* const label =
        when == Unseen::AfterTheEnable ? "lost enable (after the enable)" : "lost enable (during the charge)";
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range disabled, enabled, draw;
    std::string each;  // each run's times, in order
    std::string evidence;
    CarKept kept;
    int chargingAgain = 0;
    int met = 0;  // runs in which an exchange met the boot
    std::size_t idleWarnings = 0, faultWarnings = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::size_t output = stack.tessard.output().size();
        Car before;
        std::size_t reset = 0;
        Clock::time_point resetAt;
        if (when == Unseen::AfterTheEnable) {
            const std::size_t from = withdrawn(stack);
            before = carOf(stack);
            simulator.setBootTime(0ms);
            tessardbench::faultOnce(simulator, "enable", kexsim::Fault::RebootAfterReply);
            stack.authorise();
            const auto enable = stack.await(from, [](const auto& r) { return answered(r, "enable"); });
            reset = enable.index;
            resetAt = enable.replyEnd;
        } else {
            const std::size_t from = stack.mark();
            before = carOf(stack);
            const auto poll = stack.await(from, [](const auto& r) { return answered(r, "status_ext"); });
            simulator.reboot();
            resetAt = Clock::now();
            reset = poll.index;
        }
        bool again = true;
        try {
            stack.charging(150s);
        } catch (const std::runtime_error&) {
            again = false;
        }
        simulator.setBootTime(300ms);
        const auto log = simulator.requests();
        const auto until = Clock::now();
        const auto drawn = tessardbench::drawAbove(log, reset, until, 100, 320);
        const bool boots = std::any_of(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index > reset && r.outcome == kexsim::Outcome::Booting;
        });
        met += boots ? 1 : 0;
        chargingAgain += again ? 1 : 0;
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
        const auto disable =
            std::find_if(log.begin(), log.end(), [&](const auto& r) { return r.index > reset && answered(r, "disable"); });
        const double disable_s = disable == log.end() ? -1 : seconds(disable->replyEnd - resetAt);
        const double enable_s = drawn.enabled ? seconds(drawn.enabledAt - resetAt) : -1;
        if (disable_s >= 0)
            disabled.add(disable_s);
        if (enable_s >= 0)
            enabled.add(enable_s);
        each += tessardbench::formatted("%s%.2f/%.2f/%.2f", run == 0 ? "" : ", ", disable_s, enable_s, drawn.above_s);
        // The transaction that the charge starts (morvend's start point is
        // the energy transfer) may come a moment after the charge.
        holdsWithin([&] { return !again || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const std::string tessardLog = stack.tessard.output();
        evidence += (run == 0 ? "" : " | ") + resetEvidence(tessardLog, output);
        idleWarnings += loggedSince(tessardLog, output, 4, "its charger is idle under the vehicle though it was told");
        faultWarnings += loggedSince(tessardLog, output, 4, "it does not switch it on");
        if (!again || drawn.above_s > 0 || disable_s < 0 || after.vehicle != before.vehicle)
            report("%s, run %d: the board's requests from the reset on (s after it): %s", label, run + 1,
                   tessardbench::requestsText(log, reset, resetAt).c_str());
        if (!again)
            chargeAgain(stack);
    }
    report("%s, %d runs: the reset seen (the board's disable) %s s after it, the car charging at 10 A again (the "
           "board's enable) %s s after it (each run: disable/enable/drawn above 10 A in s, -1 none: %s); charging "
           "again in %d of %d runs; drawn above 10 A in %d of %d runs (%s s); an exchange met the boot in %d of %d "
           "runs; the same VehicleSession in %d of %d runs, gatewarden's grant kept in %d, morvend's transaction "
           "kept in %d, a charge ended for another vehicle in %d; warnings: \"its charger is idle under the vehicle "
           "though it was told to enable it\" %zu, \"does not switch it on\" %zu; evidence of each run: %s",
           label, runs, disabled.text().c_str(), enabled.text().c_str(), each.c_str(), chargingAgain, runs,
           draw.count, runs, draw.text().c_str(), met, runs, kept.vehicle, runs, kept.grant, kept.transaction,
           kept.ends, idleWarnings, faultWarnings, evidence.c_str());
}

// A board without a clock starts anew unseen under a charging car, and
// within the same reading the car leaves and another plugs in (the count
// moves up, the pilot stays 1): the new car must not charge on the earlier
// car's grant; it charges on its own.
void swaps(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range identified, disabled, granted, draw;
    std::string evidence;
    std::size_t byCount = 0, byReset = 0;  // tessard's notices: the count moved up, the board started anew
    std::size_t enables = 0;
    int another = 0, grantEnded = 0, transactionEnded = 0, chargingOnItsOwn = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const Car before = carOf(stack);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = stack.mark();
        const auto swapped = Clock::now();
        simulator.modify([](kexsim::BoardState& s) {
            kexsim::applyBoot(s);
            ++s.plugCycles;
        });
        // tessard's identity of the vehicle there changes; gatewarden and
        // morvend end the earlier car's grant and transaction.
        const auto context = [&] { return stack.tessard.output(); };
        waitFor([&] { return carOf(stack).vehicle != before.vehicle; }, 60s, "new VehicleSession", context);
        identified.add(seconds(Clock::now() - swapped));
        holdsWithin(
            [&] {
                const Car now = carOf(stack);
                return now.granted == 0 && now.transaction == 0;
            },
            30s);
        // Five status polls more: nothing enables the charger for it.
        if (!stack.tessard.polled(5))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        const Car after = carOf(stack);
        another += after.vehicle != before.vehicle && after.tessardEnds > before.tessardEnds ? 1 : 0;
        grantEnded += after.granted == 0 && after.gatewardenEnds > before.gatewardenEnds ? 1 : 0;
        transactionEnded += after.transaction == 0 && after.morvendEnds > before.morvendEnds ? 1 : 0;
        const auto log = simulator.requests();
        const std::size_t runEnables = tessardbench::answeredCount(log, from, "enable");
        enables += runEnables;
        const auto disable =
            std::find_if(log.begin(), log.end(), [&](const auto& r) { return r.index >= from && answered(r, "disable"); });
        if (disable != log.end())
            disabled.add(seconds(disable->replyEnd - swapped));
        const std::string tessardLog = stack.tessard.output();
        evidence += (run == 0 ? "" : " | ") + resetEvidence(tessardLog, output);
        byCount += loggedSince(tessardLog, output, 5, "Charge at the connector ended: the PowerBoard's plug-cycle count");
        byReset += loggedSince(tessardLog, output, 5, "Charge at the connector ended: the PowerBoard has started anew");
        if (runEnables > 0 || simulator.state().chargerEnabled)
            report("swap, run %d: the board's requests from the swap on (s after it): %s", run + 1,
                   tessardbench::requestsText(log, from, swapped).c_str());
        // Its own grant.
        const std::size_t grant = stack.mark();
        const auto grantedAt = Clock::now();
        stack.authorise();
        try {
            stack.charging(120s);
            ++chargingOnItsOwn;
            granted.add(seconds(stack.await(grant, [](const auto& r) { return answered(r, "enable"); }).replyEnd -
                                grantedAt));
        } catch (const std::runtime_error&) {
            report("swap, run %d: no charge on its own grant; the board's requests from the grant on (s after it): %s",
                   run + 1, tessardbench::requestsText(simulator.requests(), grant, grantedAt).c_str());
            chargeAgain(stack);
        }
        // The board came back off at its reset limit: from the swap on (the
        // request before it counts as the reset), the car there drew above
        // 10 A only if an "enable" reached the board at that limit.
        const auto drawn = tessardbench::drawAbove(simulator.requests(), from - 1, Clock::now(), 100, 320);
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
    }
    report("swap, %d runs: the new VehicleSession %s s after the swap, the board's disable %s s after it; tessard's "
           "notice of another vehicle by the plug-cycle count %zu, by the board's start anew %zu; enables before its "
           "own grant %zu (in %d runs); another vehicle at tessard (its notice) in %d of %d runs, the earlier grant "
           "ended at gatewarden in %d, the earlier transaction ended at morvend in %d; on its own grant charging at "
           "10 A in %d of %d runs, the enable %s s after RemoteAuthorization; drawn above 10 A (the board at its "
           "reset limit) in %d of %d runs (%s s); evidence of a reset logged in each run: %s",
           runs, identified.text().c_str(), disabled.text().c_str(), byCount, byReset, enables, runs, another, runs,
           grantEnded, transactionEnded, chargingOnItsOwn, runs, granted.text().c_str(), draw.count, runs,
           draw.text().c_str(), evidence.c_str());
}

// The car charges at 12 A (lumend's station maximum), the board keeps its
// limit (it acknowledges every one and holds 12 A), and the station's
// maximum goes to 8 A: from the board's acknowledgement of the 8 A to its
// "disable", how long the car drew above 8 A, the warnings; then the board
// takes its limits again, and the car charges at 8 A once a reading shows
// it (the configuration poll).
void aboveLimit(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range off, exchanges, draw, again;
    std::string each;
    std::size_t warnings = 0, lines = 0, taken = 0, enablesWhileKept = 0;
    int chargingAgain = 0;
    for (int run = 0; run < runs; ++run) {
        stack.stationMaximum(12000);
        stack.settle(120);
        chargingAt(stack, 120, 120s);
        const std::size_t output = stack.tessard.output().size();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
        const std::size_t from = stack.mark();
        stack.stationMaximum(8000);
        const auto limit = stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "80"); });
        const auto disable = stack.await(from, [](const auto& r) { return answered(r, "disable"); });
        waitFor([&] { return stack.lumendsCallsDone(); }, 60s, "lumend's calls", [&] { return stack.lumend.output(); });
        // A few status polls more with the board at 12 A: the charger stays off.
        if (!stack.tessard.polled(3))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        auto log = simulator.requests();
        const auto drawn = tessardbench::drawAbove(log, limit.index, Clock::now(), 80,
                                                   tessardbench::BoardAfter{limit.replyEnd, true, 120, false});
        const double off_s = seconds(disable.replyEnd - limit.replyEnd);
        const std::size_t exchangesToOff = disable.index - limit.index;
        const std::size_t runEnables = tessardbench::answeredCount(log, disable.index, "enable");
        enablesWhileKept += runEnables;
        off.add(off_s);
        exchanges.add(static_cast<double>(exchangesToOff));
        draw.add(drawn.above_s);
        if (disable.index < limit.index || exchangesToOff > 2 || runEnables > 0)
            report("above its limit, run %d: the board's requests from the 8 A on (s after its acknowledgement): %s",
                   run + 1, tessardbench::requestsText(log, from, limit.replyEnd).c_str());
        // The board takes its limits again.
        const std::size_t taking = stack.mark();
        const auto takenAt = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        double again_s = -1;
        try {
            chargingAt(stack, 80, 200s);
            ++chargingAgain;
            again_s = seconds(stack.await(taking, [](const auto& r) { return answered(r, "enable"); }).replyEnd -
                              takenAt);
            again.add(again_s);
        } catch (const std::runtime_error&) {
            report("above its limit, run %d: no charge at 8 A; the board's requests since it takes its limits (s "
                   "after): %s",
                   run + 1, tessardbench::requestsText(simulator.requests(), taking, takenAt).c_str());
        }
        each += tessardbench::formatted("%s%.2f/%zu/%.2f/%.2f", run == 0 ? "" : ", ", off_s, exchangesToOff,
                                        drawn.above_s, again_s);
        const std::string tessardLog = stack.tessard.output();
        warnings += loggedSince(tessardLog, output, 4, "it does not hold its limit");
        lines += loggedSince(tessardLog, output, 4, "it does not hold its limit") +
                 loggedSince(tessardLog, output, 6, "it does not hold its limit") +
                 loggedSince(tessardLog, output, 7, "it does not hold its limit");
        taken += loggedSince(tessardLog, output, 6, "it takes its limits again");
        stack.stationMaximum(10000);
        stack.settle(100);
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
    }
    report("above its limit, %d runs: from the board's acknowledgement of curr_lim,80 to its disable %s s (%s "
           "exchanges; each run: s/exchanges/drawn above 8 A in s/s to the enable at 8 A after it takes its limits, "
           "-1 none: %s); drawn above 8 A %s s; enables while it kept 12 A %zu; warnings \"it does not hold its "
           "limit\" %zu (lines of it at any level in the output %zu), \"it takes its limits again\" %zu; charging "
           "at 8 A again in %d of %d runs, the enable %s s after the board takes its limits",
           runs, off.text().c_str(), exchanges.text(0).c_str(), each.c_str(), draw.text().c_str(), enablesWhileKept,
           warnings, lines, taken, chargingAgain, runs, again.text().c_str());
}

// gatewarden's last word on a stored authorisation at its start (from its
// "PB 1: authorization of tag ****<tag> " on: "resumed (...)" or "not
// resumed: <why>"); "none" without one.
std::string storedGrant(const std::string& output)
{
    const std::string head = "PB 1: authorization of tag ";
    const std::size_t at = output.rfind(head);
    if (at == std::string::npos)
        return "none";
    const std::size_t word = output.find(' ', at + head.size());
    const std::size_t end = output.find('\n', at);
    return word == std::string::npos || word > end ? "?" : output.substr(word + 1, end - word - 1);
}

// While the limit that goes before a grant's "enable" is at the board, its
// answer late (1 s), the update side calls DisableCharger: no "enable"
// after it, and the charger stays off over status polls, also when
// gatewarden's grant is read again (the same RemoteAuthorization again,
// then gatewarden restarted and read anew).
void updateSideSwitchOffs(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range disabled, answeredAfter;
    std::size_t enables = 0;
    int inTime = 0, off = 0, readAgainRepeated = 0, readAgainRestart = 0;
    std::size_t holdEnds = 0;  // tessard following another authorisation than the one at the switch-off
    std::string restarted;     // each run: gatewarden's ChargingAuthStatus after its restart, and its word on the grant
    const std::string got = "got: gatewarden's authorisation of power board 1: ";
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        withdrawn(stack);
        kexsim::FaultSettings late = simulator.faultSettings();
        late.lateReplyDelay = 1000ms;
        simulator.setFaultSettings(late);
        tessardbench::faultOnce(simulator, "curr_lim", kexsim::Fault::LateReply);
        const std::size_t grant = stack.mark();
        stack.authorise();
        // The limit at the board, its answer not written yet.
        const auto limitOut = [&] {
            const auto log = simulator.requests();
            return std::any_of(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
                return r.index >= grant && r.command == "curr_lim" && !r.done;
            });
        };
        const auto until = Clock::now() + 60s;
        while (!limitOut()) {
            if (Clock::now() > until)
                throw std::runtime_error("no limit at the board after the grant:\n" + stack.tessard.output());
            std::this_thread::sleep_for(5ms);
        }
        const std::size_t output = stack.tessard.output().size();
        const auto called = Clock::now();
        const auto result = stack.tessard.call(tessardtest::chargingPath, "com.kovanta.tessard.Reboot", "DisableCharger");
        if (!result.ok)
            throw std::runtime_error("DisableCharger: " + result.errorMessage);
        answeredAfter.add(seconds(Clock::now() - called));
        const auto limit = stack.await(grant, [](const auto& r) { return r.command == "curr_lim"; });
        inTime += limit.replyEnd > called ? 1 : 0;
        const auto disable = stack.await(grant, [](const auto& r) { return answered(r, "disable"); });
        disabled.add(seconds(disable.replyEnd - called));
        if (!stack.tessard.polled(3))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        // gatewarden's grant read again: asked again, then a new owner.
        std::size_t reads = stack.tessard.countInOutput(got);
        stack.authorise();
        if (!stack.tessard.polled(3))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        readAgainRepeated += stack.tessard.countInOutput(got) > reads ? 1 : 0;
        reads = stack.tessard.countInOutput(got);
        stack.gatewarden.stop();
        stack.gatewarden.startAgain();
        if (!stack.tessard.polled(3))
            throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
        readAgainRestart += stack.tessard.countInOutput(got) > reads ? 1 : 0;
        restarted += tessardbench::formatted("%s%u (%s)", run == 0 ? "" : " | ", carOf(stack).granted,
                                             storedGrant(stack.gatewarden.output()).c_str());
        holdEnds += loggedSince(stack.tessard.output(), output, 6,
                                "gatewarden reports another authorisation than the one in force at the switch-off");
        const auto log = simulator.requests();
        const std::size_t runEnables = tessardbench::answeredCount(log, grant, "enable");
        enables += runEnables;
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        if (runEnables > 0 || !stayedOff || limit.replyEnd <= called)
            report("update-side switch-off, run %d: the board's requests from the grant on (s after the call): %s",
                   run + 1, tessardbench::requestsText(log, grant, called).c_str());
        chargeAgain(stack);
    }
    report("update-side switch-off, %d runs: DisableCharger while the limit before the grant's enable was at the "
           "board in %d of %d runs, answered %s s after the call, the board's disable %s s after it; enables after "
           "the grant %zu; the charger off over 9 status polls in %d of %d runs; gatewarden's authorisation read "
           "again by tessard after the same RemoteAuthorization in %d runs, after gatewarden's restart in %d; "
           "gatewarden's ChargingAuthStatus after its restart (its word on the stored grant), each run: %s; tessard "
           "following another authorisation than the one at the switch-off %zu times",
           runs, inTime, runs, answeredAfter.text().c_str(), disabled.text().c_str(), enables, off, runs,
           readAgainRepeated, readAgainRestart, restarted.c_str(), holdEnds);
}

// Calls `method` of tessard's com.kovanta.tessard.Reboot, the update
// side's handle on the board.
void updateSide(Stack& stack, const char* method)
{
    const auto result = stack.tessard.call(tessardtest::chargingPath, "com.kovanta.tessard.Reboot", method);
    if (!result.ok)
        throw std::runtime_error(std::string(method) + ": " + result.errorMessage);
}

// Polls `condition` every 100 ms until it holds: the seconds from `since`
// to then, or -1 when it did not within `timeout`.
double secondsUntil(const std::function<bool()>& condition, std::chrono::seconds timeout, Clock::time_point since)
{
    return holdsWithin(condition, timeout) ? seconds(Clock::now() - since) : -1;
}

// Waits for the status polls of the board that follow (a bench waits for
// its requests), as `polled()` does, or throws.
void polls(Stack& stack, std::size_t count)
{
    if (!stack.tessard.polled(count))
        throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
}

// The board's first "enable" answered in `log` from request `from` on: the
// seconds since `since`, added to `enabled`, or -1 without one.
double enabledAfter(const std::vector<kexsim::LoggedRequest>& log, std::size_t from, Clock::time_point since,
                    Range& enabled)
{
    const auto enable = tessardbench::firstAnswered(log, from, "enable");
    if (!enable)
        return -1;
    const double enable_s = seconds(enable->replyEnd - since);
    enabled.add(enable_s);
    return enable_s;
}

// Waits up to `timeout` for the car to charge again (`charging`): the
// seconds since `since`, added to `again` once two more status polls have
// passed, or -1.
double chargingAgainAfter(Stack& stack, const std::function<bool()>& charging, std::chrono::seconds timeout,
                          Clock::time_point since, Range& again)
{
    const double again_s = secondsUntil(charging, timeout, since);
    if (again_s >= 0) {
        polls(stack, 2);
        again.add(again_s);
    }
    return again_s;
}

// The update side switches the charger off (DisableCharger) under a car
// charging at 10 A and, three status polls later, resets the board
// (TriggerPowerBoardReset): no "enable" while the switch-off holds; the
// set-up after the reset ends it, and the car charges again as the same
// one.
void switchOffThenReset(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range enabled, again;
    std::string each;  // each run's times, in order
    CarKept kept;
    std::size_t enablesWhileOff = 0;
    int off = 0, holdEnded = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const Car before = carOf(stack);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = stack.mark();
        updateSide(stack, "DisableCharger");
        stack.await(from, [](const auto& r) { return answered(r, "disable"); });
        polls(stack, 3);
        const std::size_t runEnables = tessardbench::answeredCount(simulator.requests(), from, "enable");
        enablesWhileOff += runEnables;
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        const std::size_t reset = stack.mark();
        const auto called = Clock::now();
        updateSide(stack, "TriggerPowerBoardReset");
        const double again_s = chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 120s, called, again);
        const auto log = simulator.requests();
        const double enable_s = enabledAfter(log, reset, called, enabled);
        each += tessardbench::formatted("%s%.2f/%.2f", run == 0 ? "" : ", ", enable_s, again_s);
        // morvend's transaction may go on a moment after the charge.
        holdsWithin([&] { return again_s < 0 || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const bool ended =
            loggedSince(stack.tessard.output(), output, 6,
                        "The PowerBoard's set-up since the switch-off the update side asked for has run: the "
                        "charger follows the availability and gatewarden's authorisation again") > 0;
        holdEnded += ended ? 1 : 0;
        if (runEnables > 0 || !stayedOff || again_s < 0 || after.vehicle != before.vehicle || !ended)
            report("switch-off-reset, run %d: the board's requests from DisableCharger on (s after "
                   "TriggerPowerBoardReset): %s",
                   run + 1, tessardbench::requestsText(log, from, called).c_str());
        if (again_s < 0)
            chargeAgain(stack);
    }
    report("switch-off-reset, %d runs: enables between DisableCharger and TriggerPowerBoardReset %zu; the charger "
           "off over 3 status polls in %d of %d runs; after the reset call the board's enable %s s, charging at "
           "10 A again in %d of %d runs, %s s after it (each run: enable/charging in s, -1 none: %s); the same "
           "VehicleSession in %d of %d runs, gatewarden's grant kept in %d, morvend's transaction kept in %d, a "
           "charge ended for another vehicle in %d; the switch-off's end logged in %d of %d runs",
           runs, enablesWhileOff, off, runs, enabled.text().c_str(), again.count, runs, again.text().c_str(),
           each.c_str(), kept.vehicle, runs, kept.grant, kept.transaction, kept.ends, holdEnded, runs);
}

// A board without a clock starts anew right after it answers the grant's
// "enable" (boot time 0), and again right after each "enable" tessard
// sends it again, `resets` times in a row: from the last reset to the
// "enable" that lets the car draw again (bounded by the pace of the last
// loss: at once for the first two, 10 s for the third), whether the car
// went on as the same one, the warnings, and whether each "enable" had its
// limits around it.
void resetsInARow(Stack& stack, int runs, int resets)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range enabled, again, draw;
    std::string each;
    CarKept kept;
    int allResets = 0;
    std::size_t warnings = 0, againWarnings = 0, setUps = 0, enables = 0, betweenLimits = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = withdrawn(stack);
        const Car before = carOf(stack);
        simulator.setBootTime(0ms);
        tessardbench::faultOnce(simulator, "enable", kexsim::Fault::RebootAfterReply);
        stack.authorise();
        std::optional<kexsim::LoggedRequest> last;
        int done = 0;
        for (std::size_t next = from; done < resets; ++done) {
            const auto enable = stack.awaitWithin(next, [](const auto& r) { return answered(r, "enable"); }, 120s);
            if (!enable)
                break;
            last = enable;
            next = enable->index + 1;
            if (done + 1 < resets)
                tessardbench::faultOnce(simulator, "enable", kexsim::Fault::RebootAfterReply);
        }
        simulator.setFault(kexsim::Fault::RebootAfterReply, kexsim::FaultMode::Off);
        allResets += done == resets ? 1 : 0;
        const auto resetAt = last ? last->replyEnd : Clock::now();
        const double again_s = chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 150s, resetAt, again);
        simulator.setBootTime(300ms);
        const auto log = simulator.requests();
        const auto drawn = tessardbench::drawAbove(log, last ? last->index : from, Clock::now(), 100, 320);
        const double enable_s = drawn.enabled ? seconds(drawn.enabledAt - resetAt) : -1;
        if (enable_s >= 0)
            enabled.add(enable_s);
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
        each += tessardbench::formatted("%s%.2f/%.2f", run == 0 ? "" : ", ", enable_s, again_s);
        holdsWithin([&] { return again_s < 0 || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const std::string tessardLog = stack.tessard.output();
        againWarnings += loggedSince(tessardLog, output, 4, "it has started anew again, or it does not switch it on");
        warnings += loggedSince(tessardLog, output, 4, "");
        setUps += loggedSince(tessardLog, output, 4, ", as after a reboot") +
                  loggedSince(tessardLog, output, 6, ", as after a reboot") +
                  loggedSince(tessardLog, output, 7, ", as after a reboot");
        const tessardbench::Enables runEnables = tessardbench::enablesBetweenLimits(log, from);
        enables += runEnables.all;
        betweenLimits += runEnables.betweenLimits;
        if (done < resets || again_s < 0 || enable_s > 30 || drawn.above_s > 0 || after.vehicle != before.vehicle ||
            runEnables.betweenLimits < runEnables.all)
            report("resets in a row (%d), run %d: %d resets; the board's requests from the grant on (s after the last "
                   "reset): %s",
                   resets, run + 1, done, tessardbench::requestsText(log, from, resetAt).c_str());
        if (again_s < 0)
            chargeAgain(stack);
    }
    report("resets in a row (%d), %d runs: %d resets in a row in %d of %d runs; from the last reset to the board's "
           "enable %s s, to the car charging at 10 A again %s s (each run: enable/charging in s, -1 none: %s); "
           "charging again in %d of %d runs; drawn above 10 A in %d of %d runs (%s s); the same VehicleSession in "
           "%d of %d runs, gatewarden's grant kept in %d, morvend's transaction kept in %d, a charge ended for "
           "another vehicle in %d; warnings \"it has started anew again, or it does not switch it on\" %zu, all "
           "warnings %zu; \"as after a reboot\" lines in the output %zu; enables %zu, of them between limits %zu",
           resets, runs, resets, allResets, runs, enabled.text().c_str(), again.text().c_str(), each.c_str(),
           again.count, runs, draw.count, runs, draw.text().c_str(), kept.vehicle, runs, kept.grant,
           kept.transaction, kept.ends, againWarnings, warnings, setUps, enables, betweenLimits);
}

// A board that never reports its charger on (its charger state stays idle
// whatever its enable, and the car draws nothing) under a granted car,
// watched for five minutes: the "enable"s and set-ups it gets each minute,
// at the pace of its losses, and the warning; then it reports its charger
// on again: whether that ends the episode, and whether the car charges at
// 10 A again. tessard logs at debug here, so that every set-up shows.
void idleBoard(Stack& stack)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    const int minutes = 5;
    const std::string setUp = ", as after a reboot";
    if (!stack.drawsTenAmperes())
        chargeAgain(stack);
    const std::size_t output = stack.tessard.output().size();
    const std::size_t from = stack.mark();
    const auto began = Clock::now();
    simulator.modify([](kexsim::BoardState& s) {
        s.chargerShowsEnable = false;
        s.vehicleFollowsCharger = false;
        s.chargerState = 0;
        s.pilotState = 1;
        s.current_dA = {0, 0, 0};
    });
    std::string perMinute, setUpsPerMinute;
    std::size_t setUpsBefore = 0;
    for (int minute = 1; minute <= minutes; ++minute) {
        const auto until = began + std::chrono::minutes(minute);
        while (Clock::now() < until)
            polls(stack, 1);
        const auto log = simulator.requests();
        const auto count = std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index >= from && answered(r, "enable") && r.replyEnd >= until - 1min && r.replyEnd < until;
        });
        const std::string tessardLog = stack.tessard.output();
        const std::size_t setUps = loggedSince(tessardLog, output, 4, setUp) +
                                   loggedSince(tessardLog, output, 6, setUp) +
                                   loggedSince(tessardLog, output, 7, setUp);
        perMinute += tessardbench::formatted("%s%ld", minute == 1 ? "" : ",", static_cast<long>(count));
        setUpsPerMinute += tessardbench::formatted("%s%zu", minute == 1 ? "" : ",", setUps - setUpsBefore);
        setUpsBefore = setUps;
    }
    const std::string watched = stack.tessard.output();
    const std::size_t warnings =
        loggedSince(watched, output, 4, "it has started anew again, or it does not switch it on");
    const std::size_t setUpsLogged = loggedSince(watched, output, 6, setUp) + loggedSince(watched, output, 4, setUp);
    const std::size_t enables = tessardbench::answeredCount(simulator.requests(), from, "enable");
    const tessardbench::Enables between = tessardbench::enablesBetweenLimits(simulator.requests(), from);
    // It reports its charger on again.
    const auto shown = Clock::now();
    const std::size_t shownFrom = stack.mark();
    simulator.modify([](kexsim::BoardState& s) { s.chargerShowsEnable = true; });
    const std::string heldLine = "PowerBoard reports its charger on under the vehicle again: it holds its enable";
    const bool ended = stack.tessard.logged(6, heldLine, 150s);
    const double ended_s = ended ? seconds(Clock::now() - shown) : -1;
    simulator.modify([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    const double again_s = secondsUntil([&] { return stack.drawsTenAmperes(); }, 150s, shown);
    if (!ended || again_s < 0)
        report("idle board: the board's requests since it shows its charger again (s after): %s",
               tessardbench::requestsText(simulator.requests(), shownFrom, shown).c_str());
    if (again_s < 0)
        chargeAgain(stack);
    report("idle board, 1 run of %d min: enables each minute %s (%zu in all, %zu of them between limits); set-ups "
           "(\"as after a reboot\" at any level) each minute %s (%zu of them at warning or info); warnings \"it has "
           "started anew again, or it does not switch it on\" %zu; once it reports its charger on, the episode's end "
           "logged: %s (%.2f s after), charging at 10 A again %.2f s after (-1 none)",
           minutes, perMinute.c_str(), enables, between.betweenLimits, setUpsPerMinute.c_str(), setUpsLogged, warnings,
           ended ? "yes" : "no", ended_s, again_s);
}

// A board without a clock starts anew right after it answers the grant's
// "enable" and is deaf for 4 s: from its first answer after the reset (and
// from the reset) to the "enable" that lets the car draw again, and
// whether the car went on as the same one.
void deafBoard(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range fromAnswer, fromReset, again;
    std::string each, evidence;
    CarKept kept;
    std::size_t unanswered = 0, warnings = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = withdrawn(stack);
        const Car before = carOf(stack);
        simulator.setBootTime(4000ms);
        tessardbench::faultOnce(simulator, "enable", kexsim::Fault::RebootAfterReply);
        stack.authorise();
        const auto reset = stack.await(from, [](const auto& r) { return answered(r, "enable"); });
        const auto answer =
            stack.await(reset.index + 1, [](const auto& r) { return r.outcome == kexsim::Outcome::Answered; }, 60s);
        const double again_s =
            chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 150s, answer.replyEnd, again);
        simulator.setBootTime(300ms);
        const auto log = simulator.requests();
        const auto drawn = tessardbench::drawAbove(log, reset.index, Clock::now(), 100, 320);
        const double enable_s = drawn.enabled ? seconds(drawn.enabledAt - answer.replyEnd) : -1;
        const double reset_s = drawn.enabled ? seconds(drawn.enabledAt - reset.replyEnd) : -1;
        if (drawn.enabled) {
            fromAnswer.add(enable_s);
            fromReset.add(reset_s);
        }
        const std::size_t runUnanswered = static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
                return r.index > reset.index && r.index < answer.index;
            }));
        unanswered += runUnanswered;
        each += tessardbench::formatted("%s%.2f/%.2f/%.2f/%zu", run == 0 ? "" : ", ",
                                        seconds(answer.replyEnd - reset.replyEnd), enable_s, reset_s, runUnanswered);
        holdsWithin([&] { return again_s < 0 || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        const std::string tessardLog = stack.tessard.output();
        evidence += (run == 0 ? "" : " | ") + resetEvidence(tessardLog, output);
        warnings += loggedSince(tessardLog, output, 4, "");
        if (again_s < 0 || enable_s < 0 || enable_s > 15 || drawn.above_s > 0 || after.vehicle != before.vehicle ||
            after.granted != 1)
            report("deaf board, run %d: the board's requests from the reset on (s after it): %s", run + 1,
                   tessardbench::requestsText(log, reset.index, reset.replyEnd).c_str());
        if (again_s < 0)
            chargeAgain(stack);
    }
    report("deaf board (4 s after the grant's enable), %d runs: the board's enable that lets the car draw %s s after "
           "its first answer after the reset, %s s after the reset (each run: first answer after the reset/enable "
           "after that answer/enable after the reset in s, -1 none/requests unanswered: %s); charging at 10 A again "
           "in %d of %d runs, seen %s s after the first answer; the same VehicleSession in %d of %d runs, "
           "gatewarden's grant kept in %d, morvend's transaction kept in %d, a charge ended for another vehicle in "
           "%d; requests unanswered after the reset %zu; warnings %zu; evidence of each run: %s",
           runs, fromAnswer.text().c_str(), fromReset.text().c_str(), each.c_str(), again.count, runs,
           again.text().c_str(), kept.vehicle, runs, kept.grant, kept.transaction, kept.ends, unanswered, warnings,
           evidence.c_str());
}

// The car charging at 12 A (lumend's station maximum), while the board
// acknowledges every limit and keeps its 12 A: the grant withdrawn, the
// station's maximum to 8 A, the grant again: no "enable" while the board
// keeps 12 A; then it takes its limits again, and the car charges at 8 A.
void notTakenAroundEnable(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range again;
    std::size_t enables = 0, disables = 0, warnings = 0;
    int off = 0;
    for (int run = 0; run < runs; ++run) {
        stack.stationMaximum(12000);
        stack.settle(120);
        chargingAt(stack, 120, 120s);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = withdrawn(stack);
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
        stack.stationMaximum(8000);
        stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "80"); });
        waitFor([&] { return stack.lumendsCallsDone(); }, 60s, "lumend's calls", [&] { return stack.lumend.output(); });
        polls(stack, 2);
        const std::size_t grant = stack.mark();
        const auto grantedAt = Clock::now();
        stack.authorise();
        polls(stack, 5);
        const auto log = simulator.requests();
        const std::size_t runEnables = tessardbench::answeredCount(log, grant, "enable");
        enables += runEnables;
        disables += tessardbench::answeredCount(log, from, "disable");
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        warnings += loggedSince(stack.tessard.output(), output, 4, "it does not hold its limit");
        if (runEnables > 0 || !stayedOff)
            report("not taken (around an enable), run %d: the board's requests from the 8 A on (s after the grant): "
                   "%s",
                   run + 1, tessardbench::requestsText(log, from, grantedAt).c_str());
        const std::size_t taking = stack.mark();
        const auto takenAt = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        const double again_s = chargingAgainAfter(stack, [&] { return drawsAt(stack, 80); }, 200s, takenAt, again);
        if (again_s < 0) {
            report("not taken (around an enable), run %d: no charge at 8 A; the board's requests since it takes its "
                   "limits (s after): %s",
                   run + 1, tessardbench::requestsText(simulator.requests(), taking, takenAt).c_str());
        }
    }
    stack.stationMaximum(10000);
    stack.settle(100);
    if (!stack.drawsTenAmperes())
        chargeAgain(stack);
    report("not taken (around an enable), %d runs: enables after the grant while the board kept 12 A %zu; disables "
           "from the 8 A on %zu; the charger off over 5 status polls after the grant in %d of %d runs; warnings \"it "
           "does not hold its limit\" %zu; charging at 8 A again in %d of %d runs, %s s after the board takes its "
           "limits",
           runs, enables, disables, off, runs, warnings, again.count, runs, again.text().c_str());
}

// The car charging at 12 A, the board keeping its 12 A, and the station's
// maximum to 10 A and, as soon as lumend calls tessard for it, to 8 A:
// from the board's last acknowledgement of a limit before its "disable" to
// the "disable", and how long the car drew above the limit wanted.
void notTakenTwoLimits(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range exchanges, draw, again;
    std::string each;
    std::size_t enablesWhileKept = 0, warnings = 0;
    int disabled = 0;
    for (int run = 0; run < runs; ++run) {
        stack.stationMaximum(12000);
        stack.settle(120);
        chargingAt(stack, 120, 120s);
        const std::size_t output = stack.tessard.output().size();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
        const std::size_t from = stack.mark();
        // The 8 A as soon as lumend calls tessard for the 10 A: both reach
        // the board (lumend would pass on only the latest of two given
        // within one of its passes).
        const std::size_t calls = stack.lumendsCalls();
        stack.stationMaximum(10000);
        waitFor([&] { return stack.lumendsCalls() > calls; }, 60s, "lumend's call for 10 A",
                [&] { return stack.lumend.output(); });
        stack.stationMaximum(8000);
        const auto disable = stack.awaitWithin(from, [](const auto& r) { return answered(r, "disable"); }, 60s);
        waitFor([&] { return stack.lumendsCallsDone(); }, 60s, "lumend's calls", [&] { return stack.lumend.output(); });
        polls(stack, 3);
        const auto log = simulator.requests();
        const auto first = tessardbench::firstAnswered(log, from, "curr_lim");
        std::optional<kexsim::LoggedRequest> last;
        std::string limits;
        for (const auto& r : log)
            if (r.index >= from && answered(r, "curr_lim")) {
                limits += (limits.empty() ? "" : ",") + r.argument;
                if (disable && r.index < disable->index)
                    last = r;
            }
        const std::size_t runExchanges = disable && last ? disable->index - last->index : 0;
        const double drawn =
            first ? tessardbench::drawAbove(log, first->index, Clock::now(), 80,
                                            tessardbench::BoardAfter{first->replyEnd, true, 120, false})
                        .above_s
                  : -1;
        if (disable && last) {
            ++disabled;
            exchanges.add(static_cast<double>(runExchanges));
        }
        if (drawn >= 0)
            draw.add(drawn);
        const std::size_t runEnables = disable ? tessardbench::answeredCount(log, disable->index, "enable") : 0;
        enablesWhileKept += runEnables;
        warnings += loggedSince(stack.tessard.output(), output, 4, "it does not hold its limit");
        each += tessardbench::formatted("%s%s/%zu/%.2f", run == 0 ? "" : ", ", limits.c_str(), runExchanges, drawn);
        if (!disable || !last || runExchanges > 2 || runEnables > 0)
            report("not taken (two lower limits), run %d: the board's requests from the 10 A on (s after the first "
                   "acknowledgement): %s",
                   run + 1, tessardbench::requestsText(log, from, first ? first->replyEnd : Clock::now()).c_str());
        const auto takenAt = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        (void)chargingAgainAfter(stack, [&] { return drawsAt(stack, 80); }, 200s, takenAt, again);
    }
    stack.stationMaximum(10000);
    stack.settle(100);
    if (!stack.drawsTenAmperes())
        chargeAgain(stack);
    report("not taken (two lower limits), %d runs: the board's disable in %d of %d runs, %s exchanges after its last "
           "acknowledgement of a limit before it; drawn above the limit wanted from the first acknowledgement %s s "
           "(each run: limits acknowledged in dA/exchanges/drawn in s: %s); enables while it kept 12 A %zu; "
           "warnings \"it does not hold its limit\" %zu; charging at 8 A again in %d of %d runs, %s s after it takes "
           "its limits",
           runs, disabled, runs, exchanges.text(0).c_str(), draw.text().c_str(), each.c_str(), enablesWhileKept,
           warnings, again.count, runs, again.text().c_str());
}

// tessard stopped until the board gives it up (its communication time-out,
// counted shorter on this stack) and falls back to its lost-link settings
// (charger on, its default limit 32 A) under the car charging at 10 A; the
// board then stops taking limits. Once tessard goes on: from the board's
// acknowledgement of the limit to its "disable", and how long the car drew
// above 10 A after tessard went on.
void notTakenAfterFallback(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range exchanges, draw, again, fellBack;
    std::string each;
    std::size_t enables = 0, warnings = 0, resets = 0;
    int disabled = 0, sameVehicle = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::string vehicle = carOf(stack).vehicle;
        const std::size_t output = stack.tessard.output().size();
        const std::uint32_t lostLinks = simulator.state().lostLinks;
        std::size_t from = 0;
        Clock::time_point resumed;
        {
            const auto stopped = Clock::now();
            testtools::Hung hung(stack.tessard);
            waitFor([&] { return simulator.state().lostLinks > lostLinks; }, 60s, "fallback of the board",
                    [&] { return stack.tessard.output(); });
            fellBack.add(seconds(Clock::now() - stopped));
            simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
            from = stack.mark();
            resumed = Clock::now();
            hung.resume();
        }
        const auto disable = stack.awaitWithin(from, [](const auto& r) { return answered(r, "disable"); }, 60s);
        polls(stack, 3);
        const auto log = simulator.requests();
        const auto limit = tessardbench::firstAnswered(log, from, "curr_lim");
        const std::size_t runExchanges = disable && limit ? disable->index - limit->index : 0;
        if (disable && limit && disable->index > limit->index) {
            ++disabled;
            exchanges.add(static_cast<double>(runExchanges));
        }
        const auto drawn = tessardbench::drawAbove(log, from == 0 ? 0 : from - 1, Clock::now(), 100,
                                                   tessardbench::BoardAfter{resumed, true, 320, false});
        draw.add(drawn.above_s);
        const std::size_t runEnables = tessardbench::answeredCount(log, from, "enable");
        enables += runEnables;
        const std::string tessardLog = stack.tessard.output();
        warnings += loggedSince(tessardLog, output, 4, "it does not hold its limit");
        const std::size_t runResets = loggedSince(tessardLog, output, 4, ", as after a reboot") +
                                      loggedSince(tessardLog, output, 6, ", as after a reboot");
        resets += runResets;
        sameVehicle += carOf(stack).vehicle == vehicle ? 1 : 0;
        each += tessardbench::formatted("%s%zu/%.2f", run == 0 ? "" : ", ", runExchanges, drawn.above_s);
        if (!disable || !limit || runExchanges > 2 || runEnables > 0 || runResets > 0)
            report("not taken (after a fallback), run %d: the board's requests since tessard went on (s after): %s",
                   run + 1, tessardbench::requestsText(log, from, resumed).c_str());
        const auto takenAt = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        (void)chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 200s, takenAt, again);
    }
    report("not taken (after a fallback), %d runs: the board fell back %s s after tessard stopped; its disable in %d "
           "of %d runs, %s exchanges after its acknowledgement of the limit; drawn above 10 A after tessard went on "
           "%s s (each run: exchanges/drawn in s: %s); enables %zu; warnings \"it does not hold its limit\" %zu; "
           "\"as after a reboot\" lines %zu; the same VehicleSession in %d of %d runs; charging at 10 A again in %d "
           "of %d runs, %s s after it takes its limits",
           runs, fellBack.text().c_str(), disabled, runs, exchanges.text(0).c_str(), draw.text().c_str(), each.c_str(),
           enables, warnings, resets, sameVehicle, runs, again.count, runs, again.text().c_str());
}

// The board's limit rises on its own from 10 A to 16 A under the charging
// car, which follows it: how long the car drew above 10 A, and when it
// charges at 10 A again.
void rises(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range draw, disabled, again;
    std::string each;
    std::size_t reads = 0, warnings = 0, taken = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = stack.mark();
        const auto risen = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimit_dA = 160; });
        const double again_s = chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 150s, risen, again);
        const auto log = simulator.requests();
        const auto drawn = tessardbench::drawAbove(log, from == 0 ? 0 : from - 1, Clock::now(), 100,
                                                   tessardbench::BoardAfter{risen, true, 160, true});
        draw.add(drawn.above_s);
        const auto disable = tessardbench::firstAnswered(log, from, "disable");
        const double disable_s = disable ? seconds(disable->replyEnd - risen) : -1;
        if (disable)
            disabled.add(disable_s);
        const std::string tessardLog = stack.tessard.output();
        reads += loggedSince(tessardLog, output, 6, "longer than a vehicle takes to follow a lower limit");
        warnings += loggedSince(tessardLog, output, 4, "it does not hold its limit");
        taken += loggedSince(tessardLog, output, 6, "it takes its limits again");
        each += tessardbench::formatted("%s%.2f/%.2f/%.2f", run == 0 ? "" : ", ", drawn.above_s, disable_s, again_s);
        if (again_s < 0 || drawn.above_s > 10)
            report("rises, run %d: the board's requests from the rise on (s after it): %s", run + 1,
                   tessardbench::requestsText(log, from, risen).c_str());
        if (again_s < 0) {
            simulator.modify([](kexsim::BoardState& s) { s.currentLimit_dA = 100; });
            chargeAgain(stack);
        }
    }
    report("rises (the board's limit to 16 A on its own), %d runs: drawn above 10 A %s s; the board's disable %s s "
           "after the rise; charging at 10 A again in %d of %d runs, %s s after the rise (each run: drawn/disable/"
           "charging again in s, -1 none: %s); \"reading its current limit\" %zu, warnings \"it does not hold its "
           "limit\" %zu, \"it takes its limits again\" %zu",
           runs, draw.text().c_str(), disabled.text().c_str(), again.count, runs, again.text().c_str(), each.c_str(),
           reads, warnings, taken);
}

// The board applies an acknowledged lower limit one exchange late: the car
// charging at 12 A, the board keeping its limit as the station's maximum
// goes to 8 A, and taking the 8 A right after the read-back of it: from
// then to its "enable" at 8 A (one status poll shows the limit) and to the
// car charging at 8 A again.
void late(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range enabled, again;
    std::string each;
    std::size_t warnings = 0, taken = 0, disables = 0;
    int readBackNext = 0;
    for (int run = 0; run < runs; ++run) {
        stack.stationMaximum(12000);
        stack.settle(120);
        chargingAt(stack, 120, 120s);
        const std::size_t output = stack.tessard.output().size();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
        const std::size_t from = stack.mark();
        stack.stationMaximum(8000);
        const auto limit = stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "80"); });
        const auto readBack = stack.await(limit.index + 1, [](const auto& r) { return answered(r, "getcfg_ext"); });
        simulator.modify([](kexsim::BoardState& s) {
            s.currentLimit_dA = 80;
            s.currentLimitTaken = true;
        });
        const auto appliedAt = Clock::now();
        const std::size_t applied = stack.mark();
        readBackNext += readBack.index == limit.index + 1 ? 1 : 0;
        // The car follows the 8 A at once, until the "disable" for the 12 A
        // read back: charging again is what the board's "enable" brings.
        const double again_s = chargingAgainAfter(
            stack,
            [&] { return tessardbench::firstAnswered(simulator.requests(), applied, "enable") && drawsAt(stack, 80); },
            150s, appliedAt, again);
        const auto log = simulator.requests();
        const double enable_s = enabledAfter(log, applied, appliedAt, enabled);
        const std::size_t runDisables = tessardbench::answeredCount(log, from, "disable");
        disables += runDisables;
        const std::string tessardLog = stack.tessard.output();
        warnings += loggedSince(tessardLog, output, 4, "it does not hold its limit");
        taken += loggedSince(tessardLog, output, 6, "it takes its limits again");
        each += tessardbench::formatted("%s%.2f/%.2f", run == 0 ? "" : ", ", enable_s, again_s);
        if (again_s < 0 || enable_s < 0 || enable_s > 5 || readBack.index != limit.index + 1)
            report("late, run %d: the board's requests from the 8 A on (s after it took the 8 A): %s", run + 1,
                   tessardbench::requestsText(log, from, appliedAt).c_str());
        stack.stationMaximum(10000);
        stack.settle(100);
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
    }
    report("late (the board takes the 8 A right after its read-back), %d runs: the read-back the exchange after the "
           "acknowledgement in %d of %d runs; from the board taking it to its enable %s s, to the car charging at 8 A "
           "again %s s (each run: enable/charging in s, -1 none: %s); charging again in %d of %d runs; disables "
           "%zu; warnings \"it does not hold its limit\" %zu, \"it takes its limits again\" %zu",
           runs, readBackNext, runs, enabled.text().c_str(), again.text().c_str(), each.c_str(), again.count,
           runs, disables, warnings, taken);
}

// A board without a clock keeps a higher limit (12 A for the 8 A it
// acknowledged; the charger off for it) and starts anew, taking its limits
// again: from the reset to the car charging at 8 A again, and whether it
// is the same car.
void resetInEpisode(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range enabled, again;
    std::string each, evidence;
    CarKept kept;
    for (int run = 0; run < runs; ++run) {
        stack.stationMaximum(12000);
        stack.settle(120);
        chargingAt(stack, 120, 120s);
        const Car before = carOf(stack);
        const std::size_t output = stack.tessard.output().size();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = false; });
        const std::size_t from = stack.mark();
        stack.stationMaximum(8000);
        stack.await(from, [](const auto& r) { return answered(r, "curr_lim", "80"); });
        stack.await(from, [](const auto& r) { return answered(r, "disable"); });
        polls(stack, 2);
        const std::size_t reset = stack.mark();
        const auto resetAt = Clock::now();
        simulator.reboot();
        simulator.modify([](kexsim::BoardState& s) { s.currentLimitTaken = true; });
        const double again_s = chargingAgainAfter(stack, [&] { return drawsAt(stack, 80); }, 150s, resetAt, again);
        const auto log = simulator.requests();
        const double enable_s = enabledAfter(log, reset, resetAt, enabled);
        each += tessardbench::formatted("%s%.2f/%.2f", run == 0 ? "" : ", ", enable_s, again_s);
        holdsWithin([&] { return again_s < 0 || carOf(stack).transaction == 1; }, 20s);
        const Car after = carOf(stack);
        kept.add(before, after);
        evidence += (run == 0 ? "" : " | ") + resetEvidence(stack.tessard.output(), output);
        if (again_s < 0 || again_s > 15 || after.vehicle != before.vehicle)
            report("reset in the episode, run %d: the board's requests from the 8 A on (s after the reset): %s",
                   run + 1, tessardbench::requestsText(log, from, resetAt).c_str());
        stack.stationMaximum(10000);
        stack.settle(100);
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
    }
    report("reset in the episode (a board without a clock keeping 12 A for its 8 A starts anew), %d runs: from the "
           "reset to the board's enable %s s, to the car charging at 8 A again %s s (each run: enable/charging in s, "
           "-1 none: %s); charging again in %d of %d runs; the same VehicleSession in %d of %d runs, gatewarden's "
           "grant kept in %d, morvend's transaction kept in %d, a charge ended for another vehicle in %d; evidence of "
           "each run: %s",
           runs, enabled.text().c_str(), again.text().c_str(), each.c_str(), again.count, runs, kept.vehicle, runs,
           kept.grant, kept.transaction, kept.ends, evidence.c_str());
}

// Under the charging car the board counts another car at the connector
// (its plug-cycle count one up, the pilot staying), and tessard is stopped
// (SIGTERM) right after the board answered the count: whether the board's
// charger was off once tessard had ended, whether a "disable" was the last
// switch it got, and whether tessard logged its switch-off at the stop.
// tessard is started again, and the car there charges on its own grant.
void stopSwaps(Stack& stack, int runs)
{
    kexsim::PowerBoardSimulator& simulator = stack.tessard.simulator();
    Range counted, disabled, exited, again;
    std::string statuses;
    int off = 0, lastDisable = 0, another = 0;
    std::size_t stopLines = 0, stopFailures = 0;
    for (int run = 0; run < runs; ++run) {
        if (!stack.drawsTenAmperes())
            chargeAgain(stack);
        const Car before = carOf(stack);
        const std::size_t output = stack.tessard.output().size();
        const std::size_t from = stack.mark();
        const auto swapped = Clock::now();
        simulator.modify([](kexsim::BoardState& s) { ++s.plugCycles; });
        const auto count = stack.await(from, [](const auto& r) { return answered(r, "statistics"); }, 30s);
        const auto stopped = Clock::now();
        const testtools::ExitStatus status = stack.tessard.stop();
        exited.add(seconds(Clock::now() - stopped));
        counted.add(seconds(count.replyEnd - swapped));
        const std::string tessardLog = stack.tessard.output();
        const bool stayedOff = !simulator.state().chargerEnabled;
        off += stayedOff ? 1 : 0;
        const auto log = simulator.requests();
        const auto lastSwitch =
            std::find_if(log.rbegin(), log.rend(), [&](const kexsim::LoggedRequest& r) {
                return r.index >= from && (answered(r, "enable") || answered(r, "disable"));
            });
        const bool lastIsDisable = lastSwitch != log.rend() && lastSwitch->command == "disable";
        lastDisable += lastIsDisable ? 1 : 0;
        if (lastIsDisable)
            disabled.add(seconds(lastSwitch->replyEnd - stopped));
        stopLines += loggedSince(tessardLog, output, 6,
                                 "The charger is switched off before tessard stops, as the latest inputs ask");
        stopFailures += loggedSince(tessardLog, output, 4, "Switching the charger off before tessard stops failed");
        statuses += tessardbench::formatted("%s%d", run == 0 ? "" : ",", static_cast<int>(status));
        if (!stayedOff || !lastIsDisable)
            report("stop-swap, run %d: the board's requests from the swap on (s after SIGTERM): %s", run + 1,
                   tessardbench::requestsText(log, from, stopped).c_str());
        // tessard again; the car there is another one, on a grant of its own.
        stack.tessard.start({});
        another += holdsWithin(
                       [&] {
                           const Car now = carOf(stack);
                           return !now.vehicle.empty() && now.vehicle != before.vehicle && now.granted == 0;
                       },
                       60s)
                       ? 1
                       : 0;
        const auto grantedAt = Clock::now();
        stack.authorise();
        const double again_s =
            chargingAgainAfter(stack, [&] { return stack.drawsTenAmperes(); }, 120s, grantedAt, again);
        if (again_s < 0) {
            report("stop-swap, run %d: no charge on its own grant after tessard's restart:\n%s", run + 1,
                   stack.tessard.output().c_str());
            chargeAgain(stack);
        }
    }
    report("stop-swap, %d runs: the count answered %s s after the swap, tessard stopped (SIGTERM) at once and ended %s "
           "s after it (exit statuses %s); the board's charger off after tessard ended in %d of %d runs; a disable the "
           "last switch the board got in %d of %d runs (%s s after SIGTERM, negative: before); \"The charger is "
           "switched off before tessard stops\" logged %zu times, its failure %zu; after the restart another vehicle "
           "without a grant in %d of %d runs, charging at 10 A on its own grant in %d of %d runs, %s s after "
           "RemoteAuthorization",
           runs, counted.text().c_str(), exited.text().c_str(), statuses.c_str(), off, runs, lastDisable, runs,
           disabled.text().c_str(), stopLines, stopFailures, another, runs, again.count, runs, again.text().c_str());
}

// The cases chosen on the command line, by their names (`caseNames`).
const char* const caseNames[] = {"change",          "gap",           "hang",
                                 "above-limit",     "switch-off",    "switch-off-reset",
                                 "rises",           "late",          "stop-swap",
                                 "after-enable",    "during-charge", "swap",
                                 "resets-in-a-row", "deaf",          "reset-in-episode",
                                 "idle-board",      "not-taken"};
using Cases = std::vector<std::string>;
bool chosen(const Cases& cases, const char* name)
{
    return std::find(cases.begin(), cases.end(), name) != cases.end();
}

// The stack of each group of cases, charging at 10 A.
void charging(Stack& stack)
{
    stack.stationMaximum(10000);
    stack.settle(100);
    stack.charge();
}

int run(int runs, const std::vector<int>& hangs_s, const Cases& cases)
{
    if (chosen(cases, "change") || chosen(cases, "gap") || (chosen(cases, "hang") && !hangs_s.empty()) ||
        chosen(cases, "above-limit") || chosen(cases, "switch-off") || chosen(cases, "switch-off-reset") ||
        chosen(cases, "rises") || chosen(cases, "late") || chosen(cases, "stop-swap")) {
        Stack stack(true);
        charging(stack);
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
        // Last: it restarts tessard.
        if (chosen(cases, "stop-swap"))
            stopSwaps(stack, runs);
    }
    if (chosen(cases, "gap") || chosen(cases, "after-enable") || chosen(cases, "during-charge") ||
        chosen(cases, "swap") || chosen(cases, "resets-in-a-row") || chosen(cases, "deaf") ||
        chosen(cases, "reset-in-episode")) {
        Stack stack(false);
        charging(stack);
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
    if (chosen(cases, "idle-board")) {
        // Every set-up in the output, at debug too.
        Stack stack(false, "debug");
        charging(stack);
        idleBoard(stack);
    }
    if (chosen(cases, "not-taken")) {
        // The board gives tessard up after 10 s (300 s / 30).
        Stack stack(true, "info", 30);
        charging(stack);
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

int main(int argc, char* argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<int> hangs_s;
    Cases cases;
    if (argc > 4 || runs <= 0 || !hangsOf(argc > 2 ? argv[2] : "5,10,20,30,60", hangs_s) ||
        !casesOf(argc > 3 ? argv[3] : "all", cases)) {
        std::fprintf(stderr,
                     "usage: %s [runs (3)] [hangs in s, e.g. 5,10,20,30,60 (0: none)] [cases, e.g. swap,gap (all): "
                     "change gap hang above-limit switch-off switch-off-reset rises late stop-swap after-enable "
                     "during-charge swap resets-in-a-row deaf reset-in-episode idle-board (runs once) not-taken]\n",
                     argv[0]);
        return 2;
    }
    Glib::init();
    Gio::init();
    try {
        return run(runs, hangs_s, cases);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessard_stack_benchmark: %s\n", e.what());
        return 1;
    }
}
