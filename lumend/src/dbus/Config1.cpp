/*
 * Answers reads of the configuration store and refuses changes to it. onMethodCall unpacks the
 * argument and passes it to getConfiguration or setConfiguration, which both fetch the store
 * through storeOf first. A read skips the entries it cannot deliver and still succeeds, while a
 * change request collects a reason per key and ends in one exception.
 */
#include "lumend/src/dbus/Config1.hpp"

#include "lumend/src/configuration/Configuration.hpp"
#include "lumend/src/dbus/VariantText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/Config1.hpp"

#include <any>
#include <map>
#include <stdexcept>

namespace dbus {

namespace {

using Dictionary = framework::dbus::config1::Values;

// Turns a null store into std::logic_error, so that callers can use the reference unchecked. The
// store stays owned by the dependency bundle.
const charging::Configuration& storeOf(const ServiceDependencies& dependencies)
{
    if (!dependencies.configStore)
        throw std::logic_error("No configuration store");
    return *dependencies.configStore;
}

// Adds the effective value of `entry` under `key`; an entry that cannot be
// converted is logged and left out, so one broken entry costs only itself.
void addEntry(Dictionary& dictionary, const Glib::ustring& key, const charging::ConfigEntry& entry)
{
    try {
        // The right side of an assignment is evaluated first since C++17, so a throwing toVariant
        // leaves no empty value behind under the key.
        dictionary[key] = entry.toVariant();
    } catch (const std::bad_any_cast& e) {
        WALLBOX_LOG(LOG_WARNING, "ConfigEntry %s has no value of its type: %s", entry.name().c_str(), std::string(e.what()).c_str());
    } catch (const std::logic_error& e) {
        WALLBOX_LOG(LOG_WARNING, "%s", e.what());
    }
}

}  // namespace

Config1::Config1(const ServiceDependencies& dependencies)
    : Interface(dependencies, fullName("Config1"), introspectionBody())
{
}

std::string Config1::introspectionBody()
{
    return methodXml("SetConfiguration", {{"a{sv}", "configuration", "in"}}) +
           methodXml("GetConfiguration", {{"as", "keys", "in"}, {"a{sv}", "configuration", "out"}});
}

Glib::VariantContainerBase Config1::onMethodCall(const Glib::ustring&, const Glib::ustring&,
                                                 const Glib::ustring& methodName,
                                                 const Glib::VariantContainerBase& parameters)
{
    // A default-constructed container wraps a null GVariant, so gobj() is tested before the
    // children are counted. Without an argument, SetConfiguration only warns and succeeds, and
    // GetConfiguration goes on with an empty key list, which selects every entry.
    const bool hasArgument = parameters.gobj() && parameters.get_n_children() > 0;
    if (methodName == "SetConfiguration") {
        if (!hasArgument) {
            WALLBOX_LOG(LOG_WARNING, "Invalid parameters argument!");
            return {};
        }
        Glib::VariantBase configuration;
        parameters.get_child(configuration, 0);
        setConfiguration(configuration);
        return {};
    }
    if (methodName == "GetConfiguration") {
        std::vector<Glib::ustring> keys;
        if (hasArgument) {
            Glib::VariantBase keyList;
            parameters.get_child(keyList, 0);
            // The cast throws std::bad_cast when the argument is not an array of strings.
            keys = Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<Glib::ustring>>>(keyList).get();
        }
        const Glib::VariantBase configuration = getConfiguration(keys);
        WALLBOX_LOG(LOG_DEBUG, "returning configuration:\n%s", variantText(configuration, false).c_str());
        // A D-Bus reply body is a tuple, so the dictionary is wrapped as (a{sv}).
        return Glib::VariantContainerBase::create_tuple(configuration);
    }
    throw unknownMethodError(methodName);
}

Glib::VariantBase Config1::getConfiguration(const std::vector<Glib::ustring>& keys) const
{
    const charging::Configuration& store = storeOf(dependencies_);
    Dictionary dictionary;
    if (keys.empty()) {
        for (const charging::ConfigEntry& entry : store.entries())
            addEntry(dictionary, entry.name(), entry);
    }
    // Does nothing for an empty list, so just one of the two loops fills the dictionary. A key
    // named twice is looked up twice but answered once.
    for (const Glib::ustring& key : keys) {
        try {
            addEntry(dictionary, key, store.getEntry(key));
        } catch (const std::out_of_range& e) {
            WALLBOX_LOG(LOG_WARNING, "%s", e.what());
        }
    }
    return Glib::Variant<Dictionary>::create(dictionary);
}

void Config1::setConfiguration(const Glib::VariantBase& configuration) const
{
    const charging::Configuration& store = storeOf(dependencies_);
    // The map orders the keys bytewise.
    const Dictionary values = Glib::VariantBase::cast_dynamic<Glib::Variant<Dictionary>>(configuration).get();
    if (values.empty()) {
        WALLBOX_LOG(LOG_WARNING, "No configuration data given.");
        return;
    }
    std::string refusals;
    // The separator goes before each reason but the first: two refusals read "a is unknown; b is
    // readonly".
    auto refuse = [&refusals](const std::string& reason) {
        refusals += (refusals.empty() ? "" : "; ") + reason;
    };
    for (const auto& [key, value] : values) {
        try {
            // An unknown key leaves through std::out_of_range to the handler below, so the loop
            // still reaches the remaining keys.
            if (store.getEntry(key).readonly()) {
                WALLBOX_LOG(LOG_INFO, "Configuration %s is readonly!", std::string(key).c_str());
                refuse(key + " is readonly");
                continue;
            }
            WALLBOX_LOG(LOG_WARNING, "Set configuration not fully implemented, yet!");
            refuse(key + " cannot be changed");
        } catch (const std::out_of_range& e) {
            WALLBOX_LOG(LOG_WARNING, "%s", e.what());
            refuse(key + " is unknown");
        }
    }
    // Reached with at least one reason, as each key passed through the loop adds exactly one.
    throw std::invalid_argument("Configuration not set: " + refusals);
}

}  // namespace dbus
