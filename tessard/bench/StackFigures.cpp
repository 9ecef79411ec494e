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
// above-limit, switch-off, after-enable, during-charge and swap (their
// lines are named below). They run in the order below, and it prints, each
// line as soon as its part is done, with counts over the runs:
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
//   above 10 A (the board came back at its reset limit).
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
    // none from its first boot on.
    explicit Stack(bool clockKept)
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
        tessard.options().environment["WALLBOX_LOG_LEVEL"] = "info";
        morvend.options().environment.erase("MORVEND_TIME_SCALE");
        tessard.simulator().setBootTime(300ms);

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
        const auto found = tessard.simulator().waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index >= from && match(r); }, timeout);
        if (!found)
            throw std::runtime_error("the board did not see what was awaited:\n" + tessard.output());
        return *found;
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

// The cases chosen on the command line, by their names (`caseNames`).
const char* const caseNames[] = {"change",       "gap",          "hang",          "above-limit",
                                 "switch-off",   "after-enable", "during-charge", "swap"};
using Cases = std::vector<std::string>;
bool chosen(const Cases& cases, const char* name)
{
    return std::find(cases.begin(), cases.end(), name) != cases.end();
}

int run(int runs, const std::vector<int>& hangs_s, const Cases& cases)
{
    if (chosen(cases, "change") || chosen(cases, "gap") || (chosen(cases, "hang") && !hangs_s.empty()) ||
        chosen(cases, "above-limit") || chosen(cases, "switch-off")) {
        Stack stack(true);
        stack.stationMaximum(10000);
        stack.settle(100);
        stack.charge();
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
    }
    if (!chosen(cases, "gap") && !chosen(cases, "after-enable") && !chosen(cases, "during-charge") &&
        !chosen(cases, "swap"))
        return 0;
    Stack stack(false);
    stack.stationMaximum(10000);
    stack.settle(100);
    stack.charge();
    if (chosen(cases, "gap"))
        gap(stack, runs, "a board without a clock");
    if (chosen(cases, "after-enable"))
        lostEnables(stack, runs, Unseen::AfterTheEnable);
    if (chosen(cases, "during-charge"))
        lostEnables(stack, runs, Unseen::DuringTheCharge);
    if (chosen(cases, "swap"))
        swaps(stack, runs);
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
                     "change gap hang above-limit switch-off after-enable during-charge swap]\n",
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
