/*
 * Turns a property value held by the proxy container into a C++ value or a Modbus server failure.
 * readProperty looks the value up, typedValue checks its D-Bus type and convert unpacks it; a
 * missing value and an unusable one get different texts, through notFound and readError. Array
 * lengths are not checked on this path, so a caller that indexes an array calls requireElement
 * first.
 */
#include "ems/PeerAccess.hpp"

#include "dbus/ProxyContainer.hpp"
#include "modbussrv/Exception.hpp"
#include "framework/Logger.hpp"

#include <glibmm/error.h>
#include <glibmm/variant.h>

#include <type_traits>
#include <typeinfo>

namespace ems {

namespace {

// The glibmm variant type that carries T.
template <typename T>
struct VariantOf;
// The primary template is only declared, so a T without a specialization here fails to compile.
template <>
struct VariantOf<int32_t> {
    using type = Glib::Variant<gint32>;
};
template <>
struct VariantOf<uint32_t> {
    using type = Glib::Variant<guint32>;
};
template <>
struct VariantOf<int64_t> {
    using type = Glib::Variant<gint64>;
};
template <>
struct VariantOf<std::string> {
    using type = Glib::Variant<Glib::ustring>;
};
template <>
struct VariantOf<std::vector<int32_t>> {
    using type = Glib::Variant<std::vector<gint32>>;
};

template <typename T>
T convert(const Glib::VariantBase& value)
{
    // Throws std::bad_cast when the value is not of the wanted variant type; typedValue catches
    // that.
    const auto typed = Glib::VariantBase::cast_dynamic<typename VariantOf<T>::type>(value);
    if constexpr (std::is_same_v<T, std::string>) {
        return typed.get().raw();
    } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
        const auto elements = typed.get();
        return std::vector<int32_t>(elements.begin(), elements.end());
    } else {
        return static_cast<T>(typed.get());
    }
}

modbussrv::ServerFailureException readError(const std::string& name, const std::string& reason)
{
    return modbussrv::ServerFailureException("DBus error by reading property " + name + ": " + reason);
}

modbussrv::ServerFailureException notFound(const std::string& name)
{
    return modbussrv::ServerFailureException("Property cache not found: " + name);
}

// `value` as T; readError when it is of another D-Bus type or cannot be
// converted.
template <typename T>
T typedValue(const Glib::VariantBase& value, const std::string& name)
{
    // Checked ahead of the cast so that the message can name both types: a u value read as int32_t
    // gives "type 'u' where 'i' was expected".
    const auto expected = VariantOf<T>::type::variant_type();
    if (!value.is_of_type(expected))
        throw readError(name, "type '" + value.get_type_string() + "' where '" + expected.get_string() +
                                  "' was expected");
    try {
        return convert<T>(value);
    } catch (const Glib::Error& e) {
        throw readError(name, e.what().raw());
    } catch (const std::bad_cast& e) {
        throw readError(name, e.what());
    }
}

}  // namespace

template <typename T>
T readProperty(const dbus::ProxyContainer& proxies, const PeerObject& object, const std::string& property)
{
    WALLBOX_LOG(LOG_DEBUG, "Reading property: %s", property.c_str());
    // The result may be empty, and must be tested before it is dereferenced below.
    const auto value = proxies.value(object.service, object.path, object.interface, property);
    if (!value)
        throw notFound(property);
    return typedValue<T>(*value, property);
}

// The template's body is visible in this file only, so each T used elsewhere needs an explicit
// instantiation here; without one the program fails to link.
template int32_t readProperty<int32_t>(const dbus::ProxyContainer&, const PeerObject&, const std::string&);
template uint32_t readProperty<uint32_t>(const dbus::ProxyContainer&, const PeerObject&, const std::string&);
template int64_t readProperty<int64_t>(const dbus::ProxyContainer&, const PeerObject&, const std::string&);
template std::string readProperty<std::string>(const dbus::ProxyContainer&, const PeerObject&, const std::string&);
template std::vector<int32_t> readProperty<std::vector<int32_t>>(const dbus::ProxyContainer&, const PeerObject&,
                                                                 const std::string&);

void requireElement(const std::vector<int32_t>& values, std::size_t index, const std::string& property)
{
    // Covers the empty array too: index 0 with size 0 throws "holds 0 elements, not element 0".
    if (index >= values.size())
        throw modbussrv::ServerFailureException(property + " holds " + std::to_string(values.size()) +
                                                " elements, not element " + std::to_string(index));
}

}  // namespace ems
