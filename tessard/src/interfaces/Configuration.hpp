#pragma once

#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace configuring {

// A SetConfiguration entry that the store refuses: a key it does not hold,
// a value of another D-Bus type than the key's, or a value outside the
// key's range. The text names the key. Thrown before anything has changed;
// the D-Bus side answers it as InvalidArgs.
class InvalidConfiguration : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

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
    // callbacks in registration order. All or nothing: every entry is checked
    // first, and a refused one throws InvalidConfiguration with nothing
    // changed (no value, no file entry, no callback). Other failures (storing,
    // a change callback that fails after the values were stored) are other
    // std::exceptions.
    virtual void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values) = 0;
};

}  // namespace configuring
