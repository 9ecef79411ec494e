#pragma once

// SIGINT and SIGTERM through GLib's unix signal source: the handler runs on
// the thread that iterates the default main context (the daemon's main
// loop), not in signal context, so it may log and quit the loop. A signal that
// arrives before the loop runs is handled once it does. The handler stays
// installed: a second signal calls it again. The sources are removed when
// the object goes.
//
// A daemon whose worker threads wait in system calls (accept(), a blocking
// read) blocks the stop signals before it starts them and unblocks them on
// the thread that runs the loop: otherwise the kernel may pick a worker for
// the signal, which then only interrupts that call and never reaches the
// loop's signal source.

#include <glib.h>

#include <functional>
#include <vector>

namespace framework {

class UnixSignals {
public:
    using Handler = std::function<void(int signalNumber)>;

    explicit UnixSignals(Handler handler);
    ~UnixSignals();
    UnixSignals(const UnixSignals&) = delete;
    UnixSignals& operator=(const UnixSignals&) = delete;

    // Blocks SIGINT and SIGTERM in the calling thread; every thread it starts
    // from then on inherits them blocked. Call before the first worker starts.
    static void blockInThisThread();
    // Unblocks them again in the calling thread: the thread that iterates
    // the default main context, so that the signals land there.
    static void unblockInThisThread();

private:
    struct Source {
        UnixSignals* owner;
        int signalNumber;
    };
    static gboolean dispatch(gpointer data);

    Handler handler_;
    std::vector<Source> sources_;  // not resized after construction: the sources point into it
    std::vector<guint> ids_;
};

}  // namespace framework
