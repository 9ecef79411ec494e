#include "app/Daemon.hpp"

#include "app/DaemonRunnables.hpp"
#include "app/ModeLoop.hpp"
#include "dbus/DBusServer.hpp"
#include "framework/Logger.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <giomm/init.h>
#include <glibmm/error.h>
#include <glibmm/init.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace app {

namespace {

// SIGINT and SIGTERM through GLib's signal sources on the default main
// context (the D-Bus thread): they ask the mode loop to stop, also when the
// signal came before the loop existed.
class StopSignals {
public:
    StopSignals()
    {
        for (const int signalNumber : {SIGINT, SIGTERM})
            sources_.push_back(g_unix_signal_add(signalNumber, &StopSignals::onSignal, this));
    }
    ~StopSignals()
    {
        for (const guint source : sources_)
            g_source_remove(source);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // From now on a signal reaches `loop`; one that came before does now.
    void deliverTo(ModeLoop& loop)
    {
        target_ = &loop;
        if (requested_)
            loop.requestStop();
    }

private:
    static gboolean onSignal(gpointer self)
    {
        auto* signals = static_cast<StopSignals*>(self);
        WALLBOX_LOG(LOG_INFO, "Stop signal received");
        signals->requested_ = true;
        if (ModeLoop* loop = signals->target_.load())
            loop->requestStop();
        return G_SOURCE_CONTINUE;
    }

    std::vector<guint> sources_;
    std::atomic<bool> requested_{false};
    std::atomic<ModeLoop*> target_{nullptr};
};

// The stop signals in the calling thread's mask, as every thread started
// from it inherits it.
void maskStopSignals(int how)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(how, &stopSignals, nullptr);
}

// The D-Bus server's main loop on a thread of its own, stopped and joined
// when this goes. It is the one thread that takes the stop signals: the
// threads of the mode loop inherit them blocked, so a signal never lands in
// a thread that waits in accept() or in a meter read, where it would only
// interrupt that call instead of reaching the loop's signal source.
class DBusThread {
public:
    explicit DBusThread(dbus::DBusServer& server)
        : server_(server), thread_([&server] {
              maskStopSignals(SIG_UNBLOCK);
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

int runModeLoop()
{
    maskStopSignals(SIG_BLOCK);  // before the first thread starts
    StopSignals signals;
    dbus::DBusServer server;
    DaemonRunnables runnables;
    ModeLoop loop(server.getState(), server.getProxyContainer(), [&server] { server.refresh(); }, runnables,
                  ModeLoop::Timing{});
    DBusThread dbusThread(server);  // last: joined before the loop and the server go
    signals.deliverTo(loop);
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
