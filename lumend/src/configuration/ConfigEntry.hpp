#pragma once

// charging::ConfigEntry: one configuration entry of lumend, read from its
// definition in entrydefinition.json and its stored value in entries.json.
//
// A definition is a JSON object with the members "name", "type" ("i" 32-bit
// signed integer, "s" one word, "as" list of words: the D-Bus signature of
// the value), "description", "readonly" (a boolean: 1, 0, true, false, also
// as strings), "defaultValue" (required for "i" and "s") and the optional
// "possibleValues" (an array; empty or absent allows every value). Members
// are found by exact name; other members are ignored.
//
// The effective value is the stored value when there is one, else the
// default. A stored value that does not fit the entry (another kind, not
// among the possible values) is dropped with a warning; the entry then keeps
// its default.
//
// Entries are plain values: copyable, no lock, read-only after construction.

#include <boost/property_tree/ptree.hpp>
#include <glibmm/variant.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace charging {

// A value holder: nothing, an integer ("i"), a word ("s"), or a list of
// words ("as").
using ConfigValue = std::variant<std::monostate, std::int32_t, std::string, std::vector<std::string>>;

class ConfigEntry {
public:
    // A placeholder: empty name, description and type, not readonly, no
    // values. It stands in the store for a definition that could not be read
    // and is never found by key.
    ConfigEntry() = default;

    // Reads one entry from `definition` (one definition object) and its
    // stored value from `storedValues` (the top-level object of entries.json:
    // the first member named exactly like the entry; an empty tree when there
    // is no file).
    // - A definition without children throws std::logic_error "empty
    //   Entrydefition given!".
    // - A missing required member or a text of the definition that does not
    //   convert is logged at error priority (the reader's text) and gives a
    //   placeholder.
    // - A stored value that does not convert to the entry's type is dropped
    //   with the warning "Bad value (type) set for %s config key. Using
    //   default value!"; one that is not among the possible values with
    //   "Bad value (possible values) set for %s config key. Using default
    //   value!".
    // - A type other than "i", "s" and "as" logs "Unkown entry definition
    //   type" (warning); the entry keeps its texts and has no values.
    // Writes a debug dump of the entry (name, type, description, readonly,
    // value) to the journal.
    static ConfigEntry fromDefinition(const boost::property_tree::ptree& definition,
                                      const boost::property_tree::ptree& storedValues);

    // True when the name is not empty and equals `key` exactly.
    bool matches(const std::string& key) const { return !name_.empty() && name_ == key; }

    // The stored value when set, else the default (possibly empty).
    const ConfigValue& effective() const;

    // A copy of the effective value as a T (std::int32_t, std::string or
    // std::vector<std::string>); throws std::bad_any_cast when it holds no T,
    // also when the entry has no value at all.
    template <typename T>
    T effectiveValue() const;

    // The effective value as a D-Bus value of the entry's type: int32 for
    // "i", string for "s", array of strings for "as". For any other type it
    // logs "ConfigEntry %s has unknown type string %s" (warning) and throws
    // std::logic_error with that text; without a fitting value it throws
    // std::bad_any_cast.
    Glib::VariantBase toVariant() const;

    // True only when both hold an integer, or both a text, and they are
    // equal; lists and empty holders are never equal.
    static bool valuesEqual(const ConfigValue& a, const ConfigValue& b);

    // "name: <name>\ndescription: <description>\n".
    std::string toString() const;

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    const std::string& type() const { return type_; }
    bool readonly() const { return readonly_; }
    const ConfigValue& defaultValue() const { return defaultValue_; }
    const ConfigValue& storedValue() const { return storedValue_; }
    const std::vector<ConfigValue>& possibleValues() const { return possibleValues_; }

private:
    // Drops a stored value of the wrong kind or outside the possible values,
    // with the warnings named at fromDefinition.
    void validate();
    bool isPossible(const ConfigValue& value) const;
    void readValues(const boost::property_tree::ptree& definition, const boost::property_tree::ptree* stored);
    void logDump() const;
    void logValue() const;

    std::string name_;
    std::string description_;
    std::string type_;
    bool readonly_ = false;
    ConfigValue defaultValue_;
    ConfigValue storedValue_;
    std::vector<ConfigValue> possibleValues_;
};

}  // namespace charging
