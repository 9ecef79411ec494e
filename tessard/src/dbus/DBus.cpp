/*
 * Turns the bus daemon's owner-change signal into callbacks for chosen service names. The signal
 * passes from the proxy through the guard to the handler, which sorts it into appeared or vanished
 * and calls what is registered for that name. Registration and delivery may happen on different
 * threads and share the two maps under one mutex.
 */
#include "dbus/DBus.hpp"

#include "dbus/ExceptionText.hpp"
#include "dbus/PeerProxy.hpp"

#include "framework/Logger.hpp"

namespace dbus {

namespace {

const Glib::ustring busDaemon = "org.freedesktop.DBus";

}  // namespace

DBus::DBus() : proxy_(createPeerProxy(busDaemon, "/org/freedesktop/DBus", busDaemon))
{
    std::function<void(const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&)> handler =
        guard_.wrap([this](const Glib::ustring& sender, const Glib::ustring& signalName,
                           const Glib::VariantContainerBase& parameters) {
            onNameOwnerChanged(sender, signalName, parameters);
        });
    proxy_->signal_signal().connect(handler);
}

DBus::~DBus()
{
    // The guard is closed before the proxy goes, so the wrapped handler, which captures this, is
    // shut off first.
    guard_.close();
    proxy_.reset();
}

void DBus::addNameOwnerChangedCallback(const Glib::ustring& serviceName, Callback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    appeared_[serviceName].push_back(std::move(callback));
}

void DBus::addNameVanishedCallback(const Glib::ustring& serviceName, Callback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    vanished_[serviceName].push_back(std::move(callback));
}

void DBus::onNameOwnerChanged(const Glib::ustring& sender, const Glib::ustring& signalName,
                              const Glib::VariantContainerBase& parameters)
{
    // The type check comes before the reads below, which rely on three string children.
    if (signalName != "NameOwnerChanged" || sender != busDaemon || !hasType(parameters, "(sss)"))
        return;
    Glib::Variant<Glib::ustring> name;
    Glib::Variant<Glib::ustring> oldOwner;
    Glib::Variant<Glib::ustring> newOwner;
    parameters.get_child(name, 0);
    parameters.get_child(oldOwner, 1);
    parameters.get_child(newOwner, 2);
    // For example (":1.42", "", ":1.42") when a client connects and (":1.42", ":1.42", "") when it
    // leaves.
    if (name.get() == oldOwner.get() || name.get() == newOwner.get())
        return;  // a unique connection name
    // A replaced owner is a new owner too: it has none of the old one's state.
    if (!newOwner.get().empty())
        notify(appeared_, name.get(), "appeared");
    else if (!oldOwner.get().empty())
        notify(vanished_, name.get(), "vanished");
}

void DBus::notify(const CallbackMap& callbacks, const Glib::ustring& serviceName, const char* what)
{
    std::vector<Callback> toCall;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = callbacks.find(serviceName);
        if (entry == callbacks.end())
            return;
        // Copied so that the callbacks run without the lock: one of them may register another
        // callback, which would deadlock on this non-recursive mutex. An addition made meanwhile
        // takes effect from the next signal.
        toCall = entry->second;
    }
    for (const Callback& callback : toCall) {
        try {
            callback(serviceName);
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Callback for %s %s failed: %s", serviceName.c_str(), what,
                         currentExceptionText().c_str());
        }
    }
}

}  // namespace dbus
