#include "framework/UnixSignals.hpp"

#include "framework/LoopHandOff.hpp"

#include <glib-unix.h>

#include <pthread.h>

#include <csignal>

namespace framework {

namespace {

void maskStopSignals(int how)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(how, &stopSignals, nullptr);
}

}  // namespace

UnixSignals::UnixSignals(Handler handler) : handler_(std::move(handler))
{
    sources_ = {{this, SIGINT}, {this, SIGTERM}};
    // The loop that dispatches the sources may run on another thread.
    for (Source& source : sources_) {
        handoff::release(&source);
        ids_.push_back(g_unix_signal_add(source.signalNumber, &UnixSignals::dispatch, &source));
    }
}

UnixSignals::~UnixSignals()
{
    for (const guint id : ids_)
        g_source_remove(id);
}

void UnixSignals::blockInThisThread()
{
    maskStopSignals(SIG_BLOCK);
}

void UnixSignals::unblockInThisThread()
{
    maskStopSignals(SIG_UNBLOCK);
}

gboolean UnixSignals::dispatch(gpointer data)
{
    handoff::acquire(data);
    const auto* source = static_cast<const Source*>(data);
    try {
        source->owner->handler_(source->signalNumber);
    } catch (...) {
        // Nothing may leave through the GLib callback; the next signal tries again.
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace framework
