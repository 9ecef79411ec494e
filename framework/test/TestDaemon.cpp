// The framework's test daemon: serves makeTestTree() under its bus name,
// logs to standard output (threshold from WALLBOX_LOG_LEVEL) and ends with
// status 0 on SIGTERM or SIGINT.
#include "TestTree.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusServer.hpp"

#include <csignal>
#include <giomm/init.h>
#include <glib-unix.h>

namespace {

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
    framework::dbus::DBusServer server({testBusName}, makeTestTree());
    g_unix_signal_add(SIGTERM, onStopSignal, &server);
    g_unix_signal_add(SIGINT, onStopSignal, &server);
    server.setOnNameAcquired([] { WALLBOX_LOG(6, "test daemon serving"); });
    server.run();
    return 0;
}
