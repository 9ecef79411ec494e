#pragma once

#include "framework/dbus/SignalHandler.hpp"

#include <giomm/dbusconnection.h>
#include <memory>
#include <vector>

namespace framework::dbus {

using SignalHandlers = std::vector<std::unique_ptr<SignalHandler>>;

// A D-Bus signal that the daemon receives or emits.
//
// Receiving: the object is the target of one subscription (Proxy::subscribe),
// which calls parse() for every signal delivered. parse() logs the signal
// (priority 7), checks the number and the D-Bus types of its arguments,
// decodes them and offers the payload to every handler in list order. A
// signal with the wrong number of arguments or a wrong argument type is
// logged at priority 3 and dropped: no handler sees it. A handler that
// throws is logged at priority 3 and the next handler still gets the signal.
//
// Emitting: the owner fills the object and hands its parameters() to the
// emitting proxy.
class Signal {
public:
    // For emitting: no handlers.
    explicit Signal(Glib::ustring name);
    // For receiving: the daemon's handlers, offered every signal in order
    // (morvend: PbSignalHandler, AuthSignalHandler, SystemdSignalHandler,
    // IssuesSignalHandler; gatewarden its own three).
    Signal(Glib::ustring name, SignalHandlers handlers);
    virtual ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // The D-Bus member name, e.g. "PropertiesChanged".
    const Glib::ustring& getName() const { return name_; }

    // Id of the subscription this object is the target of (0: none); set
    // by Proxy::subscribe, used to unsubscribe.
    guint subscriptionId = 0;

    // The signal-callback entry: log, check, decode, offer to the handlers.
    // Never throws. Main-loop thread.
    void parse(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& senderName,
               const Glib::ustring& objectPath, const Glib::ustring& interfaceName, const Glib::ustring& signalName,
               const Glib::VariantContainerBase& parameters);

protected:
    // Checks and decodes the parameters (not null) and calls the handlers
    // through offer(). Called by parse with exceptions caught.
    virtual void decode(const Glib::ustring& senderName, const Glib::ustring& objectPath,
                        const Glib::ustring& interfaceName, const Glib::VariantContainerBase& parameters) = 0;

    // Calls `call` for every handler in order, logging what a handler throws.
    template <class F> void offer(F&& call)
    {
        for (auto& handler : handlers_) {
            try {
                call(*handler);
            } catch (...) {
                logHandlerFailure();
            }
        }
    }

    // True when `parameters` holds exactly `count` children; else logs
    // "Invalid signal %s from %s" (signal name, sender) or, with
    // `naming` == NameObject, "Invalid signal '%s' from %s OBJ: %s" at
    // priority 3.
    enum Naming { NameSender, NameObject };
    bool hasChildren(const Glib::VariantContainerBase& parameters, gsize count, Naming naming,
                     const Glib::ustring& senderName, const Glib::ustring& objectPath) const;

private:
    void logHandlerFailure() const;

    Glib::ustring name_;
    SignalHandlers handlers_;
};

}  // namespace framework::dbus
