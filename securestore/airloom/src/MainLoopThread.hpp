#pragma once

// The GLib main loop of the default main context on a thread of its own.

#include <glibmm/main.h>
#include <thread>

namespace airloom {

// Runs a new main loop on the default main context from construction to
// destruction, so that proxies created on the calling thread get their
// property updates and signals while that thread blocks in synchronous
// calls or waits. The destructor quits the loop and joins the thread; the
// quit is queued on the context, so it also takes effect when the loop has
// not started running yet.
class MainLoopThread {
public:
    MainLoopThread();
    ~MainLoopThread();
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

private:
    Glib::RefPtr<Glib::MainLoop> loop_;
    std::thread thread_;
};

}  // namespace airloom
