#include "app/Daemon.hpp"

#include "app/DaemonRunnables.hpp"
#include "app/ModeLoop.hpp"
#include "dbus/DBusServer.hpp"
#include "framework/Logger.hpp"
#include "framework/UnixSignals.hpp"

#include <giomm/init.h>
#include <glibmm/error.h>
#include <glibmm/init.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace app {

namespace {

// Where SIGINT and SIGTERM go: they ask the mode loop to stop, also when the
// signal came before the loop existed. The framework's UnixSignals calls
// onSignal() on the default main context (the D-Bus thread).
class StopRequest {
public:
    void onSignal()
    {
        WALLBOX_LOG(LOG_INFO, "Stop signal received");
        requested_ = true;
        if (ModeLoop* loop = target_.load())
            loop->requestStop();
    }

    // From now on a signal reaches `loop`; one that came before does now.
    void deliverTo(ModeLoop& loop)
    {
        target_ = &loop;
        if (requested_)
            loop.requestStop();
    }

private:
    std::atomic<bool> requested_{false};
    std::atomic<ModeLoop*> target_{nullptr};
};

// The D-Bus server's main loop on a thread of its own, stopped and joined
// when this goes. It is the one thread that takes the stop signals: the
// threads of the mode loop inherit them blocked, so a signal never lands in
// a thread that waits in accept() or in a meter read, where it would only
// interrupt that call instead of reaching the loop's signal source.
class DBusThread {
public:
    explicit DBusThread(dbus::DBusServer& server)
        : server_(server), thread_([&server] {
              framework::UnixSignals::unblockInThisThread();
              server.run();
          })
    {
    }
    ~DBusThread()
    {
        server_.stop();
        thread_.join();
    }
    DBusThread(const DBusThread&) = delete;
    DBusThread& operator=(const DBusThread&) = delete;

private:
    dbus::DBusServer& server_;
    std::thread thread_;
};

// The mode loop's timing: in a build with tests the pause between passes
// from QUELLAN_PASS_PAUSE_MS when it is set, the defaults otherwise.
ModeLoop::Timing timingFromEnvironment()
{
    ModeLoop::Timing timing;
#ifndef WALLBOX_TEST_BUILD
    return timing;
#else
    const char* text = std::getenv("QUELLAN_PASS_PAUSE_MS");
    if (text == nullptr || *text == '\0')
        return timing;
    char* end = nullptr;
    errno = 0;
    const unsigned long pause_ms = std::strtoul(text, &end, 10);
    const auto longest = static_cast<unsigned long>(timing.pause.count());
    if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || pause_ms < 1 || pause_ms > longest) {
        WALLBOX_LOG(LOG_WARNING, "QUELLAN_PASS_PAUSE_MS \"%s\" is not a number from 1 to %lu: using %lu", text,
                    longest, longest);
        return timing;
    }
    timing.pause = std::chrono::milliseconds(pause_ms);
    WALLBOX_LOG(LOG_INFO, "QUELLAN_PASS_PAUSE_MS: %lu ms between two passes of the mode loop", pause_ms);
    return timing;
#endif
}

int runModeLoop()
{
    framework::UnixSignals::blockInThisThread();  // before the first thread starts
    StopRequest stop;
    const framework::UnixSignals signals([&stop](int) { stop.onSignal(); });
    dbus::DBusServer server;
    DaemonRunnables runnables;
    ModeLoop loop(server.getState(), server.getProxyContainer(), runnables, timingFromEnvironment());
    DBusThread dbusThread(server);  // last: joined before the loop and the server go
    stop.deliverTo(loop);
    loop.run();
    WALLBOX_LOG(LOG_INFO, "Quellan stopped");
    return 0;
}

}  // namespace

int runDaemon()
{
    try {
        Gio::init();
        Glib::init();
        return runModeLoop();
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Fatal error in main(): %s", e.what());
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Fatal error in main(): %s", e.what().c_str());
    }
    return 1;
}

}  // namespace app
