/*
 * Serves the typed entries of a JSON document as GLib variants and takes new values back. Reading
 * and changing both look entries up through findEntry(), which completes the document from the
 * defaults as it goes. A change is checked under the document lock, applied through the hooks with
 * no lock held, put into the document under the lock again, and then saved and announced.
 */
#include "tessard/src/configuring/Configurator.hpp"

#include "framework/Logger.hpp"

#include <glibmm/variant.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace configuring {

namespace {

template <typename T>
constexpr char letterOf();
template <>
constexpr char letterOf<std::uint32_t>() { return 'u'; }
template <>
constexpr char letterOf<std::int32_t>() { return 'i'; }
template <>
constexpr char letterOf<double>() { return 'd'; }
template <>
constexpr char letterOf<bool>() { return 'b'; }

bool hasKey(const Json::Value& element, const std::string& key)
{
    if (!element.isObject())
        return false;
    const Json::Value& name = element["key"];
    return name.isString() && name.asString() == key;
}

// The first character of the entry's "type"; '\0' when there is none.
char typeLetter(const Json::Value& entry)
{
    const Json::Value& type = entry["type"];
    if (!type.isString())
        return '\0';
    const std::string text = type.asString();
    return text.empty() ? '\0' : text.front();
}

Json::Value findDefaultEntry(const Json::Value& defaults, const std::string& key)
{
    if (defaults.isArray())
        for (const Json::Value& element : defaults)
            if (hasKey(element, key))
                return element;
    return Json::Value();
}

// Throws when the stored value does not fit its letter: with type "u" and value -1, asUInt()
// throws. getConfiguration() then logs the key and leaves it out.
Glib::VariantBase entryToVariant(const Json::Value& entry)
{
    const Json::Value& value = entry["value"];
    switch (const char letter = typeLetter(entry)) {
    case 'b':
        return Glib::Variant<bool>::create(value.asBool());
    case 'd':
        return Glib::Variant<double>::create(value.asDouble());
    case 'i':
        return Glib::Variant<gint32>::create(value.asInt());
    case 's': {
        const Glib::ustring text = value.asString();
        if (!text.validate())
            throw std::invalid_argument("Value is not valid UTF-8");
        return Glib::Variant<Glib::ustring>::create(text);
    }
    case 'u':
        return Glib::Variant<guint32>::create(value.asUInt());
    default:
        throw extensions::JsonFileHandler::UnknownType(letter);
    }
}

// The type must match exactly, with no conversion between numbers: an "i" variant holding 5 is
// refused for a "u" entry. An empty variant has no type to ask for and is reported as "none".
template <typename T>
T variantValue(const std::string& key, const Glib::VariantBase& variant, const char* signature)
{
    const std::string given = variant.gobj() ? variant.get_type_string() : std::string("none");
    if (given != signature)
        throw InvalidConfiguration("Wrong type for " + key + ": expected \"" + signature + "\", got \"" + given +
                                   "\"");
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(variant).get();
}

// Clamped in the wide type before narrowing: 30 days are 2592000000 ms and become 2147483647, and
// a negative interval becomes 0.
std::int32_t milliseconds(std::chrono::milliseconds interval)
{
    const auto count = std::clamp<std::chrono::milliseconds::rep>(interval.count(), 0,
                                                                   std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(count);
}

}  // namespace

Configurator::Configurator(const std::string& path, const FileStoreSettings& settings)
    : JsonFileHandler(extensions::JsonFileHandlerConfiguration::forPath(path, milliseconds(settings.storeInterval),
                                                                         settings.defaultsDirectory))
{
    // Only fills the documents. The hooks belong to a derived class that is not yet constructed at
    // this point, so none may run from here.
    load();
}

Configurator::~Configurator() = default;

// The reference points into the document, so callers use it only inside withDocuments().
// Completing an entry from the defaults does not set modified; the copy reaches the file only
// together with a change that does.
Json::Value& Configurator::findEntry(Documents& documents, const std::string& key)
{
    const Json::Value fallback = findDefaultEntry(documents.defaultContent, key);
    Json::Value& content = documents.content;
    if (content.isArray()) {
        for (Json::Value& element : content) {
            if (!hasKey(element, key))
                continue;
            // A missing "value" counts as null, since operator[] adds it as null. The type is
            // taken over along with the value so that the two stay consistent.
            if (element["value"].isNull() && !fallback.isNull()) {
                WALLBOX_LOG(LOG_DEBUG, "no value found for %s but a default entry.", key.c_str());
                WALLBOX_LOG(LOG_DEBUG, "using default: %s", fallback["value"].toStyledString().c_str());
                element["value"] = fallback["value"];
                element["type"] = fallback["type"];
            }
            return element;
        }
    }
    if (fallback.isNull())
        throw KeyNotFound();
    WALLBOX_LOG(LOG_DEBUG, "creating entry: %s -> %s", key.c_str(), fallback["value"].toStyledString().c_str());
    // append() turns a null document into an array, so this also works when there was no
    // configuration file.
    return content.append(fallback);
}

std::map<Glib::ustring, Glib::VariantBase> Configurator::getConfiguration(const std::vector<std::string>& keys)
{
    std::map<Glib::ustring, Glib::VariantBase> result;
    for (const std::string& key : keys) {
        // Caught per key, so one bad entry does not cost the caller the others.
        try {
            withDocuments([&](Documents& documents) {
                const Json::Value& entry = findEntry(documents, key);
                // Tested before converting, because jsoncpp would turn null into false, 0 or an
                // empty string.
                if (entry["value"].isNull())
                    WALLBOX_LOG(LOG_INFO, "Configuration %s not set (NULL)", key.c_str());
                else
                    result.emplace(key, entryToVariant(entry));  // a key asked twice keeps its first answer
            });
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_NOTICE, "Configuration %s not found: %s", key.c_str(), e.what());
        }
    }
    return result;
}

void Configurator::setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values)
{
    std::vector<Setting> settings;
    settings.reserve(values.size());
    withDocuments([&](Documents& documents) {
        for (const auto& [name, variant] : values)
            settings.push_back(checkedSetting(documents, name, variant));
    });
    // Called without the lock because a hook may call storeValue(), which locks the same
    // non-recursive mutex.
    applySettings(settings);
    // Only values that were all accepted reach the document.
    if (!settings.empty()) {
        withDocuments([&](Documents& documents) {
            // Looked up again, as a reference from the check would not be protected once the lock
            // was released. The type stays, since the value was checked against it.
            for (const Setting& setting : settings)
                findEntry(documents, setting.key)["value"] =
                    std::visit([](const auto& value) { return Json::Value(value); }, setting.value);
            documents.modified = true;
        });
    }
    // On disk before the caller hears of it: a crash right after the reply
    // must not bring the old value back.
    const std::string unsaved = settings.empty() ? std::string() : save();
    // Runs for an empty map too, and before the throw below, because the values are in effect even
    // if the save failed.
    configurationUpdated();
    if (!unsaved.empty())
        throw std::runtime_error("Configuration in effect but not saved: " + unsaved);
}

Setting Configurator::checkedSetting(Documents& documents, const std::string& key, const Glib::VariantBase& variant)
{
    char letter = '\0';
    try {
        letter = typeLetter(findEntry(documents, key));
    } catch (const KeyNotFound&) {
        throw InvalidConfiguration("Unknown configuration key " + key);
    }
    switch (letter) {
    case 'b':
        return {key, variantValue<bool>(key, variant, "b")};
    case 'd':
        return {key, variantValue<double>(key, variant, "d")};
    case 'i':
        return {key, std::int32_t{variantValue<gint32>(key, variant, "i")}};
    case 's':
        return {key, std::string(variantValue<Glib::ustring>(key, variant, "s"))};
    case 'u':
        return {key, std::uint32_t{variantValue<guint32>(key, variant, "u")}};
    default:
        throw UnknownType(letter);
    }
}

// Hooks run one after another with no undo: if the second of three throws, the first value stays
// in effect. A class whose hooks can refuse a value must override this and check all of them
// first.
void Configurator::applySettings(const std::vector<Setting>& settings)
{
    for (const Setting& setting : settings) {
        const std::string& key = setting.key;
        if (const auto* value = std::get_if<bool>(&setting.value))
            setBoolValue(key, *value);
        else if (const auto* number = std::get_if<double>(&setting.value))
            setDoubleValue(key, *number);
        else if (const auto* integer = std::get_if<std::int32_t>(&setting.value))
            setIntValue(key, *integer);
        else if (const auto* text = std::get_if<std::string>(&setting.value))
            setStringValue(key, *text);
        else
            setUIntValue(key, std::get<std::uint32_t>(setting.value));
    }
}

// Goes by the letter stored in the entry, not by the T of loadValue(). A value that does not fit
// the letter makes jsoncpp throw, and loadValue() passes that on.
void Configurator::applyValue(const std::string& key, const Json::Value& value, char letter)
{
    switch (letter) {
    case 'u':
        return setUIntValue(key, value.asUInt());
    case 'i':
        return setIntValue(key, value.asInt());
    case 'd':
        return setDoubleValue(key, value.asDouble());
    case 'b':
        return setBoolValue(key, value.asBool());
    case 's':
        return setStringValue(key, value.asString());
    default:
        throw UnknownType(letter);
    }
}

void Configurator::setEntry(const std::string& key, const Json::Value& value, char letter)
{
    withDocuments([&](Documents& documents) {
        try {
            Json::Value& entry = findEntry(documents, key);
            entry["value"] = value;
            entry["type"] = std::string(1, letter);
        } catch (const KeyNotFound&) {
            WALLBOX_LOG(LOG_NOTICE, "Add configuration entry for key %s", key.c_str());
            Json::Value entry(Json::objectValue);
            entry["key"] = key;
            entry["type"] = std::string(1, letter);
            entry["value"] = value;
            documents.content.append(entry);
        }
        // Set while the lock is held, so that withDocuments() wakes the writer on leaving.
        documents.modified = true;
    });
}

template <typename T>
void Configurator::loadValue(const std::string& key)
{
    Json::Value value;
    char letter = '\0';
    // Value and letter are copied out so that the hook runs after the lock is released.
    const bool found = withDocuments([&](Documents& documents) {
        try {
            const Json::Value& entry = findEntry(documents, key);
            value = entry["value"];
            letter = typeLetter(entry);
            return true;
        } catch (const KeyNotFound&) {
            return false;
        }
    });
    if (!found) {
        WALLBOX_LOG(LOG_DEBUG, "Key %s not found, value set to null", key.c_str());
        // No hook runs for a new key. With T std::uint32_t and key "x" the entry is {"key": "x",
        // "type": "u", "value": null}, which lets a later setConfiguration() accept "x".
        storeValue<T>(key, std::nullopt);
        return;
    }
    if (!value.isNull())
        applyValue(key, value, letter);
}

template <typename T>
void Configurator::storeValue(const std::string& key, const std::optional<T>& value)
{
    setEntry(key, value ? Json::Value(*value) : Json::Value(), letterOf<T>());
}

// The template bodies are visible in this file only, so another T needs a letterOf(), an
// instantiation here and an extern declaration in the header.
template void Configurator::loadValue<std::uint32_t>(const std::string&);
template void Configurator::loadValue<std::int32_t>(const std::string&);
template void Configurator::loadValue<double>(const std::string&);
template void Configurator::loadValue<bool>(const std::string&);
template void Configurator::storeValue<std::uint32_t>(const std::string&, const std::optional<std::uint32_t>&);
template void Configurator::storeValue<std::int32_t>(const std::string&, const std::optional<std::int32_t>&);
template void Configurator::storeValue<double>(const std::string&, const std::optional<double>&);
template void Configurator::storeValue<bool>(const std::string&, const std::optional<bool>&);

}  // namespace configuring
