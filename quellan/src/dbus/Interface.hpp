#pragma once

#include "framework/dbus/Interface.hpp"

#include <glibmm/ustring.h>
#include <glibmm/variant.h>

namespace dbus {

// Base of quellan's served interfaces: the framework's served-interface base
// (name, introspection fragment "<interface name='" + name + "'>\n" + body +
// "</interface>\n", getName, getXml) with quellan's error texts for what an
// interface does not serve, and the choice of the thread its calls run on.
class Interface : public framework::dbus::Interface {
public:
    // `body`: the method, signal and property elements.
    using framework::dbus::Interface::Interface;

    // Answers a method call with the reply tuple; throw a Gio::DBus::Error
    // to answer with it (any other exception: FAILED with its text).
    // Default: the UnknownMethod error "Method<name>unknown".
    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& method,
                                            const Glib::VariantContainerBase& parameters) override;
    // Answers a property read. Default: the UnknownProperty error
    // "Property<name>unknown".
    Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                    const Glib::ustring& property) override;

    // Whether a method call may wait for a peer: the server then runs it on
    // its call worker instead of the main loop (default false).
    virtual bool mayWaitForPeers() const { return false; }
};

}  // namespace dbus
