// Runs under ThreadSanitizer with the project's suppressions
// (testtools/bus/tsan.supp) and shows what the run can see:
//
//   tsan-probe callback-race  a plain int written by a GLib idle callback on
//                             the main loop and by a std::thread, with
//                             nothing between them: must be reported
//   tsan-probe handler-race   the same from a D-Bus method handler (the
//                             probe calls itself on the bus at
//                             DBUS_SYSTEM_BUS_ADDRESS): must be reported
//   tsan-probe handoff        a std::thread writes a value and hands it to
//                             the loop through framework::attachOnce and
//                             framework::invokeOnContext, whose callbacks
//                             read it: a hand-off, not a race; must not be
//                             reported
//   tsan-probe unmarked-handoff  the same through a plain g_idle_add: GLib's
//                             lock orders it, but ThreadSanitizer cannot see
//                             that: must be reported (it is the marks, not
//                             the suppressions, that keep `handoff` clean)
//
// A race that the suppressions hid would make a mode that must be reported
// end with status 0; tsan-probe-test.sh checks the status and the report.

#include "framework/LoopHandOff.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

GMainLoop* loop = nullptr;

// The racing value. The flag only says when the callback has run: relaxed
// accesses order nothing for ThreadSanitizer (nor for the hardware).
int racedValue = 0;
std::atomic<bool> callbackRan{false};

void writeInCallback()
{
    racedValue = 1;
    callbackRan.store(true, std::memory_order_relaxed);
}

// Waits for the callback, then writes the value again without any
// synchronisation with it.
std::thread startRacingWriter()
{
    return std::thread([] {
        while (!callbackRan.load(std::memory_order_relaxed))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        racedValue = 2;
        g_main_loop_quit(loop);
    });
}

int callbackRace()
{
    std::thread writer = startRacingWriter();
    g_idle_add(
        [](gpointer) -> gboolean {
            writeInCallback();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_main_loop_run(loop);
    writer.join();
    return racedValue == 2 ? 0 : 1;
}

constexpr const char* probeXml = "<node><interface name='com.kovanta.Probe'><method name='Touch'/></interface></node>";

void onTouch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer)
{
    writeInCallback();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

int handlerRace()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address) {
        std::fprintf(stderr, "tsan-probe: DBUS_SYSTEM_BUS_ADDRESS is not set\n");
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        std::fprintf(stderr, "tsan-probe: %s\n", error->message);
        g_error_free(error);
        return 2;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(probeXml, nullptr);
    static const GDBusInterfaceVTable vtable{&onTouch, nullptr, nullptr, {}};
    const guint id =
        g_dbus_connection_register_object(connection, "/probe", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    std::thread writer = startRacingWriter();
    // The probe calls itself: the handler runs on this loop.
    g_dbus_connection_call(connection, g_dbus_connection_get_unique_name(connection), "/probe", "com.kovanta.Probe",
                           "Touch", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    g_main_loop_run(loop);
    writer.join();
    g_dbus_connection_unregister_object(connection, id);
    g_dbus_node_info_unref(node);
    g_object_unref(connection);
    return racedValue == 2 ? 0 : 1;
}

// Written by the worker before it posts, read by the callbacks.
int handedOver = 0;
int callbacksRun = 0;  // loop thread only

void takeOver()
{
    if (handedOver != 42)
        std::abort();
    if (++callbacksRun == 2)
        g_main_loop_quit(loop);
}

int handoff()
{
    std::thread worker([] {
        // A context of its own, so that invokeOnContext cannot run the work
        // here when the loop has not taken the default context yet.
        GMainContext* own = g_main_context_new();
        g_main_context_push_thread_default(own);
        handedOver = 42;
        GSource* idle = g_idle_source_new();
        framework::attachOnce(idle, nullptr, &takeOver);
        g_source_unref(idle);
        framework::invokeOnContext(nullptr, &takeOver);
        g_main_context_pop_thread_default(own);
        g_main_context_unref(own);
    });
    g_main_loop_run(loop);
    worker.join();
    return callbacksRun == 2 ? 0 : 1;
}

int unmarkedHandoff()
{
    std::thread worker([] {
        handedOver = 42;
        for (int n = 0; n < 2; ++n) {
            g_idle_add(
                [](gpointer) -> gboolean {
                    takeOver();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        }
    });
    g_main_loop_run(loop);
    worker.join();
    return callbacksRun == 2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    loop = g_main_loop_new(nullptr, FALSE);
    int status = 2;
    if (mode == "callback-race")
        status = callbackRace();
    else if (mode == "handler-race")
        status = handlerRace();
    else if (mode == "handoff")
        status = handoff();
    else if (mode == "unmarked-handoff")
        status = unmarkedHandoff();
    else
        std::fprintf(stderr, "usage: tsan-probe callback-race|handler-race|handoff|unmarked-handoff\n");
    g_main_loop_unref(loop);
    return status;
}
