#include "MainLoopThread.hpp"

namespace airloom {

MainLoopThread::MainLoopThread()
    : loop_(Glib::MainLoop::create(Glib::MainContext::get_default())), thread_([loop = loop_] { loop->run(); })
{
}

MainLoopThread::~MainLoopThread()
{
    // g_main_loop_quit() before g_main_loop_run() would be lost (run resets
    // the flag); an idle source is dispatched by the running loop whenever
    // it starts.
    auto loop = loop_;
    Glib::MainContext::get_default()->signal_idle().connect([loop] {
        loop->quit();
        return false;
    });
    thread_.join();
}

}  // namespace airloom
