#pragma once

// dbus::Config1: com.kovanta.Config1 on the root object. Reads the daemon's
// configuration entries (charging::Configuration of the dependency bundle);
// they cannot be changed over the bus.
//
//   GetConfiguration (as keys) -> (a{sv} configuration)
//       The entries named in `keys`, or every entry for an empty list, each
//       as the D-Bus type its entry type names (i, s, as) with its
//       effective value. A key that is unknown or an entry that cannot be
//       converted is logged (warning) and left out; the others are answered.
//   SetConfiguration (a{sv} configuration)
//       Changes nothing. An empty dictionary succeeds ("No configuration
//       data given."). Otherwise every key is looked at in byte order and
//       logged ("Unkown configuration key: <key>", "Configuration %s is
//       readonly!", "Set configuration not fully implemented, yet!"); the
//       call then fails (std::invalid_argument, answered Failed) with
//       "Configuration not set: " and, per key, "<key> is unknown", "<key> is
//       readonly" or "<key> cannot be changed", joined by "; ".
//
// Entries are read-only after start-up, so no lock is needed.

#include "lumend/src/dbus/Interface.hpp"

#include <vector>

namespace dbus {

class Config1 : public Interface {
public:
    explicit Config1(const ServiceDependencies& dependencies);

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;

    // The dictionary a{sv} of GetConfiguration for `keys` (all when empty).
    Glib::VariantBase getConfiguration(const std::vector<Glib::ustring>& keys) const;

    // Checks every key of `configuration` (a{sv}); throws as described above.
    void setConfiguration(const Glib::VariantBase& configuration) const;

    static std::string introspectionBody();
};

}  // namespace dbus
