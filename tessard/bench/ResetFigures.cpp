// How soon the tessard program puts a power board that started anew back,
// at tessard's own pacing (its defaults: 500 ms between exchanges, a status
// poll every 2 s), on a private bus against the simulator in this process
// and a gatewarden stand-in that authorises the board for no vehicle in
// particular. A car charges at 10 A (UpdateChargingLimitations 10 A); the
// board is deaf for 0.3 s at each reset. Per case it prints, over the
// rounds, the time from the board's first answer after the reset to its
// acknowledgement of the limit, and of the "enable" that lets the car draw
// again, with the exchanges in between (and each round's "enable"); and in
// how many rounds no "enable" went out before the limit, and no limit above
// 10 A. A round runs these cases one after the other.
//
//   tessard_reset_benchmark [rounds (6)] [hang in s (30)]
//
// Cases: "met" (the reset meets a status poll), "between" (the board resets
// after it answered a status poll: no exchange meets it), "clock set"
// (tessard killed and started, the board resets as the start's set-up sets
// its clock), "twice" (between exchanges, and again after it answered the
// settings of the set-up that follows; measured from the second), "enable"
// (gatewarden's authorisation goes to 0 and back to 1, and the board resets
// as the "enable" reaches it: the command is tried again), "ack
// mode" (tessard started on a board whose acknowledgements are off: its
// set-up turns them on and resets the board); and "at the bus" (tessard
// stopped for the hang while its limit is set to 12 A, 6 A and 7 A, a call
// each waiting at the bus, and gatewarden's authorisation goes to 0 and
// back to 1: from tessard going on to the board's 7 A, in how many rounds
// no limit above 7 A and no "disable" went out). Then cases of their own:
// - "one call per change" (tessard stopped for 10 s and for the hang while
//   a 12 A, a 6 A and a 7 A limit are asked through one lane, one call
//   each, under a held 10 A; each call waits 25 s, as lumend's do);
// - "as lumend's" (the same hangs, with the calls as lumend makes them: its
//   lane to tessard, configured as lumend's, and once a second a pass that
//   sends the station's limitation and then board 1's whenever the wish
//   changed or a call failed, two calls per change; the wish goes to 12 A,
//   6 A and 7 A 1.1 s apart);
//   for both, per hang: the "curr_lim" the board got, in how many rounds and
//   how long it held a limit other than the latest, and one above both the
//   held 10 A and the latest 7 A, the time from tessard going on to the
//   board's 7 A, and each round's limits in order;
// - "unseen" (the board starts anew between two exchanges while
//   gatewarden's authorisation is 0, and gatewarden grants before the next
//   status poll shows it) and "in the gap" (the board starts anew as it has
//   answered the read-back of the limit that goes right before the grant's
//   "enable", the last exchange before it), on a
//   board with a clock and, for "in the gap, no clock", on one without (on a
//   bus and a board of their own): in how many rounds and how long the car
//   could draw above 10 A (the board enabled at a higher limit), and when
//   the "enable" came.
// Each case's line is printed, flushed, as soon as the case is done (a
// reset case's in the last round). Not run by ctest: the figures depend on
// the build and the machine.

#include "LimitFigures.hpp"
#include "LumendPasses.hpp"

#include <DBusCall.hpp>
#include <PrivateBus.hpp>
#include <kexsim/PowerBoardSimulator.hpp>
#include <peers/FakeGatewarden.hpp>
#include "framework/dbus/PeerLane.hpp"

#include <giomm/init.h>
#include <glibmm/init.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessardbench::answered;
using tessardbench::Clock;
using tessardbench::Range;
using tessardbench::report;
using tessardbench::seconds;

using tessardbench::boardInterface;
using tessardbench::boardPath;
using tessardbench::limitation;
using tessardbench::LumendPasses;
using tessardbench::tessardName;

// What one round measured.
struct Round {
    double limit_s = 0;   // from the board's answer to its acknowledgement of the limit
    double enable_s = 0;  // ... of the "enable"
    std::size_t exchanges = 0;  // from the answer to the limit, both counted
    bool enableFirst = false;   // an "enable" before the limit
    int highest = 0;            // the highest limit the board acknowledged after the reset, in dA
};

class Bench {
public:
    // A board with a clock, or (`clockKept` false) one whose status shows
    // none from its first boot on.
    explicit Bench(bool clockKept = true) : state_(bus_.directory() + "/tessard-state")
    {
        std::filesystem::create_directories(state_);
        kexsim::SimulatorOptions options;
        options.bootTime = 300ms;
        options.initialState.systemType = "HM";
        options.initialState.vehicleFollowsCharger = true;
        options.initialState.pilotState = 1;
        options.initialState.clockKept = clockKept;
        simulator_ = std::make_unique<kexsim::PowerBoardSimulator>(options);
        gatewarden_ = std::make_unique<testtools::FakeGatewarden>(bus_.address());
        gatewarden_->setChargingAuthStatus(1, 1);
    }

    void startTessard()
    {
        tessard_ = bus_.startDaemon({TESSARD_PROGRAM, "--uart", simulator_->devicePath()},
                                    {{"STATE_DIRECTORY", state_}, {"WALLBOX_LOG_LEVEL", "info"}});
        if (!bus_.waitForOwner(tessardName, 60s))
            throw std::runtime_error("tessard did not start:\n" + tessard_->output());
        client_ = bus_.connect();
    }
    void killTessard()
    {
        tessard_->signal(SIGKILL);
        tessard_->waitFor(10s);
    }
    void stopTessard() { tessard_->stop(20s); }

    void limit(std::int32_t mA)
    {
        const auto result = testtools::callMethod(client_, tessardName, boardPath, boardInterface,
                                                  "UpdateChargingLimitations", limitation(mA), 30000);
        if (!result.ok)
            throw std::runtime_error("UpdateChargingLimitations: " + result.errorMessage);
    }
    // Waits until the car draws 10 A on the enabled charger.
    void charging()
    {
        const auto until = Clock::now() + 120s;
        while (Clock::now() < until) {
            const kexsim::BoardState s = simulator_->state();
            if (s.chargerEnabled && s.current_dA[0] == 100 && s.currentLimit_dA == 100)
                return;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("the car does not charge at 10 A:\n" + tessard_->output());
    }
    std::size_t mark() const
    {
        const auto log = simulator_->requests();
        return log.empty() ? 0 : log.back().index + 1;
    }
    // Waits until the board has answered two more status polls: a command
    // that tessard had to send by then has gone out.
    void quiet() const
    {
        std::size_t from = mark();
        for (int poll = 0; poll < 2; ++poll)
            from = await(from, [](const auto& r) { return answered(r, "status_ext"); }).index + 1;
    }
    // The next `command` reboots the board (as it arrives, or after it was answered).
    void rebootAt(const char* command, kexsim::Fault fault)
    {
        kexsim::FaultSettings only = simulator_->faultSettings();
        only.onlyCommand = command;
        simulator_->setFaultSettings(only);
        simulator_->setFault(fault, kexsim::FaultMode::Once);
    }
    // The first request from `from` on that `match` takes (waiting for it).
    kexsim::LoggedRequest await(std::size_t from, const std::function<bool(const kexsim::LoggedRequest&)>& match,
                                std::chrono::milliseconds timeout = 120s) const
    {
        const auto found = simulator_->waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index >= from && match(r); }, timeout);
        if (!found)
            throw std::runtime_error("the board did not see what was awaited:\n" + tessard_->output());
        return *found;
    }
    // The request at which the board rebooted, from `from` on.
    std::size_t rebooted(std::size_t from) const
    {
        return await(from, [](const auto& r) { return r.outcome == kexsim::Outcome::Rebooted; }).index;
    }
    // What the round after the reset at request `reset` shows, once the car
    // charges again.
    Round measure(std::size_t reset)
    {
        charging();
        const auto answer = await(reset + 1, [](const auto& r) { return r.outcome == kexsim::Outcome::Answered; });
        const auto limit = await(reset + 1, [](const auto& r) { return answered(r, "curr_lim", "100"); });
        const auto enable = await(reset + 1, [](const auto& r) { return answered(r, "enable"); });
        Round round;
        round.limit_s = seconds(limit.replyEnd - answer.replyStart);
        round.enable_s = seconds(enable.replyEnd - answer.replyStart);
        round.exchanges = limit.index - answer.index + 1;
        round.enableFirst = enable.index < limit.index;
        round.highest = highestLimit(reset + 1);
        return round;
    }
    int highestLimit(std::size_t from) const
    {
        int highest = 0;
        for (const auto& r : simulator_->requests())
            if (r.index >= from && answered(r, "curr_lim"))
                highest = std::max(highest, std::atoi(r.argument.c_str()));
        return highest;
    }

    testtools::PrivateBus bus_;
    const std::string state_;
    std::unique_ptr<kexsim::PowerBoardSimulator> simulator_;
    std::unique_ptr<testtools::FakeGatewarden> gatewarden_;
    std::unique_ptr<testtools::ChildProcess> tessard_;
    Glib::RefPtr<Gio::DBus::Connection> client_;
};

// Polls `condition` every 50 ms; std::runtime_error with `what` after `timeout`.
void waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout, const std::string& what)
{
    const auto until = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > until)
            throw std::runtime_error("no " + what + " within " + std::to_string(timeout.count()) + " s");
        std::this_thread::sleep_for(50ms);
    }
}

// One case of a reset, with the car charging at 10 A before it: what leads
// to the reset, and the index of the request after which the board starts
// anew.
struct ResetCase {
    const char* name;
    std::function<std::size_t(Bench&)> reset;
    bool givesLimitAfter = false;  // a tessard started in the case is given 10 A after it
};

const ResetCase resetCases[] = {
    {"met",
     [](Bench& bench) {
         const std::size_t from = bench.mark();
         bench.rebootAt("status_ext", kexsim::Fault::Reboot);
         return bench.rebooted(from);
     },
     false},
    {"between",
     [](Bench& bench) {
         const std::size_t from = bench.mark();
         bench.rebootAt("status_ext", kexsim::Fault::RebootAfterReply);
         return bench.await(from, [](const auto& r) { return answered(r, "status_ext"); }).index;
     },
     false},
    {"clock set",
     [](Bench& bench) {
         bench.killTessard();
         const std::size_t from = bench.mark();
         bench.rebootAt("systime", kexsim::Fault::Reboot);
         bench.startTessard();
         return bench.rebooted(from);
     },
     false},
    {"twice",
     [](Bench& bench) {
         const std::size_t from = bench.mark();
         bench.rebootAt("setrnddelayrange", kexsim::Fault::RebootAfterReply);
         bench.simulator_->reboot();
         return bench.await(from, [](const auto& r) { return answered(r, "setrnddelayrange"); }).index;
     },
     false},
    {"enable",
     [](Bench& bench) {
         std::size_t from = bench.mark();
         bench.gatewarden_->setChargingAuthStatus(1, 0);
         bench.await(from, [](const auto& r) { return answered(r, "disable"); });
         from = bench.mark();
         bench.rebootAt("enable", kexsim::Fault::Reboot);
         bench.gatewarden_->setChargingAuthStatus(1, 1);
         return bench.rebooted(from);
     },
     false},
    {"ack mode",
     [](Bench& bench) {
         bench.stopTessard();
         bench.simulator_->modify([](kexsim::BoardState& s) {
             s.ackActive = false;
             s.ackSet = false;
         });
         const std::size_t from = bench.mark();
         bench.startTessard();
         return bench.await(from, [](const auto& r) { return answered(r, "varm_boot"); }).index;
     },
     true},
};

void print(const char* name, const std::vector<Round>& rounds)
{
    Range limit, enable, exchanges;
    int limitFirst = 0;
    int withinTenAmperes = 0;
    int highest = 0;
    std::string enables;  // each round's, in order
    for (const Round& r : rounds) {
        enables += tessardbench::formatted(enables.empty() ? "%.2f" : ",%.2f", r.enable_s);
        limit.add(r.limit_s);
        enable.add(r.enable_s);
        exchanges.add(static_cast<double>(r.exchanges));
        limitFirst += r.enableFirst ? 0 : 1;
        withinTenAmperes += r.highest <= 100 ? 1 : 0;
        highest = std::max(highest, r.highest);
    }
    const int count = static_cast<int>(rounds.size());
    report("%-10s %d rounds: limit %s s (exchange %s), enable %s s (each round: %s); %d of %d rounds: no enable "
           "before its limit; %d of %d rounds: no limit above 10 A (highest %d dA)",
           name, count, limit.text().c_str(), exchanges.text(0).c_str(), enable.text().c_str(), enables.c_str(),
           limitFirst, count, withinTenAmperes, count, highest);
}

// The reset cases one after the other in every round, in the order of
// resetCases: each case's line once its last round is done.
void resetRounds(Bench& bench, int rounds)
{
    std::vector<std::vector<Round>> measured(std::size(resetCases));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < std::size(resetCases); ++i) {
            bench.charging();
            measured[i].push_back(bench.measure(resetCases[i].reset(bench)));
            if (resetCases[i].givesLimitAfter)
                bench.limit(10000);
            if (round + 1 == rounds)
                print(resetCases[i].name, measured[i]);
        }
    }
}

// With the car charging at 10 A, stops tessard and asks 12 A, 6 A and 7 A
// with `ask`, each on a thread of its own, in this order: the board's next
// request, and the threads.
std::pair<std::size_t, std::vector<std::thread>> stopWhileAsking(Bench& bench,
                                                                 const std::function<void(std::int32_t mA)>& ask)
{
    bench.limit(10000);
    bench.charging();
    // The limit after the "enable" that charging() saw has gone out too.
    bench.quiet();
    const std::size_t from = bench.mark();
    bench.tessard_->signal(SIGSTOP);
    std::vector<std::thread> callers;
    for (const std::int32_t mA : {12000, 6000, 7000}) {
        callers.emplace_back([ask, mA] { ask(mA); });
        std::this_thread::sleep_for(100ms);  // asked in this order
    }
    return {from, std::move(callers)};
}

// tessard stopped for the hang while 12 A, 6 A and 7 A are asked at the bus
// (a call each, on a connection each) and gatewarden's authorisation goes
// to 0 and back to 1.
void busHangs(Bench& bench, int rounds, int hang_s)
{
    Range latest;
    int withinLatest = 0;
    int noDisable = 0;
    int highest = 0;
    for (int round = 0; round < rounds; ++round) {
        auto [from, callers] = stopWhileAsking(bench, [&bench](std::int32_t mA) {
            (void)testtools::callMethod(bench.bus_.connect(), tessardName, boardPath, boardInterface,
                                        "UpdateChargingLimitations", limitation(mA), 200000);
        });
        bench.gatewarden_->setChargingAuthStatus(1, 0);
        bench.gatewarden_->setChargingAuthStatus(1, 1);
        std::this_thread::sleep_for(std::chrono::seconds(hang_s));
        const auto resumed = Clock::now();
        bench.tessard_->signal(SIGCONT);
        for (auto& caller : callers)
            caller.join();
        const auto reached = bench.await(from, [](const auto& r) { return answered(r, "curr_lim", "70"); });
        bench.quiet();
        std::size_t disables = 0;
        for (const auto& r : bench.simulator_->requests())
            disables += r.index >= from && answered(r, "disable") ? 1 : 0;
        const int roundHighest = bench.highestLimit(from);
        latest.add(seconds(reached.replyEnd - resumed));
        withinLatest += roundHighest <= 70 ? 1 : 0;
        noDisable += disables == 0 ? 1 : 0;
        highest = std::max(highest, roundHighest);
    }
    report("at the bus, hang %d s, %d rounds: the board at the latest limit %s s after tessard went on; %d of %d "
           "rounds: no limit above the latest (highest %d dA); %d of %d rounds: no disable",
           hang_s, rounds, latest.text().c_str(), withinLatest, rounds, highest, noDisable, rounds);
}

// What the hangs of one kind measured, over the rounds, and its line.
struct HangLine : tessardbench::HangFigures {
    // The board's limits from request `from` on (tessard stopped there,
    // going on at `resumed`), once it has the latest 7 A and is quiet.
    void add(Bench& bench, std::size_t from, Clock::time_point resumed)
    {
        const auto reached = bench.await(from, [](const auto& r) { return answered(r, "curr_lim", "70"); });
        bench.quiet();
        HangFigures::add(tessardbench::heldLimits(bench.simulator_->requests(), from, Clock::now(), 100, 70),
                         seconds(reached.replyEnd - resumed));
    }
    void print(const char* name, int hang_s) const
    {
        report("%s, hang %d s, %d rounds: curr_lim %s per round; a stale limit held in %d of %d rounds (%s s); "
               "a limit above both the held and the latest in %d of %d rounds (%s s); the latest %s s after "
               "tessard went on; highest limit %d dA; the limits of each round (dA): %s",
               name, hang_s, latest.count, limits.text(0).c_str(), stale.count, latest.count, stale.text().c_str(),
               above.count, latest.count, above.text().c_str(), latest.text().c_str(), highest, sequences.c_str());
    }
};

// tessard stopped for each hang while 12 A, 6 A and 7 A are asked through
// one lane, one call each, under a held 10 A.
void laneHangs(Bench& bench, int rounds, const std::vector<int>& hangs_s)
{
    framework::dbus::PeerLane::Settings settings;
    settings.connection = bench.bus_.connect();
    const auto lane = framework::dbus::PeerLane::of(tessardName, settings);
    for (const int hang_s : hangs_s) {
        HangLine figures;
        for (int round = 0; round < rounds; ++round) {
            auto [from, callers] = stopWhileAsking(bench, [&lane](std::int32_t mA) {
                try {
                    (void)lane->call({boardPath, boardInterface, "UpdateChargingLimitations", limitation(mA),
                                      framework::dbus::PeerLane::Kind::Wish, "limitation of board 1", "()",
                                      std::chrono::milliseconds(25000)});
                } catch (const Glib::Error&) {
                    // overtaken by the next one, or past lumend's time-out
                }
            });
            std::this_thread::sleep_for(std::chrono::seconds(hang_s));
            const auto resumed = Clock::now();
            bench.tessard_->signal(SIGCONT);
            for (auto& caller : callers)
                caller.join();
            figures.add(bench, from, resumed);
        }
        figures.print("one call per change", hang_s);
    }
}

// tessard stopped for each hang while lumend's wish goes from the held 10 A
// to 12 A, 6 A and 7 A, one a second, with its two calls per wish.
void twoCallHangs(Bench& bench, int rounds, const std::vector<int>& hangs_s)
{
    LumendPasses passes(bench.bus_.connect());
    for (const int hang_s : hangs_s) {
        HangLine figures;
        for (int round = 0; round < rounds; ++round) {
            passes.want(10000);
            waitFor([&] { return passes.delivered(10000); }, 120s, "10 A delivered");
            bench.charging();
            const std::size_t from = bench.mark();
            const auto stopped = Clock::now();
            bench.tessard_->signal(SIGSTOP);
            for (const std::int32_t mA : {12000, 6000, 7000}) {
                passes.want(mA);
                if (mA != 7000)
                    std::this_thread::sleep_for(1100ms);  // a pass of its own
            }
            std::this_thread::sleep_until(stopped + std::chrono::seconds(hang_s));
            const auto resumed = Clock::now();
            bench.tessard_->signal(SIGCONT);
            waitFor([&] { return passes.delivered(7000); }, 120s, "7 A delivered");
            figures.add(bench, from, resumed);
        }
        figures.print("as lumend's", hang_s);
    }
}

// The board starts anew between two exchanges while gatewarden's
// authorisation is 0: "unseen" as it answers a status poll, before
// gatewarden grants (the next status poll shows it only after the grant);
// "in the gap" as it answers the read-back of the limit that goes right
// before the grant's "enable" (the last exchange before the "enable"). The
// car may draw above 10 A while the board is enabled at a limit above it.
void unseenResets(Bench& bench, int rounds, bool inTheGap, const char* name)
{
    Range draw, enabled;
    std::string draws;  // each round's, in order
    for (int round = 0; round < rounds; ++round) {
        bench.limit(10000);
        bench.charging();
        bench.gatewarden_->setChargingAuthStatus(1, 0);
        std::size_t from = bench.mark();
        bench.await(from, [](const auto& r) { return answered(r, "disable"); });
        bench.simulator_->setBootTime(0ms);
        from = bench.mark();
        const char* at = inTheGap ? "getcfg_ext" : "status_ext";
        bench.rebootAt(at, kexsim::Fault::RebootAfterReply);
        if (inTheGap)
            bench.gatewarden_->setChargingAuthStatus(1, 1);
        const auto reset = bench.await(from, [at](const auto& r) { return answered(r, at); });
        if (!inTheGap)
            bench.gatewarden_->setChargingAuthStatus(1, 1);
        bench.charging();
        bench.simulator_->setBootTime(300ms);
        const auto drawn = tessardbench::drawAbove(bench.simulator_->requests(), reset.index, Clock::now(), 100, 320);
        if (drawn.above_s > 0)
            draw.add(drawn.above_s);
        draws += tessardbench::formatted(round == 0 ? "%.2f" : ",%.2f", drawn.above_s);
        if (drawn.enabled)
            enabled.add(seconds(drawn.enabledAt - reset.replyEnd));
    }
    report("%-10s %d rounds: drawn above the limit in %d of %d rounds (%s s; each round: %s); enabled %s s after "
           "the reset",
           name, rounds, draw.count, rounds, draw.text().c_str(), draws.c_str(), enabled.text().c_str());
}

int run(int rounds, int hang_s)
{
    std::vector<int> hangs_s{10};
    if (hang_s > 0 && hang_s != 10)
        hangs_s.push_back(hang_s);
    {
        Bench bench;
        bench.startTessard();
        bench.limit(10000);
        bench.charging();
        resetRounds(bench, rounds);
        if (hang_s > 0)
            busHangs(bench, rounds, hang_s);
        laneHangs(bench, rounds, hangs_s);
        twoCallHangs(bench, rounds, hangs_s);
        unseenResets(bench, rounds, false, "unseen");
        unseenResets(bench, rounds, true, "in the gap");
        bench.stopTessard();
    }
    Bench withoutClock(false);
    withoutClock.startTessard();
    withoutClock.limit(10000);
    withoutClock.charging();
    unseenResets(withoutClock, rounds, true, "in the gap, no clock");
    withoutClock.stopTessard();
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
    const int hang_s = argc > 2 ? std::atoi(argv[2]) : 30;
    if (rounds <= 0 || hang_s < 0) {
        std::fprintf(stderr, "usage: %s [rounds] [hang in s]\n", argv[0]);
        return 2;
    }
    Glib::init();
    Gio::init();
    try {
        return run(rounds, hang_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessard_reset_benchmark: %s\n", e.what());
        return 1;
    }
}
