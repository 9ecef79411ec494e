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
//
// It prints, each line as soon as its part is done, with counts over the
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
//   board's 7 A; a line per run, and one per hang with the counts.
// Not run by ctest: the figures depend on the build and the machine.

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

int run(int runs, const std::vector<int>& hangs_s)
{
    {
        Stack stack(true);
        stack.stationMaximum(10000);
        stack.settle(100);
        stack.charge();
        changes(stack, runs);
        gap(stack, runs, "a board with a clock");
        hangs(stack, runs, hangs_s);
    }
    Stack stack(false);
    stack.stationMaximum(10000);
    stack.settle(100);
    stack.charge();
    gap(stack, runs, "a board without a clock");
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

}  // namespace

int main(int argc, char* argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<int> hangs_s;
    if (argc > 3 || runs <= 0 || !hangsOf(argc > 2 ? argv[2] : "5,10,20,30,60", hangs_s)) {
        std::fprintf(stderr, "usage: %s [runs (3)] [hangs in s, e.g. 5,10,20,30,60 (0: none)]\n", argv[0]);
        return 2;
    }
    Glib::init();
    Gio::init();
    try {
        return run(runs, hangs_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessard_stack_benchmark: %s\n", e.what());
        return 1;
    }
}
