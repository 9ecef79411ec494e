#pragma once

// charging::Configuration: every configuration entry of lumend, read once at
// start-up from the entry definitions and the stored values, and read-only
// afterwards (no operation changes, adds, removes or saves an entry).
//
// Files:
//   entrydefinition.json  the definitions, shipped read-only (installed as
//                         /etc/lumend/entrydefinition.json): a JSON array (or
//                         object) of definition objects, see ConfigEntry.
//   entries.json          optional, in the state directory: a JSON object
//                         whose member named like an entry holds the value
//                         that replaces its default.
//
// Thread safety: complete after construction and immutable; every const
// operation may be called from any thread without a lock.

#include "lumend/src/configuration/ConfigEntry.hpp"

#include <string>
#include <vector>

namespace charging {

class Configuration {
public:
    // Where the daemon reads its entry definitions.
    static constexpr const char* definitionFilePath = "/etc/lumend/entrydefinition.json";

    // Reads the definitions from `definitionPath` and the stored values from
    // `storedValuesPath`, one entry per definition in document order
    // (placeholders for definitions that cannot be read included).
    // - Definition file missing, unreadable or not valid JSON: "Read
    //   Configuration Json failed! %s" at error priority; the store is empty.
    // - Stored-values file missing or unreadable: every entry has its
    //   default, no message. Not valid JSON (zero bytes included): "Read
    //   Configuration Json failed! %s" at error priority, and every entry has
    //   its default. A top level other than an object gives no stored values.
    // - A definition without children throws std::logic_error "empty
    //   Entrydefition given!" (a broken shipped file; the daemon must not
    //   start with it).
    Configuration(const std::string& definitionPath, const std::string& storedValuesPath);

    // A copy of the first entry whose name equals `key` exactly; throws
    // std::out_of_range "Unkown configuration key: <key>" when none does.
    ConfigEntry getEntry(const std::string& key) const;

    // All entries in definition order.
    const std::vector<ConfigEntry>& entries() const { return entries_; }

    // Sets `value` to the effective value of the entry `key` and returns true
    // when it holds a T (std::int32_t for "i", std::string for "s",
    // std::vector<std::string> for "as"). Otherwise returns false, leaves
    // `value` as it was and logs at error priority "config entry \"%s\"
    // unknown!" (no such entry) or "config entry \"%s\" value does not fit
    // typeid!" (no value, or one of another kind).
    template <typename T>
    bool getValue(const std::string& key, T& value) const;

private:
    const ConfigEntry* find(const std::string& key) const;

    std::vector<ConfigEntry> entries_;
};

}  // namespace charging
