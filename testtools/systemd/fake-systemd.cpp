// fake-systemd: systemd's D-Bus API as morvend and vigild use it, for the
// private bus of tests and demos.
//
//   fake-systemd [--address ADDRESS] [UNIT[=STATE]]...
//
// Owns org.freedesktop.systemd1 on ADDRESS (default: DBUS_SYSTEM_BUS_ADDRESS)
// and serves the given units loaded with their ActiveState (default STATE
// "active"); without units, the four that morvend watches, all active.
// Standard input takes lines
//   UNIT STATE               a unit's ActiveState (announced as
//                            PropertiesChanged once a client has subscribed)
//   load UNIT LOADSTATE      a unit's LoadState ("masked", "not-found" ...)
//   timestamp UNIT USEC      a unit's StateChangeTimestampMonotonic
//   silent on|off            answer no call at all / answer again
// Prints "fake-systemd: serving org.freedesktop.systemd1" when the name is
// owned; ends with status 0 on SIGTERM or SIGINT, 1 on a start-up failure.
#include "FakeSystemd.hpp"

#include <csignal>
#include <cstdlib>
#include <giomm/init.h>
#include <glib-unix.h>
#include <glibmm/iochannel.h>
#include <glibmm/main.h>
#include <iostream>
#include <sstream>

using testtools::FakeSystemd;

namespace {

gboolean quit(gpointer loop)
{
    static_cast<Glib::MainLoop*>(loop)->quit();
    return G_SOURCE_CONTINUE;
}

int usage()
{
    std::cerr << "usage: fake-systemd [--address ADDRESS] [UNIT[=STATE]]...\n";
    return 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    Gio::init();
    std::string address;
    if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        address = bus;
    std::vector<std::pair<std::string, std::string>> units;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--address" && i + 1 < argc) {
            address = argv[++i];
        } else if (arg.empty() || arg[0] == '-') {
            return usage();
        } else {
            const auto equals = arg.find('=');
            units.emplace_back(arg.substr(0, equals), equals == std::string::npos ? "active" : arg.substr(equals + 1));
        }
    }
    if (address.empty())
        return usage();
    if (units.empty()) {
        for (const std::string& unit : FakeSystemd::watchedUnits())
            units.emplace_back(unit, "active");
    }

    try {
        // The stop signals are taken before the name is owned: whoever sees
        // the name, or the line below, may stop it with status 0 at once.
        auto loop = Glib::MainLoop::create();
        g_unix_signal_add(SIGTERM, quit, loop.get());
        g_unix_signal_add(SIGINT, quit, loop.get());
        FakeSystemd systemd(address);
        for (const auto& [name, state] : units)
            systemd.addUnit(name, state);
        systemd.ownName();
        std::cout << "fake-systemd: serving org.freedesktop.systemd1" << std::endl;

        auto input = Glib::IOChannel::create_from_fd(0);
        Glib::signal_io().connect(
            [&](Glib::IOCondition condition) {
                Glib::ustring line;
                if ((condition & Glib::IO_IN) == 0 || input->read_line(line) != Glib::IO_STATUS_NORMAL)
                    return false;  // end of input: keep serving
                std::istringstream words(line.raw());
                std::string first, second, third;
                if (!(words >> first >> second))
                    return true;
                if (first == "silent") {
                    systemd.setSilent(second == "on");
                } else if (first == "load" && words >> third) {
                    systemd.setLoadState(second, third);
                } else if (first == "timestamp" && words >> third) {
                    systemd.setStateChangeTimestamp(second, std::strtoull(third.c_str(), nullptr, 10));
                } else {
                    systemd.setActiveState(first, second);
                }
                std::cout << "fake-systemd: " << line.raw() << std::flush;
                return true;
            },
            input, Glib::IO_IN | Glib::IO_HUP);
        loop->run();
    } catch (const std::exception& e) {
        std::cerr << "fake-systemd: " << e.what() << std::endl;
        return 1;
    } catch (const Glib::Error& e) {
        std::cerr << "fake-systemd: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
