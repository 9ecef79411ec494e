#pragma once

// A stand-in for the core's configuration stores in the D-Bus side's tests:
// typed keys with ranges, all-or-nothing SetConfiguration, as the contract
// of configuring::Configuration asks.

#include "interfaces/Configuration.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tessardtest {

class FakeConfiguration : public configuring::Configuration {
public:
    // The value a key will have: the request's, else the stored one, else
    // none (a null variant).
    using Lookup = std::function<Glib::VariantBase(const std::string& key)>;
    // One key: the D-Bus type its values have and the values it takes (a key
    // may depend on another).
    struct Key {
        std::string type;
        std::function<bool(const Glib::VariantBase& value, const Lookup& lookup)> accepts;
    };

    explicit FakeConfiguration(std::map<std::string, Key> keys);

    // The keys of the power board's configuration ("tessard.conf") with
    // their types and ranges; no key has a value at first.
    static std::map<std::string, Key> boardKeys();

    std::map<Glib::ustring, Glib::VariantBase> getConfiguration(const std::vector<std::string>& keys) override;
    // Checks every entry first: an unknown key, a value of another type or
    // one outside its range throws configuring::InvalidConfiguration and
    // changes nothing. Then stores all values and counts one update.
    void setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values) override;

    // The values stored so far, in GVariant text ("16000", "true", "13.0").
    std::map<std::string, std::string> printedValues() const;
    // How many SetConfiguration calls changed the store (ran the callbacks).
    int updateCount() const;

private:
    const std::map<std::string, Key> keys_;
    mutable std::mutex mutex_;  // guards values_ and updates_
    std::map<std::string, Glib::VariantBase> values_;
    int updates_ = 0;
};

}  // namespace tessardtest
