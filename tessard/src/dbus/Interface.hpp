#pragma once

#include "interfaces/Dependencies.hpp"

#include <giomm/dbuserror.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>

#include <string>

namespace dbus {

// Base of every interface that tessard serves. One object of a class serves
// its interface on every object path where the object tree attaches it; the
// object path of each call tells it which power board or connector is meant.
// Property reads and most method calls run one at a time on the D-Bus
// main-loop thread; a method call for which executionOf says otherwise runs
// on a worker, at the same time as the loop's handlers, so interfaces keep
// no per-call state in members. Whatever a handler throws becomes the error
// reply (DBusServices).
class Interface {
public:
    // Where a method call runs.
    enum class Execution {
        OnLoop,  // on the main-loop thread: answers from memory
        Serial,  // on the call worker, one call after the other in arrival
                 // order: core calls that wait for the power board
        Alone,   // on a thread of its own: calls that may wait for long (a
                 // reboot that waits for the end of the charging session)
    };

    // `body` is the interface's introspection members, one line each.
    Interface(const Dependencies& dependencies, Glib::ustring name, const Glib::ustring& body);
    virtual ~Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // The reply tuple of a method call. A property-only interface throws
    // unknownMethodError for every name.
    virtual Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                    const Glib::ustring& methodName,
                                                    const Glib::VariantContainerBase& parameters) = 0;

    // Where the call of `methodName` with `parameters` runs; asked on the
    // loop thread before onMethodCall. OnLoop unless a class says otherwise.
    virtual Execution executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const;

    // For a Serial call that sets a state as a whole (the limit of a board):
    // its name, so that a later call of the same wish replaces it while it
    // waits (CallWorkers). Empty: none (the default). Asked on the loop
    // thread after executionOf; never throws.
    virtual std::string wishOf(const Glib::ustring& objectPath, const Glib::ustring& methodName,
                               const Glib::VariantContainerBase& parameters) const;

    // The value of a property, of its declared type. `property` is the
    // library's out value (not read). A method-only interface throws
    // unknownPropertyError for every name. Every property is read-only.
    virtual Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                            const Glib::ustring& objectPath, const Glib::ustring& propertyName) = 0;

    Glib::ustring getName() const { return name_; }
    // "  <interface name='<name>'>\n" + body + "  </interface>\n"
    Glib::ustring getXml() const { return xml_; }

    // UnknownMethod "method <name> unknown".
    static Gio::DBus::Error unknownMethodError(const Glib::ustring& methodName);
    // UnknownObject "object <path> unknown": a registered path that names no
    // existing power board, connector or target.
    static Gio::DBus::Error unknownObjectError(const Glib::ustring& objectPath);
    // UnknownProperty "property <name> unknown".
    static Gio::DBus::Error unknownPropertyError(const Glib::ustring& propertyName);

    // Whether tessard announces a change of a property with PropertiesChanged.
    enum class ChangeSignal { Sent, NotSent };
    // The introspection line of one read-only property, three blanks in
    // front. NotSent adds the annotation
    // org.freedesktop.DBus.Property.EmitsChangedSignal "false", so that a
    // client reads the value when it needs it instead of waiting for a
    // signal that never comes; Sent keeps the standard's default ("true").
    static Glib::ustring readOnlyProperty(const char* name, const char* type, ChangeSignal signal);

protected:
    const Dependencies dependencies;

private:
    const Glib::ustring name_;
    const Glib::ustring xml_;
};

}  // namespace dbus
