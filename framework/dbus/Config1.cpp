/*
 * Builds the introspection text of the shared configuration interface and converts between D-Bus
 * argument tuples and C++ containers. keys() and values() both unpack through firstValue, whose
 * exceptions become an InvalidArgs reply when the unpacking runs inside the handler given to
 * refusalsAsInvalidArgs. tuple() goes the other way, for replies and signal parameters.
 */
#include "framework/dbus/Config1.hpp"

#include "framework/dbus/DBusErrors.hpp"

#include <stdexcept>
#include <typeinfo>

namespace framework::dbus::config1 {

namespace {

const char* const methods =
    "<method name='SetConfiguration'>\n"
    "   <arg type='a{sv}' name='configuration' direction='in'/>\n"
    "</method>\n"
    "<method name='GetConfiguration'>\n"
    "   <arg type='as' name='keys' direction='in'/>\n"
    "   <arg type='a{sv}' name='configuration' direction='out'/>\n"
    "</method>\n";

const char* const changedSignal =
    "<signal name='ConfigurationChanged'>\n"
    "   <arg name='configuration' type='a{sv}'/>\n"
    "</signal>\n";

// get_child() throws std::out_of_range for a missing value; cast_dynamic
// std::bad_cast for another type (where get_child into a Variant<T> would
// only warn and hand back an empty value).
template <typename T>
T firstValue(const Glib::VariantContainerBase& parameters)
{
    Glib::VariantBase value;
    parameters.get_child(value, 0);
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

}  // namespace

std::string introspection(bool withChangedSignal)
{
    return std::string(methods) + (withChangedSignal ? changedSignal : "");
}

std::vector<Glib::ustring> keys(const Glib::VariantContainerBase& parameters)
{
    return firstValue<std::vector<Glib::ustring>>(parameters);
}

Values values(const Glib::VariantContainerBase& parameters)
{
    return firstValue<Values>(parameters);
}

Glib::VariantContainerBase tuple(const Values& values)
{
    // A D-Bus body is a tuple even for one value, so the dictionary is wrapped into a one-element
    // tuple of type (a{sv}).
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Values>::create(values));
}

// Translates just these two exception types; a Gio::DBus::Error or anything else that the handler
// throws passes through unchanged.
Glib::VariantContainerBase refusalsAsInvalidArgs(const std::function<Glib::VariantContainerBase()>& handler)
{
    try {
        return handler();
    } catch (const std::out_of_range& e) {
        throw makeInvalidArgumentError(e.what());
    } catch (const std::bad_cast& e) {
        throw makeInvalidArgumentError(e.what());
    }
}

}  // namespace framework::dbus::config1
