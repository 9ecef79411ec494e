// A stand-in daemon for the tests of DaemonProcess: takes the name argv[1]
// on the system bus, prints "holding <name>" once it has it, and ends on
// SIGTERM with the status argv[2], printing "ending" first.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>

namespace {

gboolean quit(gpointer loop)
{
    std::printf("ending\n");
    std::fflush(stdout);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

void acquired(GDBusConnection*, const gchar* name, gpointer)
{
    std::printf("holding %s\n", name);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME STATUS\n", argv[0]);
        return 2;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, quit, loop);
    const guint owner = g_bus_own_name(G_BUS_TYPE_SYSTEM, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, acquired,
                                       nullptr, nullptr, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(loop);
    return std::atoi(argv[2]);
}
