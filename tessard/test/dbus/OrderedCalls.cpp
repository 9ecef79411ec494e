/*
 * Queues D-Bus calls asynchronously and collects their outcomes as text. Each send() adds an empty
 * slot to the deque and hands its address to GIO, whose callback fills it once context_ is
 * iterated. Only answers() iterates that context, so slots stay empty until it runs, and it
 * belongs on the constructing thread, as send() does.
 */
#include "OrderedCalls.hpp"

#include <Deadline.hpp>

#include <algorithm>
#include <chrono>

namespace tessardtest {

OrderedCalls::OrderedCalls(Glib::RefPtr<Gio::DBus::Connection> connection)
    : connection_(std::move(connection)), context_(g_main_context_new())
{
    // GIO delivers a call's result to the context that is the thread's default when the call is
    // made, so this must come before any send().
    g_main_context_push_thread_default(context_);
}

OrderedCalls::~OrderedCalls()
{
    // Answers still on their way are taken before the context goes.
    answers(std::chrono::milliseconds(0));
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

void OrderedCalls::send(const std::string& service, const std::string& path, const std::string& interface,
                        const std::string& method, const Glib::VariantContainerBase& parameters)
{
    std::string& answer = answers_.emplace_back();
    g_dbus_connection_call(
        connection_->gobj(), service.c_str(), path.c_str(), interface.c_str(), method.c_str(),
        const_cast<GVariant*>(parameters.gobj()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            std::string& taken = *static_cast<std::string*>(data);
            if (reply) {
                taken = "ok";
                g_variant_unref(reply);
                return;
            }
            // A local failure, such as a closed connection, carries no D-Bus error name; its
            // message is taken instead.
            gchar* name = g_dbus_error_get_remote_error(error);
            taken = name ? name : error->message;
            g_free(name);
            g_error_free(error);
        },
        &answer);
    g_dbus_connection_flush_sync(connection_->gobj(), nullptr, nullptr);
}

std::vector<std::string> OrderedCalls::answers(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + testtools::scaled(timeout);
    const auto all = [&] {
        return std::none_of(answers_.begin(), answers_.end(), [](const std::string& a) { return a.empty(); });
    };
    while (!all() && std::chrono::steady_clock::now() < until) {
        // FALSE keeps this from blocking, so the deadline is checked on every pass.
        if (!g_main_context_iteration(context_, FALSE))
            g_usleep(1000);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return {answers_.begin(), answers_.end()};
}

}  // namespace tessardtest
