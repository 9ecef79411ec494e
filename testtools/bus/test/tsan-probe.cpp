// Runs under ThreadSanitizer with the project's suppressions
// (testtools/bus/tsan.supp) and shows what the run can see:
//
//   tsan-probe callback-race  a plain int written by a GLib idle callback on
//                             the main loop and by a std::thread, with
//                             nothing between them: must be reported
//   tsan-probe handler-race   the same from a D-Bus method handler of GIO's
//                             C API (the probe calls itself on the bus at
//                             DBUS_SYSTEM_BUS_ADDRESS): must be reported
//   tsan-probe glibmm-idle-race  the same from a sigc slot that glibmm runs
//                             (Glib::signal_idle): must be reported
//   tsan-probe gobject-notify-race  the same from a C handler of a GObject
//                             signal ("notify"), called by GObject's own
//                             marshaller: must be reported
//   tsan-probe giomm-handler-race  the same from a method handler registered
//                             through giomm (Gio::DBus::InterfaceVTable, a
//                             sigc slot), as the daemons' handlers run:
//                             must be reported
//   tsan-probe sigc-signal-race  the same from a sigc slot connected to a
//                             giomm proxy's signal_signal(), which GObject
//                             emits when the probe's own D-Bus signal comes
//                             back from the bus, as the daemons follow their
//                             peers: must be reported
//   tsan-probe handoff        a std::thread writes a value and hands it to
//                             the loop through framework::attachOnce and
//                             framework::invokeOnContext, whose callbacks
//                             read it: a hand-off, not a race; must not be
//                             reported
//   tsan-probe unmarked-handoff  the same through a plain g_idle_add: GLib's
//                             lock orders it, but ThreadSanitizer cannot see
//                             that: must be reported (it is the marks, not
//                             the suppressions, that keep `handoff` clean)
//   tsan-probe exception-destructor-race  a race planted in the destructor
//                             of an exception type of our own, run when the
//                             last std::exception_ptr to the exception goes:
//                             a real race that the suppression of
//                             exception_ptr's release hides (what that line
//                             costs; tsan-probe-test.sh shows both sides)
//
// A report's stacks end at the first frame of an uninstrumented library
// (they are built without frame pointers), and a "race:" suppression
// matches only the frames shown. So each library that calls our code
// (GLib, GIO, GObject, glibmm, giomm, and libstdc++, which starts a
// std::thread) is the first library frame of at least one mode, and a
// broad "race:" suppression of any of them silences that mode. A race that
// the suppressions hid makes a mode that must be reported end with status
// 0; tsan-probe-test.sh checks the status and the report.

#include "framework/LoopHandOff.hpp"

#include <gio/gio.h>
#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>
#include <giomm/dbusproxy.h>
#include <giomm/init.h>
#include <glibmm/main.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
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

// Starts the racing writer, then `post`, which makes the loop run the
// racing callback, and runs the loop until the writer has written.
int raceWithLoop(const std::function<void()>& post)
{
    std::thread writer = startRacingWriter();
    post();
    g_main_loop_run(loop);
    writer.join();
    return racedValue == 2 ? 0 : 1;
}

int callbackRace()
{
    return raceWithLoop([] {
        g_idle_add(
            [](gpointer) -> gboolean {
                writeInCallback();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
}

constexpr const char* probeXml = "<node><interface name='com.kovanta.Probe'><method name='Touch'/></interface></node>";

// A connection of its own to the bus at DBUS_SYSTEM_BUS_ADDRESS, or nullptr.
GDBusConnection* connectToBus()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address) {
        std::fprintf(stderr, "tsan-probe: DBUS_SYSTEM_BUS_ADDRESS is not set\n");
        return nullptr;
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
    }
    return connection;
}

// The probe calls itself: the handler runs on the loop of this thread.
void callTouch(GDBusConnection* connection)
{
    g_dbus_connection_call(connection, g_dbus_connection_get_unique_name(connection), "/probe", "com.kovanta.Probe",
                           "Touch", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

void onTouch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer)
{
    writeInCallback();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

int handlerRace()
{
    GDBusConnection* connection = connectToBus();
    if (!connection)
        return 2;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(probeXml, nullptr);
    static const GDBusInterfaceVTable vtable{&onTouch, nullptr, nullptr, {}};
    const guint id =
        g_dbus_connection_register_object(connection, "/probe", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    const int status = raceWithLoop([connection] { callTouch(connection); });
    g_dbus_connection_unregister_object(connection, id);
    g_dbus_node_info_unref(node);
    g_object_unref(connection);
    return status;
}

// A sigc slot that glibmm runs from the loop (Glib::signal_idle).
int glibmmIdleRace()
{
    return raceWithLoop([] { Glib::signal_idle().connect_once([] { writeInCallback(); }); });
}

void onNotify(GObject*, GParamSpec*, gpointer)
{
    writeInCallback();
}

// A C handler of a GObject signal ("notify" of a GSimpleAction), which
// GObject's own marshaller calls, emitted from an idle callback.
int gobjectNotifyRace()
{
    GSimpleAction* action = g_simple_action_new("probe", nullptr);
    g_signal_connect(action, "notify::enabled", G_CALLBACK(&onNotify), nullptr);
    const int status = raceWithLoop([action] {
        g_idle_add(
            [](gpointer data) -> gboolean {
                g_simple_action_set_enabled(G_SIMPLE_ACTION(data), FALSE);
                return G_SOURCE_REMOVE;
            },
            action);
    });
    g_object_unref(action);
    return status;
}

// A giomm connection of its own to the bus, or an empty one.
Glib::RefPtr<Gio::DBus::Connection> giommConnection()
{
    Gio::init();
    GDBusConnection* own = connectToBus();
    return own ? Glib::wrap(own) : Glib::RefPtr<Gio::DBus::Connection>();
}

// The daemons' way: a giomm connection and a handler that is a sigc slot.
int giommHandlerRace()
{
    const auto connection = giommConnection();
    if (!connection)
        return 2;
    const auto node = Gio::DBus::NodeInfo::create_for_xml(probeXml);
    const Gio::DBus::InterfaceVTable vtable(
        [](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
           const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&,
           const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation) {
            writeInCallback();
            invocation->return_value(Glib::VariantContainerBase());
        });
    const guint id = connection->register_object("/probe", node->lookup_interface(), vtable);
    const int status = raceWithLoop([&connection] { callTouch(connection->gobj()); });
    connection->unregister_object(id);
    return status;
}

// A peer's signal as the daemons receive it: a giomm proxy, its GObject
// signal "g-signal", a sigc slot. The probe's proxy follows the probe's own
// unique name, so the signal it emits comes back to it.
int sigcSignalRace()
{
    const auto connection = giommConnection();
    if (!connection)
        return 2;
    const auto proxy = Gio::DBus::Proxy::create_sync(
        connection, connection->get_unique_name(), "/probe", "com.kovanta.Probe",
        Glib::RefPtr<Gio::DBus::InterfaceInfo>(),
        Gio::DBus::PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | Gio::DBus::PROXY_FLAGS_DO_NOT_AUTO_START);
    proxy->signal_signal().connect(
        [](const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&) { writeInCallback(); });
    // The proxy's match rule went out before the signal on the same
    // connection, so the bus routes the signal back.
    return raceWithLoop([&connection] { connection->emit_signal("/probe", "com.kovanta.Probe", "Ping"); });
}

// Set once the exception_ptr holds the probe's exception: the temporaries
// that make it go without touching the raced value.
std::atomic<bool> exceptionArmed{false};

// An exception type of our own whose destructor, run by the release of the
// last std::exception_ptr, writes what a std::thread has written.
class ProbeError : public std::runtime_error {
public:
    ProbeError() : std::runtime_error("probe") {}
    ProbeError(const ProbeError&) = default;
    ~ProbeError() override
    {
        if (exceptionArmed.load(std::memory_order_relaxed))
            racedValue = 1;
    }
};

// The thread writes first; the destructor, run by exception_ptr's release
// on this thread, writes after it with nothing between them.
int exceptionDestructorRace()
{
    std::exception_ptr error = std::make_exception_ptr(ProbeError());
    exceptionArmed.store(true, std::memory_order_relaxed);
    std::atomic<bool> written{false};
    std::thread writer([&written] {
        racedValue = 2;
        written.store(true, std::memory_order_relaxed);
    });
    while (!written.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    error = nullptr;  // the last reference: exception_ptr's release runs ~ProbeError
    writer.join();
    return racedValue == 1 ? 0 : 1;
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
    struct Mode {
        const char* name;
        int (*run)();
    };
    static const Mode modes[] = {
        {"callback-race", &callbackRace},
        {"handler-race", &handlerRace},
        {"glibmm-idle-race", &glibmmIdleRace},
        {"gobject-notify-race", &gobjectNotifyRace},
        {"giomm-handler-race", &giommHandlerRace},
        {"sigc-signal-race", &sigcSignalRace},
        {"exception-destructor-race", &exceptionDestructorRace},
        {"handoff", &handoff},
        {"unmarked-handoff", &unmarkedHandoff},
    };
    const std::string wanted = argc > 1 ? argv[1] : "";
    for (const Mode& mode : modes) {
        if (wanted != mode.name)
            continue;
        loop = g_main_loop_new(nullptr, FALSE);
        const int status = mode.run();
        g_main_loop_unref(loop);
        return status;
    }
    std::fprintf(stderr, "usage: tsan-probe MODE, MODE one of:");
    for (const Mode& mode : modes)
        std::fprintf(stderr, " %s", mode.name);
    std::fprintf(stderr, "\n");
    return 2;
}
