#pragma once

// dbus::Interface: base of the interfaces lumend serves (Config1,
// ChargingManagement1, ChargingManagement1.Extension).
//
// One object of each class serves its interface on every object path the
// service attaches it to; the object path of a call tells it which power
// board is meant. Handlers run on the main-loop thread, one call at a time.
// Whatever they throw becomes the error reply (DBusService): a
// Gio::DBus::Error as it stands, anything else Failed with its text.

#include "framework/dbus/Interface.hpp"
#include "lumend/src/dbus/ServiceDependencies.hpp"

#include <giomm/dbuserror.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>

#include <string>
#include <vector>

namespace dbus {

// One argument of a method in the introspection data.
struct MethodArgument {
    std::string type;       // D-Bus signature, e.g. "a{sv}"
    std::string name;
    std::string direction;  // "in" or "out"
};

class Interface : public framework::dbus::Interface {
public:
    // `name` is the full interface name, `body` its method elements (see
    // methodXml). The fragment is "  <interface name='<name>'>\n" + body +
    // "  </interface>\n". Keeps a copy of `dependencies`.
    Interface(const ServiceDependencies& dependencies, const Glib::ustring& name, const Glib::ustring& body);

    // Default: every method is unknown (unknownMethodError).
    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;

    // Whether a call of `methodName` waits for a peer: the service then runs
    // it on its call worker, off the main loop. Default: no.
    virtual bool waitsForPeer(const Glib::ustring& methodName) const;

    // lumend serves no property: every read fails (unknownPropertyError).
    Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                    const Glib::ustring& propertyName) override;

    // UNKNOWN_METHOD "method <name> unknown".
    static Gio::DBus::Error unknownMethodError(const Glib::ustring& methodName);
    // UNKNOWN_PROPERTY "property <name> unknown".
    static Gio::DBus::Error unknownPropertyError(const Glib::ustring& propertyName);

    // interfacePrefix + "." + suffix, e.g. "com.kovanta.Config1".
    static std::string fullName(const std::string& suffix);

    // One method element of an interface body: four blanks, "<method
    // name='<name>'>", a line break; per argument six blanks, "<arg
    // type='<type>' name='<name>' direction='<direction>'/>", a line break;
    // four blanks, "</method>", a line break.
    static std::string methodXml(const std::string& name, const std::vector<MethodArgument>& arguments);

protected:
    const ServiceDependencies dependencies_;
};

}  // namespace dbus
