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
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_->gobj()), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    thread_.join();
}

}  // namespace airloom
