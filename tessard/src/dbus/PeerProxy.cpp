/*
 * Connects tessard to signals of other bus services and unpacks the values they carry. A signal
 * passes from the GLib emission through the guard and the sender check to the caller's handler.
 * The variant helpers check a value's full type first and return an empty result on a mismatch, so
 * malformed peer data does not reach the typed reads.
 */
#include "dbus/PeerProxy.hpp"

#include "dbus/ExceptionText.hpp"

#include <giomm/init.h>
#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"

namespace dbus {

Glib::RefPtr<Gio::DBus::Proxy> followPeerSignals(const Glib::ustring& name, const Glib::ustring& objectPath,
                                                 const Glib::ustring& interfaceName, const CallbackGuard& guard,
                                                 const std::string& context, PeerSignalHandler handler)
{
    // giomm must be initialised before its first object is wrapped; repeated calls do no harm.
    Gio::init();
    const auto proxy = Gio::DBus::Proxy::create_for_bus_sync(Gio::DBus::BUS_TYPE_SYSTEM, name, objectPath,
                                                             interfaceName, {},
                                                             Gio::DBus::PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES);
    // The handler lives in the proxy, so the raw pointer is valid whenever it runs.
    Gio::DBus::Proxy* source = proxy.get();
    // The lambda holds a raw pointer because a RefPtr stored in the proxy's own signal handler
    // would form a cycle and keep the proxy alive forever.
    std::function<void(const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&)> checked =
        guard.wrap([source, context, handler = std::move(handler)](const Glib::ustring& sender,
                                                                    const Glib::ustring& signalName,
                                                                    const Glib::VariantContainerBase& parameters) {
            try {
                // The bus routes by the name, but a signal may also be sent
                // to tessard alone by anyone; only the name's owner counts.
                const Glib::ustring owner = source->get_name_owner();
                // The empty check is needed besides the comparison: a missing sender arrives as
                // "", which would equal the "" of a name without an owner.
                if (owner.empty() || sender != owner) {
                    WALLBOX_LOG(LOG_WARNING, "%s: ignored %s from %s, which does not own %s", context.c_str(),
                                 signalName.c_str(), sender.c_str(), source->get_name().c_str());
                    return;
                }
                handler(signalName, parameters);
            } catch (...) {
                WALLBOX_LOG(LOG_ERR, "%s: failed to handle %s: %s", context.c_str(), signalName.c_str(),
                             currentExceptionText().c_str());
            }
        });
    // The proxy may be made on a worker thread and emit on the main loop's.
    framework::HandedOverSignal<const gchar*, const gchar*, GVariant*>::connect(
        proxy->gobj(), "g-signal",
        [checked = std::move(checked)](const gchar* sender, const gchar* signalName, GVariant* parameters) {
            // The GVariant belongs to the emission, so true makes the wrapper take a reference of
            // its own.
            checked(sender != nullptr ? sender : "", signalName, Glib::VariantContainerBase(parameters, true));
        });
    return proxy;
}

Glib::VariantBase changedProperty(const Glib::VariantContainerBase& parameters, const Glib::ustring& interfaceName,
                                  const Glib::ustring& property)
{
    // The child reads below rely on this exact layout: interface name at 0, changed properties at
    // 1.
    if (!hasType(parameters, "(sa{sv}as)"))
        return {};
    Glib::Variant<Glib::ustring> changedInterface;
    parameters.get_child(changedInterface, 0);
    if (changedInterface.get() != interfaceName)
        return {};
    Glib::VariantBase changed;
    parameters.get_child(changed, 1);
    // The lookup also unpacks the variant around the value: an entry 'X': <uint32 7> gives a plain
    // u of 7. The null type accepts a value of whatever type, so the caller has to check it, for
    // instance with hasType.
    GVariant* value = g_variant_lookup_value(changed.gobj(), property.c_str(), nullptr);
    return Glib::wrap(value, false);  // takes the new reference; null gives an empty value
}

bool hasType(const Glib::VariantBase& value, const char* type)
{
    // The pointer is tested first because an unset value has no type to ask for. The match is
    // exact: an "i" does not pass as "u".
    return value.gobj() && value.get_type_string() == type;
}

std::optional<std::uint32_t> authorizedTagType(const Glib::VariantBase& tag)
{
    if (!hasType(tag, "(sua{sv})"))
        return std::nullopt;
    // The type check above guarantees a tuple, so this cast cannot fail.
    const auto members = Glib::VariantContainerBase::cast_dynamic<Glib::VariantContainerBase>(tag);
    Glib::Variant<guint32> type;
    // Index 1 is the u member: ('ab', 3, {}) gives 3.
    members.get_child(type, 1);
    return type.get();
}

}  // namespace dbus
