#include "framework/dbus/Proxy.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/init.h>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>

namespace framework::dbus {

namespace {

const char* orAny(const std::string& filter)
{
    return filter.empty() ? "*" : filter.c_str();
}

// A value of the D-Bus type of T (object paths and signatures pass for
// strings).
template <class T> bool hasTypeOf(const Glib::VariantBase& value)
{
    const std::string type = value.get_type_string();
    if (type == Glib::Variant<T>::variant_type().get_string())
        return true;
    return std::is_same<T, Glib::ustring>::value && (type == "o" || type == "g");
}

template <class T> T valueOf(const Glib::VariantBase& value)
{
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

std::string typeMismatch(const Glib::VariantBase& value, const Glib::VariantType& expected)
{
    return "value of type '" + value.get_type_string() + "' where '" + expected.get_string() + "' was expected";
}

}  // namespace

Proxy::Proxy(std::string serviceName, ProxySettings settings)
    : serviceName_(std::move(serviceName)), settings_(settings)
{
    Gio::init();
    try {
        connection_ = getSystemBusConnection();
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "No system bus for the proxy of %s: %s", serviceName_.c_str(), e.what().c_str());
    }
    if (settings_.pauseAfterConnect)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Proxy::~Proxy()
{
    if (connection_) {
        for (const auto& signal : signals_) {
            if (signal->subscriptionId != 0)
                connection_->signal_unsubscribe(signal->subscriptionId);
        }
    }
    signals_.clear();
}

Glib::RefPtr<Gio::DBus::Proxy> Proxy::createProxy(const std::string& objectPath, const std::string& interfaceName) const
{
    if (!connection_)
        return {};
    // GDBus does not fail on malformed names: it asserts, drops the call and
    // the synchronous construction waits for ever for the properties. A path
    // from a peer's reply (an introspection child node, say) is checked here.
    const char* invalid = !g_variant_is_object_path(objectPath.c_str())         ? "not a valid object path"
                          : !g_dbus_is_interface_name(interfaceName.c_str())   ? "not a valid interface name"
                          : !g_dbus_is_name(serviceName_.c_str())              ? "not a valid bus name"
                                                                               : nullptr;
    if (invalid) {
        WALLBOX_LOG(7, "No proxy for %s OBJ: %s IF: %s: %s", serviceName_.c_str(), objectPath.c_str(),
                      interfaceName.c_str(), invalid);
        return {};
    }
    try {
        return Gio::DBus::Proxy::create_sync(connection_, serviceName_, objectPath, interfaceName);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(7, "No proxy for %s OBJ: %s IF: %s: %s", serviceName_.c_str(), objectPath.c_str(),
                      interfaceName.c_str(), e.what().c_str());
        return {};
    }
}

void Proxy::subscribe(std::unique_ptr<Signal> signal, const std::string& objectPath, const std::string& interfaceName)
{
    Signal* target = signal.get();
    signals_.push_back(std::move(signal));
    if (!connection_) {
        WALLBOX_LOG(3, "Failed to subscribe to signal %s from service %s: no bus connection",
                      target->getName().c_str(), serviceName_.c_str());
        return;
    }
    // parse() catches everything: nothing leaves through the GLib callback.
    target->subscriptionId = connection_->signal_subscribe(
        [target](const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                 const Glib::ustring& path, const Glib::ustring& interface, const Glib::ustring& name,
                 const Glib::VariantContainerBase& parameters) {
            target->parse(connection, sender, path, interface, name, parameters);
        },
        serviceName_, interfaceName, target->getName(), objectPath);
    WALLBOX_LOG(settings_.subscribedPriority, "Subscribed to signal %s from service %s (Object: %s Interface: %s)",
                  target->getName().c_str(), serviceName_.c_str(), orAny(objectPath), orAny(interfaceName));
}

template <class T>
std::optional<T> Proxy::readProperty(const std::string& property, const std::string& objectPath,
                                     const std::string& interfaceName, bool withDefault) const
{
    // The note that ends a failure's line: a caller with a default goes on
    // with it, one without holds the value as unknown.
    const char* note = withDefault ? "Using default for" : "Not read:";
    auto proxy = createProxy(objectPath, interfaceName);
    if (!proxy) {
        WALLBOX_LOG(3, "Failed to get Proxy for OBJ: `%s` IF: `%s` (%s property `%s`)", objectPath.c_str(),
                      interfaceName.c_str(), note, property.c_str());
        return std::nullopt;
    }
    Glib::VariantBase value;
    proxy->get_cached_property(value, property);
    if (!value) {
        WALLBOX_LOG(3, "Failed to get Result for OBJ: `%s` IF: `%s` (%s property `%s`)", objectPath.c_str(),
                      interfaceName.c_str(), note, property.c_str());
        return std::nullopt;
    }
    if (!hasTypeOf<T>(value)) {
        WALLBOX_LOG(3, "Failed to read property `%s` of OBJ: `%s` IF: `%s`: %s (%s)", property.c_str(),
                      objectPath.c_str(), interfaceName.c_str(),
                      typeMismatch(value, Glib::Variant<T>::variant_type()).c_str(),
                      withDefault ? "Using default" : "Not read");
        return std::nullopt;
    }
    return valueOf<T>(value);
}

template <class T>
std::optional<T> Proxy::getProperty(const std::string& property, const std::string& objectPath,
                                    const std::string& interfaceName) const
{
    return readProperty<T>(property, objectPath, interfaceName, false);
}

template <class T>
T Proxy::getPropertyOrDefault(const std::string& property, const std::string& objectPath,
                              const std::string& interfaceName, const T& defaultValue) const
{
    return readProperty<T>(property, objectPath, interfaceName, true).value_or(defaultValue);
}

template <class T>
std::optional<T> Proxy::readConfiguration(const std::string& key, const std::string& objectPath,
                                          const std::string& interfaceName, bool withDefault) const
{
    const char* note = withDefault ? "Using default for" : "Not read:";
    auto proxy = createProxy(objectPath, interfaceName);
    if (!proxy) {
        WALLBOX_LOG(3, "Failed to get Proxy for OBJ: `%s` IF: `%s` (%s config. option `%s`)", objectPath.c_str(),
                      interfaceName.c_str(), note, key.c_str());
        return std::nullopt;
    }
    Glib::VariantContainerBase reply;
    try {
        reply = proxy->call_sync("GetConfiguration", Glib::VariantContainerBase::create_tuple(
                                                         Glib::Variant<std::vector<Glib::ustring>>::create({key})));
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "Failed to get configuration option %s: '%s'", key.c_str(), e.what().c_str());
        return std::nullopt;
    }
    if (!reply || reply.get_type_string() != "(a{sv})") {
        WALLBOX_LOG(3, "Failed to get Result for OBJ: `%s` IF: `%s` (%s config. option `%s`)", objectPath.c_str(),
                      interfaceName.c_str(), note, key.c_str());
        return std::nullopt;
    }
    Glib::VariantBase dictionary;
    reply.get_child(dictionary, 0);
    std::optional<T> result;
    for (const auto& [name, value] : valueOf<std::map<Glib::ustring, Glib::VariantBase>>(dictionary)) {
        if (name != key)
            continue;
        if (hasTypeOf<T>(value))
            result = valueOf<T>(value);
        else
            WALLBOX_LOG(3, "Failed to extract configuration option %s: '%s'", key.c_str(),
                          typeMismatch(value, Glib::Variant<T>::variant_type()).c_str());
    }
    return result;
}

template <class T>
std::optional<T> Proxy::getConfiguration(const std::string& key, const std::string& objectPath,
                                         const std::string& interfaceName) const
{
    return readConfiguration<T>(key, objectPath, interfaceName, false);
}

template <class T>
T Proxy::getConfigurationOrDefault(const std::string& key, const std::string& objectPath,
                                   const std::string& interfaceName, const T& defaultValue) const
{
    return readConfiguration<T>(key, objectPath, interfaceName, true).value_or(defaultValue);
}

template <class T>
T Proxy::callMethodOrDefault(const std::string& objectPath, const std::string& interfaceName,
                             const std::string& method, const T& defaultValue,
                             const Glib::VariantContainerBase& parameters) const
{
    auto proxy = createProxy(objectPath, interfaceName);
    if (!proxy) {
        WALLBOX_LOG(3, "Failed to get DBus proxy for OBJ: %s IF: %s", objectPath.c_str(), interfaceName.c_str());
        return defaultValue;
    }
    Glib::VariantContainerBase reply;
    try {
        reply = proxy->call_sync(method, parameters);
    } catch (const Glib::Error&) {
        WALLBOX_LOG(3, "Failed to call '%s' on OBJ: %s IF: %s", method.c_str(), objectPath.c_str(),
                      interfaceName.c_str());
        return defaultValue;
    }
    Glib::VariantBase first;
    if (reply && reply.get_n_children() > 0)
        reply.get_child(first, 0);
    if (!first || !hasTypeOf<T>(first)) {
        WALLBOX_LOG(3, "Failed to read the result of '%s' on OBJ: %s IF: %s: %s (Using default)", method.c_str(),
                      objectPath.c_str(), interfaceName.c_str(),
                      first ? typeMismatch(first, Glib::Variant<T>::variant_type()).c_str() : "no value");
        return defaultValue;
    }
    return valueOf<T>(first);
}

bool Proxy::emitSignal(const std::string& objectPath, const std::string& interfaceName, const std::string& signalName,
                       const Glib::VariantContainerBase& parameters) const
{
    Glib::ustring printed = parameters ? parameters.print(true) : Glib::ustring("N/A");
    WALLBOX_LOG(7, "Emitting %s for OBJ: %s IF: %s PARAMS: %s", signalName.c_str(), objectPath.c_str(),
                  interfaceName.c_str(), printed.c_str());
    if (!connection_) {
        WALLBOX_LOG(3, "Failed to emit %s for OBJ: %s IF: %s: no bus connection", signalName.c_str(),
                      objectPath.c_str(), interfaceName.c_str());
        return false;
    }
    try {
        connection_->emit_signal(objectPath, interfaceName, signalName, {}, parameters);
        return true;
    } catch (...) {
        WALLBOX_LOG(3, "Failed to emit %s for OBJ: %s IF: %s: %s", signalName.c_str(), objectPath.c_str(),
                      interfaceName.c_str(), currentExceptionText().c_str());
        return false;
    }
}

template std::optional<guint32> Proxy::getProperty<guint32>(const std::string&, const std::string&,
                                                            const std::string&) const;
template std::optional<gint32> Proxy::getProperty<gint32>(const std::string&, const std::string&,
                                                          const std::string&) const;
template std::optional<bool> Proxy::getProperty<bool>(const std::string&, const std::string&,
                                                      const std::string&) const;
template std::optional<Glib::ustring> Proxy::getProperty<Glib::ustring>(const std::string&, const std::string&,
                                                                        const std::string&) const;
template std::optional<bool> Proxy::getConfiguration<bool>(const std::string&, const std::string&,
                                                           const std::string&) const;
template std::optional<guint32> Proxy::getConfiguration<guint32>(const std::string&, const std::string&,
                                                                 const std::string&) const;
template std::optional<gint32> Proxy::getConfiguration<gint32>(const std::string&, const std::string&,
                                                               const std::string&) const;
template std::optional<Glib::ustring> Proxy::getConfiguration<Glib::ustring>(const std::string&,
                                                                             const std::string&,
                                                                             const std::string&) const;

template guint32 Proxy::getPropertyOrDefault<guint32>(const std::string&, const std::string&, const std::string&,
                                                      const guint32&) const;
template gint32 Proxy::getPropertyOrDefault<gint32>(const std::string&, const std::string&, const std::string&,
                                                    const gint32&) const;
template bool Proxy::getPropertyOrDefault<bool>(const std::string&, const std::string&, const std::string&,
                                                const bool&) const;
template Glib::ustring Proxy::getPropertyOrDefault<Glib::ustring>(const std::string&, const std::string&,
                                                                  const std::string&, const Glib::ustring&) const;

template bool Proxy::getConfigurationOrDefault<bool>(const std::string&, const std::string&, const std::string&,
                                                     const bool&) const;
template guint32 Proxy::getConfigurationOrDefault<guint32>(const std::string&, const std::string&,
                                                           const std::string&, const guint32&) const;
template gint32 Proxy::getConfigurationOrDefault<gint32>(const std::string&, const std::string&, const std::string&,
                                                         const gint32&) const;
template Glib::ustring Proxy::getConfigurationOrDefault<Glib::ustring>(const std::string&, const std::string&,
                                                                       const std::string&,
                                                                       const Glib::ustring&) const;

template Glib::ustring Proxy::callMethodOrDefault<Glib::ustring>(const std::string&, const std::string&,
                                                                 const std::string&, const Glib::ustring&,
                                                                 const Glib::VariantContainerBase&) const;
template std::vector<Glib::ustring> Proxy::callMethodOrDefault<std::vector<Glib::ustring>>(
    const std::string&, const std::string&, const std::string&, const std::vector<Glib::ustring>&,
    const Glib::VariantContainerBase&) const;
template std::vector<std::tuple<guint32, Glib::ustring>>
Proxy::callMethodOrDefault<std::vector<std::tuple<guint32, Glib::ustring>>>(
    const std::string&, const std::string&, const std::string&, const std::vector<std::tuple<guint32, Glib::ustring>>&,
    const Glib::VariantContainerBase&) const;

}  // namespace framework::dbus
