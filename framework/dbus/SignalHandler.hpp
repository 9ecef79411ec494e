#pragma once

#include "framework/issues/Issue.hpp"

#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <vector>

namespace framework::dbus {

// Receives the decoded signals of one subscription (see Signal). Every
// operation does nothing in the base; a daemon's handlers override the ones
// they care about and first compare the interface name with their own.
// Called on the main-loop thread; an exception is logged by the signal and
// the next handler still gets the signal.
class SignalHandler {
public:
    using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

    virtual ~SignalHandler() = default;

    // PropertiesChanged; `interfaceName` is the interface whose properties
    // changed (the signal's first argument).
    virtual void onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                     const Dictionary& properties);
    // UpdateChargerLockedByError (au).
    virtual void onUpdateChargerLockedByError(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                              const std::vector<std::uint32_t>& errors);
    // ClearedIssues (u, as) as issues with the signal's time stamp.
    virtual void onClearedIssues(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                 const std::vector<issues::Issue>& issues);
    // NewIssues (u, as) as issues with the signal's time stamp.
    virtual void onNewIssues(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                             const std::vector<issues::Issue>& issues);
};

}  // namespace framework::dbus
