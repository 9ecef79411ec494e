#pragma once

#include "framework/configuration/ConfigurationItem.hpp"
#include "framework/configuration/DataStore.hpp"

#include <glibmm/variant.h>
#include <map>
#include <mutex>
#include <vector>

namespace framework::configuration {

// A named configuration section of typed items with defaults and ranges,
// exchanged as a D-Bus dictionary a{sv} (the backend of GetConfiguration and
// SetConfiguration) and kept in a JSON file:
//
//   { "<section>": { "<item>": "<text>", "<vector item>": ["<text>", ...] } }
//
// where every scalar is a JSON string (decimal numbers, "true"/"false",
// the text of a string). A daemon derives one class per section and
// registers its items in its constructor with addItem.
//
// Thread-safe: getConfiguration, setConfiguration, load, save and get
// serialise on one lock (held during file input and output), taken after
// the state-machine lock, never before.
class Configuration {
public:
    using Values = std::map<Glib::ustring, Glib::VariantBase>;

    Configuration(Glib::ustring filePath, Glib::ustring section);
    virtual ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // The item of that name; std::out_of_range "No configuration item: <name>".
    const ConfigurationItem& findItem(const Glib::ustring& name) const;

    // The current values of `keys`, each as a variant of its item's D-Bus
    // type. An unknown key throws like findItem and nothing is returned.
    Values getConfiguration(const std::vector<Glib::ustring>& keys) const;

    // All or nothing: every entry is checked first (unknown key:
    // std::out_of_range "No configuration item: <key>"; a variant of another
    // D-Bus type: std::bad_cast, object paths and signatures passing for
    // strings; out of range: std::out_of_range "DataStore MIN/MAX validation
    // failed!"), and only when all pass are they stored. A value equal to
    // the current one does not mark the store changed.
    void setConfiguration(const Values& values);

    // Reads the file. A missing or broken file is logged ("Failed to load
    // stored configuration '%s': %s") and the defaults stay; a missing or
    // unconvertible member is logged ("Failed to parse stored configuration
    // '%s': %s") and ends the load, the items before it keeping the stored
    // values. A stored value outside its range throws std::out_of_range
    // (the items before it keep the stored values).
    void load();

    // Writes the whole section when something changed since the last
    // successful save ("Configuration permanently saved!"); otherwise logs
    // "No changes to Configuration since last save. Abandoning ..." and does
    // not touch the file. The file is replaced atomically (temporary file in
    // the same directory, fsync, rename), so a crash leaves the old or the
    // new content. A failed write is logged ("Failed to store configuration
    // '%s': %s") and the change stays pending for the next save.
    void save();

    // A copy of one current value (std::out_of_range for an unknown key,
    // std::bad_cast for another type).
    template <class T> T get(const Glib::ustring& key) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dataStore_.template get<T>(key);
    }

    // True when a value changed since the last successful save.
    bool isChanged() const;

    const Glib::ustring& filePath() const { return filePath_; }
    const Glib::ustring& section() const { return section_; }

protected:
    // Registration, from the derived constructor (no lock: no other thread
    // can reach the object yet). A default outside the range throws
    // std::out_of_range "DataStore MIN/MAX validation failed!".
    template <class T> void addItem(const ConfigurationItemWithRange<T>& item)
    {
        if (item.defaultValue < item.minimum || item.maximum < item.defaultValue)
            throw std::out_of_range("DataStore MIN/MAX validation failed!");
        dataStore_.add(std::make_shared<TypedData<T>>(item.name, item.defaultValue, item.minimum, item.maximum));
        items_.emplace_back(item.name, item.type);
    }
    template <class T> void addItem(const ConfigurationItemWithDefault<T>& item)
    {
        dataStore_.add(std::make_shared<TypedData<T>>(item.name, item.defaultValue));
        items_.emplace_back(item.name, item.type);
    }

private:
    DataStore dataStore_;
    std::vector<ConfigurationItem> items_;
    Glib::ustring filePath_;
    Glib::ustring section_;
    mutable std::mutex mutex_;  // guards dataStore_ (items_ is fixed after construction)
};

}  // namespace framework::configuration
