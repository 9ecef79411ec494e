#pragma once

#include "sondhelm/src/diagnostics/DiagnosticsService.hpp"

#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <string>

namespace dbus::sondhelmlink {

// A served interface: its name, its introspection element and the
// handlers DBusServices calls on the main-loop thread. A handler answers
// an error by throwing Gio::DBus::Error; any other exception becomes
// Failed with its text.
class Interface {
public:
    // `members` is the text of the method and signal elements.
    Interface(diagnostics::DiagnosticsService& service, std::string name, const std::string& members)
        : service_(service), name_(std::move(name)), xml_("<interface name='" + name_ + "'>" + members + "</interface>")
    {
    }
    virtual ~Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // The reply tuple of a method call (empty: no values).
    virtual Glib::VariantContainerBase onMethodCall(const std::string& methodName,
                                                    const Glib::VariantContainerBase& parameters) = 0;
    virtual Glib::VariantBase onGetProperty(const std::string& propertyName) = 0;

    const std::string& name() const { return name_; }
    const std::string& xml() const { return xml_; }

protected:
    diagnostics::DiagnosticsService& service() const { return service_; }

private:
    diagnostics::DiagnosticsService& service_;
    std::string name_;
    std::string xml_;
};

}  // namespace dbus::sondhelmlink
