// The framework's test daemon: serves makeTestTree() under its bus name,
// logs to standard output (threshold from WALLBOX_LOG_LEVEL) and ends with
// status 0 on SIGTERM or SIGINT. FRAMEWORK_TEST_DELAY_MS delays the
// answers of com.kovanta.Test1.Lane (see TestTree.hpp); SIGUSR1 ends the
// stall of its main loop.
#include "TestTree.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusServer.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <giomm/init.h>
#include <glib-unix.h>

namespace {

void onReleaseSignal(int)
{
    releaseStall();
}

gboolean onStopSignal(gpointer server)
{
    static_cast<framework::dbus::DBusServer*>(server)->stop();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main()
{
    framework::startLogging(framework::JournalFields::fixed(framework::loggerFileField(), "CODE_LINE=1", "test"),
                            nullptr, framework::Console::Plain);
    Gio::init();
    const char* delay = std::getenv("FRAMEWORK_TEST_DELAY_MS");
    const auto delay_ms = static_cast<unsigned>(delay ? std::stoul(delay) : 0);
    framework::dbus::DBusServer server({testBusName}, makeTestTree(delay_ms));
    // A plain handler: the stalled main loop takes no GLib signal source.
    struct sigaction release = {};
    release.sa_handler = &onReleaseSignal;
    sigemptyset(&release.sa_mask);
    sigaction(SIGUSR1, &release, nullptr);
    g_unix_signal_add(SIGTERM, onStopSignal, &server);
    g_unix_signal_add(SIGINT, onStopSignal, &server);
    server.setOnNameAcquired([] { WALLBOX_LOG(6, "test daemon serving"); });
    server.run();
    return 0;
}
