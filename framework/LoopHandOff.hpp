#pragma once

// Work handed from one thread to the thread that iterates a GLib main
// context, in a form that ThreadSanitizer can follow.
//
// GLib is not built with ThreadSanitizer: the futex-based lock and the
// atomics through which g_main_context_invoke, an idle source or a timeout
// source hand work to the loop's thread are invisible to it. Without help,
// everything the work reads that the posting thread wrote before posting
// (the work's own closure first of all) looks like a data race, and
// suppressing those reports by library hides every race of our own in a
// callback as well. So each place that posts to another thread's context
// says so: handoff::release(token) on the posting thread before it posts,
// handoff::acquire(token) on the loop's thread before the work runs, with
// the same token (the address of what is handed over). ThreadSanitizer then
// orders the two as it would a mutex, and what the work does with a thread
// that posted nothing is still checked. Outside ThreadSanitizer builds the
// two are empty.
//
// invokeOnContext and attachOnce do both for a std::function; use them (or
// the two marks) wherever a thread posts to a context it does not iterate.
// The same holds for a GObject signal handler connected on one thread and
// run on another (a GDBus proxy made on a worker thread emits its signals on
// the thread of the main loop) and for the completion of an asynchronous
// GIO call started on a worker thread: HandedOverSignal and AsyncReady hand
// their state over; a GDBus filter's data is marked by hand.

#include <functional>
#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#include <memory>

#if defined(__SANITIZE_THREAD__)
#define WALLBOX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WALLBOX_TSAN 1
#endif
#endif

#ifdef WALLBOX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace framework {

namespace handoff {

// Everything the calling thread has done so far happens before what a
// thread does after acquire(token) with the same token.
inline void release(const void* token) noexcept
{
#ifdef WALLBOX_TSAN
    __tsan_release(const_cast<void*>(token));
#else
    static_cast<void>(token);
#endif
}

// The other end of release(token).
inline void acquire(const void* token) noexcept
{
#ifdef WALLBOX_TSAN
    __tsan_acquire(const_cast<void*>(token));
#else
    static_cast<void>(token);
#endif
}

// A GError that a thread of GLib made, taken on the thread that handles it:
// GDBus's worker thread ends the calls of a connection that closed with one,
// whose message libc wrote for GLib there, and GLib hands it to the call's
// completion with its own locks. No mark can stand on that thread, so the
// error is copied inside GLib (ThreadSanitizer leaves GLib's own reads to
// the library: called_from_lib) into memory of the calling thread, and the
// original is freed. Takes `error`; returns the copy, which alone is read.
// A plain pass-through outside ThreadSanitizer builds.
inline GError* takeError(GError* error) noexcept
{
#ifdef WALLBOX_TSAN
    GError* const copy = g_error_copy(error);
    g_error_free(error);
    return copy;
#else
    return error;
#endif
}

// acquire(token) at construction and release(token) at the end of the
// scope: for a callback that another thread may run next time, or whose
// data another thread frees after its last run (a GDBus filter, a signal
// handler).
class Scope {
public:
    explicit Scope(const void* token) noexcept : token_(token) { acquire(token_); }
    ~Scope() { release(token_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const void* token_;
};

namespace detail {

using Work = std::function<void()>;

inline gboolean runOnce(gpointer data)
{
    acquire(data);
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

// Also when the source goes without having run (its context destroyed), on
// the thread that destroys it.
inline void destroy(gpointer data)
{
    acquire(data);
    delete static_cast<Work*>(data);
}

inline Work* handOver(Work work)
{
    auto* posted = new Work(std::move(work));
    release(posted);
    return posted;
}

}  // namespace detail

}  // namespace handoff

// Connects a handler to a GObject signal whose emissions may come on another
// thread than the one that connects. Args are the signal's C arguments
// between the instance and the user data, e.g. for a GDBusProxy's "g-signal"
// <const gchar*, const gchar*, GVariant*> (sender, signal name, parameters).
// The handler is fully made and handed over before the signal can reach it
// (the C library's own lock orders connect and emission, which
// ThreadSanitizer does not see); it is destroyed by whichever thread ends
// the connection, after its last run. What the handler throws is dropped:
// it must catch what it means to handle.
template <typename... Args>
class HandedOverSignal {
public:
    using Handler = std::function<void(Args...)>;

    // Returns the handler id (g_signal_handler_disconnect ends it early;
    // otherwise it ends with the instance).
    static gulong connect(gpointer instance, const char* detailedSignal, Handler handler)
    {
        auto* data = new Handler(std::move(handler));
        handoff::release(data);
        return g_signal_connect_data(instance, detailedSignal, G_CALLBACK(&HandedOverSignal::run), data,
                                     &HandedOverSignal::destroy, static_cast<GConnectFlags>(0));
    }

private:
    static void run(gpointer, Args... args, gpointer data)
    {
        const handoff::Scope handedOver(data);  // also for the thread that destroys the handler
        try {
            (*static_cast<Handler*>(data))(args...);
        } catch (...) {
        }
    }

    static void destroy(gpointer data, GClosure*)
    {
        handoff::acquire(data);
        delete static_cast<Handler*>(data);
    }
};

// The callback and user data of an asynchronous GIO call (a proxy made with
// g_dbus_proxy_new_for_bus, a g_dbus_connection_call, ...) started on one
// thread and finished on another: a thread without a main context of its
// own gets the completion on the global default context, the main loop's.
// Pass AsyncReady::callback and AsyncReady::handOver(done); `done` runs once
// with the call's source object and result. What it throws is dropped.
struct AsyncReady {
    using Done = std::function<void(GObject* source, GAsyncResult* result)>;

    static gpointer handOver(Done done)
    {
        auto* data = new Done(std::move(done));
        handoff::release(data);
        return data;
    }

    static void callback(GObject* source, GAsyncResult* result, gpointer data)
    {
        handoff::acquire(data);
        const std::unique_ptr<Done> done(static_cast<Done*>(data));
        try {
            (*done)(source, result);
        } catch (...) {
        }
    }
};

// Runs `work` on the thread that iterates `context` (the global default
// context when null), as g_main_context_invoke_full does: at once when the
// calling thread owns the context, otherwise from a source of `priority`
// attached to it. `work` must not throw. Any thread.
inline void invokeOnContext(GMainContext* context, std::function<void()> work, int priority = G_PRIORITY_DEFAULT)
{
    g_main_context_invoke_full(context, priority, &handoff::detail::runOnce,
                               handoff::detail::handOver(std::move(work)), &handoff::detail::destroy);
}

// Runs `work` once from `source` (a new idle or timeout source of the
// caller, not attached yet; the caller keeps its own reference) on the
// thread that iterates `context` (the global default context when null);
// returns the source's id. Work whose source is destroyed first is dropped
// without running. `work` must not throw. Any thread.
inline guint attachOnce(GSource* source, GMainContext* context, std::function<void()> work)
{
    g_source_set_callback(source, &handoff::detail::runOnce, handoff::detail::handOver(std::move(work)),
                          &handoff::detail::destroy);
    return g_source_attach(source, context);
}

}  // namespace framework
