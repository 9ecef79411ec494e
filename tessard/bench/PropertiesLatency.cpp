// tessard's own cost on the path from the board to the bus: the time from
// the end of the power board's status reply to the PropertiesChanged that a
// client connection receives for the value that reply carried.
//
//   tessard_latency_benchmark [changes (300)] [EVSE poll period in ms (20)]
//
// Runs the tessard program (built beside it) on a private bus against the
// power-board simulator in this process, changes the board's phase currents
// once per round and takes, for each change, the simulator's end of the last
// status reply before the signal arrived and the client's time of arrival
// (one steady clock, one process). Prints the median, the 99th percentile
// and the maximum. tessard logs to the journal as deployed. Not run by ctest;
// build with -DCMAKE_BUILD_TYPE=Release (scripts/bench-tessard-latency).

#include <DBusCall.hpp>
#include <MainLoopPump.hpp>
#include <PrivateBus.hpp>
#include <kexsim/PowerBoardSimulator.hpp>

#include <giomm/init.h>
#include <glibmm/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string tessardName = "com.kovanta.tessard";
const std::string connectorPath = "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1";
const std::string connectorInterface = "com.kovanta.PowerBoardManager2.Connector";

// The first phase current of an ActualCurrent entry of a PropertiesChanged
// of the connector interface, in mA.
std::optional<std::int32_t> firstCurrent(const Glib::VariantContainerBase& parameters)
{
    Glib::Variant<Glib::ustring> interface;
    parameters.get_child(interface, 0);
    if (interface.get() != connectorInterface)
        return std::nullopt;
    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
    parameters.get_child(changed, 1);
    const auto values = changed.get();
    const auto current = values.find("ActualCurrent");
    if (current == values.end() || current->second.get_type_string() != "ai")
        return std::nullopt;
    const auto phases = Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<gint32>>>(current->second).get();
    if (phases.empty())
        return std::nullopt;
    return phases.front();
}

// The end of the last status reply that the board finished before `arrival`
// and that it began after `change`: the reply that carried the change.
std::optional<Clock::time_point> carryingReply(const kexsim::PowerBoardSimulator& simulator, Clock::time_point change,
                                               Clock::time_point arrival)
{
    std::optional<Clock::time_point> end;
    for (const auto& request : simulator.requests()) {
        if (request.command != "status_ext" || request.outcome != kexsim::Outcome::Answered || !request.done)
            continue;
        if (request.frameEnd >= change && request.replyEnd <= arrival)
            end = request.replyEnd;
    }
    return end;
}

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

int run(int changes, int pollMs)
{
    testtools::PrivateBus bus;
    kexsim::PowerBoardSimulator simulator;
    const std::filesystem::path state = bus.directory() + "/tessard-state";
    std::filesystem::create_directories(state);
    auto tessard = bus.startDaemon({TESSARD_PROGRAM, "--uart", simulator.devicePath(), "-b", "0", "-t", "1000", "-e",
                                    std::to_string(pollMs), "--charge_interval", "1000", "--config_interval", "60000",
                                    "--systime_interval", "0"},
                                   {{"STATE_DIRECTORY", state.string()}});
    if (!bus.waitForOwner(tessardName, std::chrono::seconds(30)))
        throw std::runtime_error("tessard did not start:\n" + tessard->output());

    auto context = Glib::MainContext::create();
    auto client = bus.connect();
    std::optional<std::int32_t> received;
    Clock::time_point arrival;
    g_main_context_push_thread_default(context->gobj());
    const guint subscription = client->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
            const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
            const auto now = Clock::now();
            if (const auto current = firstCurrent(parameters)) {
                received = current;
                arrival = now;
            }
        },
        *bus.nameOwner(tessardName), "org.freedesktop.DBus.Properties", "PropertiesChanged", connectorPath);
    g_main_context_pop_thread_default(context->gobj());
    testtools::roundTrip(client);

    std::vector<double> samples;
    int missed = 0;
    // The first rounds are not counted: the first change of a value takes
    // paths (allocations, first emissions) that later ones do not.
    const int warmUp = 10;
    for (int round = -warmUp; round < changes; ++round) {
        // 10.0 A and 10.1 A in turn, on every phase.
        const std::uint32_t current_dA = (round + warmUp) % 2 == 0 ? 101 : 100;
        const auto change = Clock::now();
        simulator.modify([&](kexsim::BoardState& board) { board.current_dA = {current_dA, current_dA, current_dA}; });
        const bool seen = testtools::pumpUntil(
            [&] { return received == static_cast<std::int32_t>(current_dA * 100); }, std::chrono::seconds(5), context);
        const auto reply = seen ? carryingReply(simulator, change, arrival) : std::nullopt;
        simulator.clearRequests();
        if (round < 0)
            continue;
        if (!reply) {
            ++missed;
            continue;
        }
        samples.push_back(milliseconds(arrival - *reply));
    }
    client->signal_unsubscribe(subscription);
    testtools::pumpPending(context);
    const int status = tessard->stop();

    std::sort(samples.begin(), samples.end());
    if (samples.empty()) {
        std::printf("no samples (%d changes missed)\n", missed);
        return 1;
    }
    const auto at = [&](double fraction) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * samples.size()))];
    };
    std::printf("status reply -> PropertiesChanged at a client, EVSE poll every %d ms\n", pollMs);
    std::printf("samples %zu (missed %d)  median %.3f ms  p99 %.3f ms  max %.3f ms\n", samples.size(), missed,
                at(0.5), at(0.99), samples.back());
    return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    const int changes = argc > 1 ? std::atoi(argv[1]) : 300;
    const int pollMs = argc > 2 ? std::atoi(argv[2]) : 20;
    if (changes <= 0 || pollMs <= 0) {
        std::fprintf(stderr, "usage: %s [changes] [EVSE poll period in ms]\n", argv[0]);
        return 2;
    }
    Glib::init();
    Gio::init();
    try {
        return run(changes, pollMs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessard_latency_benchmark: %s\n", e.what());
        return 1;
    }
}
