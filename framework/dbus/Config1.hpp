#pragma once

// What every daemon's com.kovanta.Config1 adaptor shares: the two methods
// (GetConfiguration(as keys) -> a{sv}, SetConfiguration(a{sv})) and the
// ConfigurationChanged(a{sv}) signal, their arguments and replies, and the
// InvalidArgs answer to a key or value the daemon's store refuses. Which keys
// there are, which objects serve them and what a change sets off stay with
// each daemon.

#include <glibmm/ustring.h>
#include <glibmm/variant.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace framework::dbus::config1 {

// a{sv}: the configuration by key, in bytewise key order.
using Values = std::map<Glib::ustring, Glib::VariantBase>;

// The interface's introspection body: the two methods and, when the daemon
// announces changes, the ConfigurationChanged signal.
std::string introspection(bool withChangedSignal = false);

// GetConfiguration's keys and SetConfiguration's values: the call's first
// value. std::out_of_range when the call has none, std::bad_cast when it has
// another type.
std::vector<Glib::ustring> keys(const Glib::VariantContainerBase& parameters);
Values values(const Glib::VariantContainerBase& parameters);

// GetConfiguration's reply and ConfigurationChanged's parameters: (a{sv}).
Glib::VariantContainerBase tuple(const Values& values);

// Runs `handler`; what the daemon's store throws for an unknown key or a
// value out of range (std::out_of_range) or of another D-Bus type
// (std::bad_cast) becomes InvalidArgs "Invalid argument: <what>".
Glib::VariantContainerBase refusalsAsInvalidArgs(const std::function<Glib::VariantContainerBase()>& handler);

}  // namespace framework::dbus::config1
