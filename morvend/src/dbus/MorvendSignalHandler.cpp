/*
 * Provides the checked conversion from a D-Bus variant to a C++ value, and builds the list of
 * handlers that a received signal is offered to.
 */
#include "dbus/MorvendSignalHandler.hpp"

#include "dbus/IssuesSignalHandler.hpp"
#include "dbus/PbSignalHandler.hpp"
#include "dbus/SystemdSignalHandler.hpp"
#include "framework/Logger.hpp"

namespace morvend::dbus {

// The body is visible in this source file only, so other files can use just the types instantiated
// below; a new type needs its own line there or linking fails.
template <class T>
bool MorvendSignalHandler::extract(const Glib::VariantBase& value, const Glib::ustring& key,
                                   const Glib::ustring& objectPath, T& result)
{
    const auto expected = Glib::Variant<T>::variant_type().get_string();
    // The null check comes first, as an empty variant has no type to ask for. The match is exact:
    // an "i" value is refused for guint32, which is "u".
    if (!value || value.get_type_string() != expected) {
        WALLBOX_LOG(3, "Dropped %s from OBJ: %s: type '%s' instead of '%s'", key.c_str(), objectPath.c_str(),
                      value ? value.get_type_string().c_str() : "none", expected.c_str());
        return false;
    }
    // Written only here, so on false the caller's variable keeps its former value.
    result = Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
    return true;
}

template bool MorvendSignalHandler::extract<guint32>(const Glib::VariantBase&, const Glib::ustring&,
                                                     const Glib::ustring&, guint32&);
template bool MorvendSignalHandler::extract<gint32>(const Glib::VariantBase&, const Glib::ustring&,
                                                    const Glib::ustring&, gint32&);
template bool MorvendSignalHandler::extract<bool>(const Glib::VariantBase&, const Glib::ustring&,
                                                  const Glib::ustring&, bool&);
template bool MorvendSignalHandler::extract<Glib::ustring>(const Glib::VariantBase&, const Glib::ustring&,
                                                           const Glib::ustring&, Glib::ustring&);

framework::dbus::SignalHandlers makeSignalHandlers(DaemonContext* context)
{
    // Each call makes new handlers owned by the returned list; they share only the context.
    framework::dbus::SignalHandlers handlers;
    handlers.push_back(std::make_unique<PbSignalHandler>(context));
    handlers.push_back(std::make_unique<SystemdSignalHandler>(context));
    handlers.push_back(std::make_unique<IssuesSignalHandler>(context));
    return handlers;
}

}  // namespace morvend::dbus
