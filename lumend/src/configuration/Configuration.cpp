/*
 * Loads the definition and stored-value files into a vector of entries and answers lookups by key
 * from it. The constructor does all the reading; afterwards getEntry and getValue both go through
 * find, which returns a pointer into the vector. That pointer stays good because the vector is not
 * changed after construction.
 */
#include "lumend/src/configuration/Configuration.hpp"

#include "framework/Logger.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace charging {

namespace {

using boost::property_tree::ptree;

// Reads a JSON file; logs and returns false when it is not valid JSON or
// cannot be read (the file stream throws then, e.g. for a directory).
bool readJson(const std::string& path, ptree& tree)
{
    try {
        boost::property_tree::read_json(path, tree);
        return true;
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Read Configuration Json failed! %s", e.what());
        return false;
    }
}

// The top-level object of entries.json; an empty tree when the file cannot
// be opened, is not valid JSON, or holds no object.
ptree readStoredValues(const std::string& path)
{
    ptree stored;
    // Opening the file first keeps a missing one silent, because readJson would log an error for
    // it.
    if (!std::ifstream(path) || !readJson(path, stored))
        return {};
    // A property tree does not record whether it came from an array or an object, but array
    // elements have empty keys. One such key therefore rejects the whole tree.
    const bool isObject = std::none_of(stored.begin(), stored.end(),
                                       [](const ptree::value_type& member) { return member.first.empty(); });
    return isObject ? stored : ptree();
}

}  // namespace

Configuration::Configuration(const std::string& definitionPath, const std::string& storedValuesPath)
{
    ptree definitions;
    if (!readJson(definitionPath, definitions))
        return;
    const ptree stored = readStoredValues(storedValuesPath);
    // The member key is ignored, which is why an array and an object of definitions both work. An
    // exception from an empty definition leaves the constructor, so no store comes into being.
    for (const auto& definition : definitions)
        entries_.push_back(ConfigEntry::fromDefinition(definition.second, stored));
}

const ConfigEntry* Configuration::find(const std::string& key) const
{
    // With duplicate names the first definition wins, and matches() passes over placeholders.
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const ConfigEntry& entry) { return entry.matches(key); });
    return found == entries_.end() ? nullptr : &*found;
}

ConfigEntry Configuration::getEntry(const std::string& key) const
{
    if (const ConfigEntry* entry = find(key))
        return *entry;
    throw std::out_of_range("Unkown configuration key: " + key);
}

template <typename T>
bool Configuration::getValue(const std::string& key, T& value) const
{
    const ConfigEntry* entry = find(key);
    if (!entry) {
        WALLBOX_LOG(LOG_ERR, "config entry \"%s\" unknown!", key.c_str());
        return false;
    }
    // The kind held is compared with T, not the type text, and `value` is assigned after both
    // checks have passed.
    const T* held = std::get_if<T>(&entry->effective());
    if (!held) {
        WALLBOX_LOG(LOG_ERR, "config entry \"%s\" value does not fit typeid!", key.c_str());
        return false;
    }
    value = *held;
    return true;
}

template bool Configuration::getValue<std::int32_t>(const std::string&, std::int32_t&) const;
template bool Configuration::getValue<std::string>(const std::string&, std::string&) const;
template bool Configuration::getValue<std::vector<std::string>>(const std::string&, std::vector<std::string>&) const;

}  // namespace charging
