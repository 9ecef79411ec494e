#pragma once

#include <exception>
#include <giomm/dbusmethodinvocation.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <string>
#include <vector>

namespace framework::dbus {

// The reply to a method call that an interface answers later (see
// Interface::answersLater). Exactly one of the two is called, once, from
// any thread; a copy refers to the same call.
class PendingReply {
public:
    explicit PendingReply(Glib::RefPtr<Gio::DBus::MethodInvocation> invocation);

    void returnValue(const Glib::VariantContainerBase& reply) const;
    // A Gio::DBus::Error is the reply as it stands; anything else becomes
    // Failed with its text. Logged at priority 3 as "DBus method call
    // failed: %s", as the errors of the immediate calls are.
    void returnError(std::exception_ptr error) const;

private:
    Glib::RefPtr<Gio::DBus::MethodInvocation> invocation_;
};

// Base of every served D-Bus interface: its name, its introspection fragment
// and the two handlers that the server calls on the main-loop thread. One
// object serves its interface on every path it is attached to; the object
// path of the call tells which object is meant.
class Interface {
public:
    // `body` is the text of the interface's method, signal and property
    // elements; the fragment is indent + "<interface name='<name>'>\n" +
    // body + indent + "</interface>\n". A daemon whose bodies are indented
    // (lumend: four blanks per method) passes the indent of the interface
    // tags (two blanks); the others leave it empty.
    Interface(Glib::ustring name, const Glib::ustring& body, const Glib::ustring& indent = {});
    virtual ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // Answers a method call with the reply tuple (an empty container: no
    // values). Throw a Gio::DBus::Error (see DBusErrors.hpp) to answer with
    // that error; any other exception becomes org.freedesktop.DBus.Error.Failed
    // with its text. Default: makeUnknownMethodError(methodName).
    virtual Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                    const Glib::ustring& methodName,
                                                    const Glib::VariantContainerBase& parameters);

    // Whether the call of `methodName` is answered later, through
    // onMethodCallLater, instead of by onMethodCall's return. For a method
    // whose work must wait for a peer: the main loop goes on meanwhile.
    // Default: none.
    virtual bool answersLater(const Glib::ustring& methodName) const;

    // Starts the work of such a call; `reply` answers it once the work is
    // done (any thread). An exception thrown here, before `reply` is used,
    // is answered as one of onMethodCall. Default: makeUnknownMethodError.
    virtual void onMethodCallLater(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                   const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                                   PendingReply reply);

    // Answers a property read with the value, errors as above. Default:
    // makeUnknownPropertyError(propertyName).
    virtual Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& propertyName);

    const Glib::ustring& getName() const { return name_; }
    Glib::ustring getXml() const { return xml_; }

private:
    Glib::ustring name_;
    Glib::ustring xml_;
};

// The object tree of a server: object path -> the interfaces served there,
// in the order in which they were attached (not owned).
using ObjectTable = std::map<std::string, std::vector<Interface*>>;

// The interface that serves `interfaceName` on `objectPath` (exact, byte-wise
// path match). Throws makeUnknownObjectError(objectPath) for a path that is
// not in the table, makeUnknownInterfaceError(interfaceName) for a path that
// does not carry the interface.
Interface& findInterface(const ObjectTable& objects, const std::string& objectPath,
                         const std::string& interfaceName);

// A served interface that reaches the daemon's state through a context
// record (morvend::DaemonContext in morvend, the authorisation logic in
// gatewarden). A daemon names its instance, e.g.
//   namespace morvend::dbus { using Interface = framework::dbus::ContextInterface<DaemonContext>; }
template <class Context> class ContextInterface : public Interface {
public:
    ContextInterface(Context* context, Glib::ustring name, const Glib::ustring& body)
        : Interface(std::move(name), body), context_(context)
    {
    }

protected:
    Context* context() const { return context_; }

private:
    Context* context_;  // not owned; outlives the interface
};

}  // namespace framework::dbus
