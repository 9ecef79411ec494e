// How soon the tessard program puts a power board that started anew back,
// at tessard's own pacing (its defaults: 500 ms between exchanges, a status
// poll every 2 s), on a private bus against the simulator in this process
// and a gatewarden stand-in that authorises the board for no vehicle in
// particular. A car charges at 10 A (UpdateChargingLimitations 10 A); the
// board is deaf for 0.3 s at each reset. Per case it prints, over the
// rounds, the time from the board's first answer after the reset to its
// acknowledgement of the limit, and of the "enable" that lets the car draw
// again, with the exchanges in between; and whether an "enable" went out
// before the limit, or a limit above 10 A.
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
// set-up turns them on and resets the board), and "hang" (tessard stopped
// for the hang while its limit is set to 12 A, 6 A and 7 A and gatewarden's
// authorisation goes to 0 and back to 1; measured from tessard going on to
// the board's 7 A). Then three cases of their own: "lane hang" (tessard
// stopped for 10 s and for the hang while a 12 A, a 6 A and a 7 A limit are
// asked through one lane, as lumend asks them, under a held 10 A: the time
// the board holds a limit above both the held and the latest, and from
// tessard going on to the board's 7 A; each call waits 25 s, as lumend's
// do), "unseen" (the board starts anew between two exchanges while
// gatewarden's authorisation is 0, and gatewarden grants before the next
// status poll shows it) and "in the gap" (the board starts anew as it has
// answered the limit that goes right before the grant's "enable"): how long
// the car could draw above 10 A, and when the "enable" came. Not run by
// ctest: the figures depend on the build and the machine.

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
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string tessardName = "com.kovanta.tessard";
const std::string boardPath = "/com/kovanta/PowerBoardManager2/PowerBoards/1";
const std::string boardInterface = "com.kovanta.PowerBoardManager2.PowerBoard";

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

Glib::VariantContainerBase limitation(std::int32_t mA)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(
        {{"currentLimit", Glib::Variant<gint32>::create(mA)}}));
}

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
    Bench() : state_(bus_.directory() + "/tessard-state")
    {
        std::filesystem::create_directories(state_);
        kexsim::SimulatorOptions options;
        options.bootTime = 300ms;
        options.initialState.systemType = "HM";
        options.initialState.vehicleFollowsCharger = true;
        options.initialState.pilotState = 1;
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
    static bool answered(const kexsim::LoggedRequest& r, const std::string& command, const std::string& argument = {})
    {
        return r.outcome == kexsim::Outcome::Answered && r.command == command &&
               (argument.empty() || r.argument == argument);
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

void print(const char* name, const std::vector<Round>& rounds)
{
    const auto range = [&](auto value) {
        double low = 1e9;
        double high = 0;
        for (const Round& r : rounds) {
            low = std::min(low, static_cast<double>(value(r)));
            high = std::max(high, static_cast<double>(value(r)));
        }
        return std::make_pair(low, high);
    };
    const auto limit = range([](const Round& r) { return r.limit_s; });
    const auto enable = range([](const Round& r) { return r.enable_s; });
    const auto exchanges = range([](const Round& r) { return r.exchanges; });
    const auto highest = range([](const Round& r) { return r.highest; });
    const bool enableFirst = std::any_of(rounds.begin(), rounds.end(), [](const Round& r) { return r.enableFirst; });
    std::printf("%-10s %zu rounds: limit %.2f-%.2f s (exchange %.0f-%.0f), enable %.2f-%.2f s, enable before the "
                "limit: %s, highest limit %.0f dA\n",
                name, rounds.size(), limit.first, limit.second, exchanges.first, exchanges.second, enable.first,
                enable.second, enableFirst ? "yes" : "no", highest.second);
}

// With the car charging at 10 A, stops tessard and asks 12 A, 6 A and 7 A
// with `ask`, each on a thread of its own, in this order: the board's next
// request, and the threads.
std::pair<std::size_t, std::vector<std::thread>> stopWhileAsking(Bench& bench,
                                                                 const std::function<void(std::int32_t mA)>& ask)
{
    bench.limit(10000);
    bench.charging();
    const std::size_t from = bench.mark();
    bench.tessard_->signal(SIGSTOP);
    std::vector<std::thread> callers;
    for (const std::int32_t mA : {12000, 6000, 7000}) {
        callers.emplace_back([ask, mA] { ask(mA); });
        std::this_thread::sleep_for(100ms);  // asked in this order
    }
    return {from, std::move(callers)};
}

// The board's acknowledged limits from request `from` on: (reply end, dA).
std::vector<std::pair<Clock::time_point, int>> limitsSince(const Bench& bench, std::size_t from)
{
    std::vector<std::pair<Clock::time_point, int>> limits;
    for (const auto& r : bench.simulator_->requests())
        if (r.index >= from && Bench::answered(r, "curr_lim"))
            limits.emplace_back(r.replyEnd, std::atoi(r.argument.c_str()));
    return limits;
}

// tessard stopped for each hang while 12 A, 6 A and 7 A are asked through
// one lane under a held 10 A.
void laneHangs(Bench& bench, int rounds, const std::vector<int>& hangs_s)
{
    framework::dbus::PeerLane::Settings settings;
    settings.connection = bench.bus_.connect();
    const auto lane = framework::dbus::PeerLane::of(tessardName, settings);
    for (const int hang_s : hangs_s) {
        if (hang_s <= 0)
            continue;
        double aboveLow = 1e9, aboveHigh = 0, latestLow = 1e9, latestHigh = 0;
        int highest = 0;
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
            const auto latest = bench.await(from, [](const auto& r) { return Bench::answered(r, "curr_lim", "70"); });
            // From each limit above both the held 10 A and the latest 7 A to
            // the next limit acknowledged.
            const auto limits = limitsSince(bench, from);
            double above = 0;
            for (std::size_t i = 0; i < limits.size(); ++i) {
                highest = std::max(highest, limits[i].second);
                if (limits[i].second > 100)
                    above += seconds((i + 1 < limits.size() ? limits[i + 1].first : Clock::now()) - limits[i].first);
            }
            aboveLow = std::min(aboveLow, above);
            aboveHigh = std::max(aboveHigh, above);
            latestLow = std::min(latestLow, seconds(latest.replyEnd - resumed));
            latestHigh = std::max(latestHigh, seconds(latest.replyEnd - resumed));
        }
        std::printf("lane hang %d s, %d rounds: above both the held and the latest %.2f-%.2f s, the latest %.2f-%.2f s "
                    "after tessard went on, highest limit %d dA\n",
                    hang_s, rounds, aboveLow, aboveHigh, latestLow, latestHigh, highest);
    }
}

// The board starts anew between two exchanges while gatewarden's
// authorisation is 0: "unseen" as it answers a status poll, before
// gatewarden grants (the next status poll shows it only after the grant);
// "in the gap" as it answers the limit that goes right before the grant's
// "enable". The car may draw above 10 A from an "enable" the board
// acknowledged while its limit was above it until the limit or "disable" it
// acknowledges next.
void unseenResets(Bench& bench, int rounds, bool inTheGap)
{
    double drawLow = 1e9, drawHigh = 0, enableLow = 1e9, enableHigh = 0;
    for (int round = 0; round < rounds; ++round) {
        bench.limit(10000);
        bench.charging();
        bench.gatewarden_->setChargingAuthStatus(1, 0);
        std::size_t from = bench.mark();
        bench.await(from, [](const auto& r) { return Bench::answered(r, "disable"); });
        bench.simulator_->setBootTime(0ms);
        from = bench.mark();
        const char* at = inTheGap ? "curr_lim" : "status_ext";
        bench.rebootAt(at, kexsim::Fault::RebootAfterReply);
        if (inTheGap)
            bench.gatewarden_->setChargingAuthStatus(1, 1);
        const auto reset = bench.await(from, [at](const auto& r) { return Bench::answered(r, at); });
        if (!inTheGap)
            bench.gatewarden_->setChargingAuthStatus(1, 1);
        bench.charging();
        bench.simulator_->setBootTime(300ms);
        int limit = 320;  // the reset limit, until the board acknowledges another
        double draw = 0;
        bool drawing = false;  // enabled above 10 A since `since`
        Clock::time_point since{};
        bool enabled = false;  // at `enabledAt` first
        Clock::time_point enabledAt{};
        for (const auto& r : bench.simulator_->requests()) {
            if (r.index <= reset.index || r.outcome != kexsim::Outcome::Answered)
                continue;
            const bool stops =
                r.command == "disable" || (r.command == "curr_lim" && std::atoi(r.argument.c_str()) <= 100);
            if (r.command == "curr_lim")
                limit = std::atoi(r.argument.c_str());
            if (drawing && stops) {
                draw += seconds(r.replyEnd - since);
                drawing = false;
            }
            if (r.command != "enable")
                continue;
            if (!enabled)
                enabledAt = r.replyEnd;
            enabled = true;
            if (limit > 100 && !drawing) {
                since = r.replyEnd;
                drawing = true;
            }
        }
        drawLow = std::min(drawLow, draw);
        drawHigh = std::max(drawHigh, draw);
        if (enabled) {
            enableLow = std::min(enableLow, seconds(enabledAt - reset.replyEnd));
            enableHigh = std::max(enableHigh, seconds(enabledAt - reset.replyEnd));
        }
    }
    std::printf("%-10s %d rounds: drawn above the limit %.2f-%.2f s, enabled %.2f-%.2f s after the reset\n",
                inTheGap ? "in the gap" : "unseen", rounds, drawLow, drawHigh, enableLow, enableHigh);
}

int run(int rounds, int hang_s)
{
    Bench bench;
    bench.startTessard();
    bench.limit(10000);
    bench.charging();
    std::vector<Round> met, between, clockSet, twice, enable, ackMode;
    for (int round = 0; round < rounds; ++round) {
        std::size_t from = bench.mark();
        bench.rebootAt("status_ext", kexsim::Fault::Reboot);
        met.push_back(bench.measure(
            bench.await(from, [](const auto& r) { return r.outcome == kexsim::Outcome::Rebooted; }).index));

        bench.charging();
        from = bench.mark();
        bench.rebootAt("status_ext", kexsim::Fault::RebootAfterReply);
        between.push_back(
            bench.measure(bench.await(from, [](const auto& r) { return Bench::answered(r, "status_ext"); }).index));

        bench.charging();
        bench.killTessard();
        from = bench.mark();
        bench.rebootAt("systime", kexsim::Fault::Reboot);
        bench.startTessard();
        clockSet.push_back(bench.measure(
            bench.await(from, [](const auto& r) { return r.outcome == kexsim::Outcome::Rebooted; }).index));

        bench.charging();
        from = bench.mark();
        bench.rebootAt("setrnddelayrange", kexsim::Fault::RebootAfterReply);
        bench.simulator_->reboot();
        twice.push_back(bench.measure(
            bench.await(from, [](const auto& r) { return Bench::answered(r, "setrnddelayrange"); }).index));

        bench.charging();
        from = bench.mark();
        bench.gatewarden_->setChargingAuthStatus(1, 0);
        bench.await(from, [](const auto& r) { return Bench::answered(r, "disable"); });
        from = bench.mark();
        bench.rebootAt("enable", kexsim::Fault::Reboot);
        bench.gatewarden_->setChargingAuthStatus(1, 1);
        enable.push_back(bench.measure(
            bench.await(from, [](const auto& r) { return r.outcome == kexsim::Outcome::Rebooted; }).index));

        bench.charging();
        bench.stopTessard();
        bench.simulator_->modify([](kexsim::BoardState& s) {
            s.ackActive = false;
            s.ackSet = false;
        });
        from = bench.mark();
        bench.startTessard();
        ackMode.push_back(
            bench.measure(bench.await(from, [](const auto& r) { return Bench::answered(r, "varm_boot"); }).index));
        bench.limit(10000);
    }
    print("met", met);
    print("between", between);
    print("clock set", clockSet);
    print("twice", twice);
    print("enable", enable);
    print("ack mode", ackMode);

    for (int round = 0; round < rounds && hang_s > 0; ++round) {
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
        const auto latest = bench.await(from, [](const auto& r) { return Bench::answered(r, "curr_lim", "70"); });
        std::size_t disables = 0;
        for (const auto& r : bench.simulator_->requests())
            disables += r.index >= from && Bench::answered(r, "disable") ? 1 : 0;
        std::printf("hang %d s: the board at the latest limit %.2f s after tessard went on; highest limit %d dA, "
                    "disables %zu\n",
                    hang_s, seconds(latest.replyEnd - resumed), bench.highestLimit(from), disables);
    }
    laneHangs(bench, rounds, {10, hang_s});
    unseenResets(bench, rounds, false);
    unseenResets(bench, rounds, true);
    bench.stopTessard();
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
