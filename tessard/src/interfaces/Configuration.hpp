#pragma once

#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <string>
#include <vector>

namespace configuring {

// A key/value configuration store. Implemented by the power board (its JSON
// configuration "tessard.conf") and by the charging signal router (the
// charging configuration "corvane.conf"); the D-Bus side serves
// GetConfiguration and SetConfiguration of com.kovanta.Config1 through it.
// Values cross as GVariants of the D-Bus types b, d, i, s and u.
class Configuration {
public:
    virtual ~Configuration() = default;

    // The requested keys that have a stored value, key to value. A key
    // without a value is reported in the journal and left out; unknown keys
    // never make it throw.
    virtual std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>& keys) = 0;

    // Stores every given value under its key, then runs the store's change
    // callbacks in registration order. Failures (unknown key, wrong type, a
    // value the store refuses) are std::exceptions.
    virtual void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values) = 0;
};

}  // namespace configuring
