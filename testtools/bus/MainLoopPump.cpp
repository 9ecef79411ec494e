/*
 * Runs a GLib main context on the calling thread. pumpUntil and pumpFor both rest on
 * pumpSeenWithin, which drains the context, tests the predicate and then blocks briefly. Only
 * pumpUntil stretches its time with scaled().
 */
#include "MainLoopPump.hpp"

#include "Deadline.hpp"

#include <glib.h>

namespace testtools {

namespace {

GMainContext* raw(const Glib::RefPtr<Glib::MainContext>& context)
{
    return context ? context->gobj() : g_main_context_default();
}

gboolean wakeUp(gpointer)
{
    return G_SOURCE_REMOVE;
}

}  // namespace

bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               const Glib::RefPtr<Glib::MainContext>& context)
{
    return pumpSeenWithin(predicate, scaled(timeout), context);
}

void pumpFor(std::chrono::milliseconds period, const Glib::RefPtr<Glib::MainContext>& context)
{
    pumpSeenWithin([] { return false; }, period, context);
}

bool pumpSeenWithin(const std::function<bool()>& predicate, std::chrono::milliseconds period,
                    const Glib::RefPtr<Glib::MainContext>& context)
{
    using Clock = std::chrono::steady_clock;
    GMainContext* ctx = raw(context);
    const auto deadline = Clock::now() + period;
    for (;;) {
        // Dispatching comes first so that the predicate sees its effects; even a period of zero
        // gets one drain and one test.
        pumpPending(context);
        if (predicate())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        // Block until something is dispatched, at most 10 ms, so that a
        // predicate that changes on another thread is seen soon.
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long>(left.count(), 10)));
        g_source_set_callback(timer, wakeUp, nullptr, nullptr);
        g_source_attach(timer, ctx);
        g_main_context_iteration(ctx, TRUE);
        // Another source may have ended the iteration, leaving the timer attached; destroying it
        // keeps timers from piling up. After it has fired this does nothing, and the unref drops
        // the creation reference.
        g_source_destroy(timer);
        g_source_unref(timer);
    }
}

void pumpPending(const Glib::RefPtr<Glib::MainContext>& context)
{
    GMainContext* ctx = raw(context);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
}

}  // namespace testtools
