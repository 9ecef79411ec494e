#pragma once

#include <glibmm/ustring.h>
#include <glibmm/variant.h>

namespace dbus {

// Base of quellan's served interfaces: the name, the introspection fragment
// and the two handlers the D-Bus server calls.
class Interface {
public:
    // `body`: the method, signal and property elements; the fragment is
    // "<interface name='" + name + "'>\n" + body + "</interface>\n".
    Interface(const Glib::ustring& name, const Glib::ustring& body);
    virtual ~Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // Answers a method call with the reply tuple; throw a Gio::DBus::Error
    // to answer with it (any other exception: FAILED with its text).
    // Default: the UnknownMethod error.
    virtual Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                    const Glib::ustring& method,
                                                    const Glib::VariantContainerBase& parameters);
    // Answers a property read. Default: the UnknownProperty error.
    virtual Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& property);

    // Whether a method call may wait for a peer: the server then runs it on
    // its call worker instead of the main loop (default false).
    virtual bool mayWaitForPeers() const { return false; }

    Glib::ustring getName() const { return name_; }
    Glib::ustring getXml() const { return xml_; }

private:
    Glib::ustring name_;
    Glib::ustring xml_;
};

}  // namespace dbus
