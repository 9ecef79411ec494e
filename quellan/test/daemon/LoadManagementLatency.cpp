// The latency of load management from the meter to the charger: a step of
// the smart meter's currents over the installation's limit, until the first
// lower limitation reaches tessard (fake tessard), and until the first lower
// "curr_lim" reaches the board (the real tessard on the power-board
// simulator), split where quellan's profile reaches lumend.
//
//   quellan_load_management_latency [steps (20)]
//
// Runs quellan in load management (both intervals 1 s) against the meter
// simulator, with the real lumend and fake morvend on a private bus. Each
// step: a transaction starts (the loops start afresh), the limit settles,
// after a random pause the meter jumps from 8 A to 20 A per phase; the times
// are taken on one steady clock from that jump to the AddChargingProfiles
// at lumend and to the UpdateChargingLimitations at tessard (both seen by a
// bus monitor), and to the board's "curr_lim". Prints the median and the
// maximum of each. The expectation: one meter sample, one recalculation
// interval and one lumend tick, about 3 s. Not run by ctest; built with
// -DCMAKE_BUILD_TYPE=Release by scripts/bench-load-management.
#include "ChildProcess.hpp"
#include "DBusCall.hpp"
#include "Eventually.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "TessardProcess.hpp"

#include <meter/MeterSimulator.hpp>
#include <peers/FakeMorvend.hpp>
#include <peers/FakeTessard.hpp>

#include <giomm/dbusconnection.h>
#include <giomm/init.h>
#include <glibmm/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Settings = std::map<Glib::ustring, Glib::VariantBase>;

using testtools::eventually;

// The method calls of some members on the bus, with the time they were seen,
// through a monitor connection of its own.
class CallMonitor {
public:
    struct Seen {
        std::string member;
        std::string path;
        Glib::VariantContainerBase body;
        Clock::time_point at;
    };

    CallMonitor(const std::string& address, const std::vector<std::string>& members)
        : connection_(Gio::DBus::Connection::create_for_address_sync(
              address, Gio::DBus::CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           Gio::DBus::CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION))
    {
        connection_->add_filter(sigc::mem_fun(*this, &CallMonitor::onMessage));
        std::vector<Glib::ustring> rules;
        for (const auto& member : members)
            rules.push_back("type='method_call',member='" + member + "'");
        members_ = members;
        connection_->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                               Glib::VariantContainerBase::create_tuple(
                                   {Glib::Variant<std::vector<Glib::ustring>>::create(rules),
                                    Glib::Variant<guint32>::create(0)}),
                               "org.freedesktop.DBus");
    }

    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    Glib::RefPtr<Gio::DBus::Message> onMessage(const Glib::RefPtr<Gio::DBus::Connection>&,
                                               const Glib::RefPtr<Gio::DBus::Message>& message, bool incoming)
    {
        if (!incoming || message->get_message_type() != Gio::DBus::MESSAGE_TYPE_METHOD_CALL)
            return message;  // BecomeMonitor and its reply among them
        if (std::find(members_.begin(), members_.end(), message->get_member().raw()) != members_.end()) {
            Seen call{message->get_member(), message->get_path(), {}, Clock::now()};
            message->get_body(call.body);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(call);
        }
        // Consumed: GDBus would answer a call that no object of ours serves,
        // and a monitor that sends anything is disconnected.
        return {};
    }

    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::vector<std::string> members_;
    mutable std::mutex mutex_;  // guards seen_
    std::vector<Seen> seen_;
};

// The current limit (mA) of an AddChargingProfiles of load management
// (profile id 0) or of an UpdateChargingLimitations.
std::optional<int32_t> limitOf(const CallMonitor::Seen& call)
{
    try {
        if (call.member == "UpdateChargingLimitations") {
            Glib::Variant<Settings> infos;
            call.body.get_child(infos, 0);
            const auto values = infos.get();
            const auto limit = values.find("currentLimit");
            if (limit == values.end())
                return std::nullopt;
            return Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(limit->second).get();
        }
        if (call.member == "AddChargingProfiles") {
            Glib::VariantContainerBase profiles;
            call.body.get_child(profiles, 0);
            Glib::VariantContainerBase profile;
            profiles.get_child(profile, 0);
            if (Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(profile.get_child(0)).get() != 0)
                return std::nullopt;
            Glib::VariantContainerBase schedule;
            profile.get_child(schedule, 4);
            Glib::VariantContainerBase periods;
            schedule.get_child(periods, 1);
            Glib::VariantContainerBase period;
            periods.get_child(period, 0);
            return Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(period.get_child(1)).get();
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The first call of `member` after `from` whose limit is below `below`.
std::optional<Clock::time_point> firstLower(const CallMonitor& monitor, const std::string& member,
                                            Clock::time_point from, int32_t below)
{
    for (const auto& call : monitor.seen())
        if (call.member == member && call.at >= from) {
            const auto limit = limitOf(call);
            if (limit && *limit < below)
                return call.at;
        }
    return std::nullopt;
}

// The limit of the last UpdateChargingLimitations of the station object.
std::optional<int32_t> lastStationLimit(const CallMonitor& monitor)
{
    std::optional<int32_t> limit;
    for (const auto& call : monitor.seen())
        if (call.member == "UpdateChargingLimitations" && call.path == "/com/kovanta/PowerBoardManager2/PowerBoards")
            if (const auto value = limitOf(call))
                limit = value;
    return limit;
}

double ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

void printFigures(const char* what, std::vector<double> values)
{
    if (values.empty()) {
        std::printf("  %-50s no values\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("  %-50s median %6.0f ms   max %6.0f ms   (%zu steps)\n", what, values[values.size() / 2],
                values.back(), values.size());
    std::fflush(stdout);
}

// One variant: the tessard side is a fake (board = false) or the real
// tessard on the simulator (board = true).
void measure(bool board, unsigned steps)
{
    testtools::PrivateBus bus;
    testtools::FakeMorvend morvend(bus.address());
    std::unique_ptr<testtools::FakeTessard> fakeTessard;
    std::unique_ptr<tessardtest::TessardProcess> realTessard;
    if (board) {
        // The car draws 6 A per phase, as the fake's ActualCurrent says.
        realTessard = std::make_unique<tessardtest::TessardProcess>(bus, [](kexsim::BoardState& state) {
            state.chargerState = 2;
            state.current_dA = {60, 60, 60};
        });
        realTessard->start();
    } else {
        fakeTessard = std::make_unique<testtools::FakeTessard>(bus.address());
        fakeTessard->setActualCurrent(1, 1, {6000, 6000, 6000});
    }
    CallMonitor monitor(bus.address(), {"AddChargingProfiles", "UpdateChargingLimitations"});

    testtools::TempDirectory lumendState{"lumend-state"};
    auto lumend = bus.startDaemon({LUMEND_EXECUTABLE}, {{"STATE_DIRECTORY", lumendState.path()},
                                                        {"LUMEND_LOG", "stderr"},
                                                        {"LUMEND_ENTRY_DEFINITION_FILE", LUMEND_ENTRY_DEFINITION}});
    if (!bus.waitForOwner("com.kovanta.lumend", 20s))
        throw std::runtime_error("lumend did not start:\n" + lumend->output());

    metersim::MeterSimulator meter(metersim::MeterModel::byName("SDM630"));
    meter.setCurrents(8.0, 8.0, 8.0);
    testtools::TempDirectory quellanState{"quellan-state"};
    auto quellan = bus.startDaemon({QUELLAN_EXECUTABLE}, {{"STATE_DIRECTORY", quellanState.path()}});
    if (!bus.waitForOwner("com.kovanta.quellan", 20s))
        throw std::runtime_error("quellan did not start:\n" + quellan->output());
    const Settings settings{
        {"ExternalMeterIP", Glib::Variant<Glib::ustring>::create("127.0.0.1")},
        {"ExternalMeterPort", Glib::Variant<guint32>::create(meter.port())},
        {"ModBusConnection", Glib::Variant<guint32>::create(2)},
        {"DlmRecalculationInterval", Glib::Variant<guint32>::create(1)},
        {"RegisterRefreshInterval", Glib::Variant<guint32>::create(1)},
        {"ModBusMode", Glib::Variant<guint32>::create(2)},
    };
    const auto configured =
        testtools::callMethod(bus.connect(), "com.kovanta.quellan", "/com/kovanta/Hems1/ModBus",
                              "com.kovanta.Config1", "SetConfiguration",
                              Glib::VariantContainerBase::create_tuple(Glib::Variant<Settings>::create(settings)));
    if (!configured.ok)
        throw std::runtime_error("SetConfiguration: " + configured.errorMessage);

    std::printf("%s:\n", board ? "real tessard on the board simulator" : "fake tessard");
    std::fflush(stdout);
    std::mt19937 random(7);
    std::vector<double> toLumend, toTessard, lumendPart, toBoard, tessardPart;
    for (unsigned step = 0; step < steps; ++step) {
        meter.setCurrents(8.0, 8.0, 8.0);
        morvend.startTransaction(1, 1, 1700000000 + step);
        // Settled: no new limitation for 2.5 s.
        std::size_t calls = 0;
        auto quietSince = Clock::now();
        eventually([&] {
            const auto now = monitor.seen().size();
            if (now != calls) {
                calls = now;
                quietSince = Clock::now();
            }
            return lastStationLimit(monitor) && Clock::now() - quietSince > 2500ms;
        }, 30s);
        const auto settled = lastStationLimit(monitor);
        const std::size_t boardSeen = board ? realTessard->simulator().requests().size() : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));

        const auto jump = Clock::now();
        meter.setCurrents(20.0, 20.0, 20.0);
        std::optional<Clock::time_point> atLumend, atTessard, atBoard;
        eventually([&] {
            atLumend = firstLower(monitor, "AddChargingProfiles", jump, settled.value_or(0));
            atTessard = firstLower(monitor, "UpdateChargingLimitations", jump, settled.value_or(0));
            if (board && atTessard && !atBoard) {
                const auto requests = realTessard->simulator().requests();
                for (std::size_t i = boardSeen; i < requests.size(); ++i)
                    if (requests[i].command == "curr_lim" && requests[i].frameStart >= jump &&
                        std::atoi(requests[i].argument.c_str()) * 100 < settled.value_or(0))
                        atBoard = requests[i].frameStart;
            }
            return atLumend && atTessard && (!board || atBoard);
        }, 20s);
        if (atLumend)
            toLumend.push_back(ms(*atLumend - jump));
        if (atLumend && atTessard) {
            toTessard.push_back(ms(*atTessard - jump));
            lumendPart.push_back(ms(*atTessard - *atLumend));
        }
        if (atTessard && atBoard) {
            toBoard.push_back(ms(*atBoard - jump));
            tessardPart.push_back(ms(*atBoard - *atTessard));
        }
        morvend.stopTransaction(1, 1, 1700000100 + step);
        morvend.setStatus(1, 1, 6);  // Finishing, then Available: the loops stop
        morvend.setStatus(1, 1, 1);
        std::this_thread::sleep_for(300ms);
    }
    printFigures("meter step -> AddChargingProfiles at lumend", toLumend);
    printFigures("AddChargingProfiles -> UpdateChargingLimitations", lumendPart);
    printFigures("meter step -> UpdateChargingLimitations", toTessard);
    if (board) {
        printFigures("UpdateChargingLimitations -> curr_lim at the board", tessardPart);
        printFigures("meter step -> curr_lim at the board", toBoard);
    }
    quellan->stop();
    lumend->stop();
    if (realTessard)
        realTessard->stop();
}

}  // namespace

int main(int argc, char* argv[])
{
    const unsigned steps = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 20;
    Glib::init();
    Gio::init();
    try {
        measure(false, steps);
        measure(true, steps);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quellan_load_management_latency: %s\n", e.what());
        return 1;
    } catch (const Glib::Error& e) {
        std::fprintf(stderr, "quellan_load_management_latency: %s\n", e.what().c_str());
        return 1;
    }
    return 0;
}
