/*
 * Turns one definition tree, together with the tree of stored values, into an entry that hands its
 * value out typed or as a D-Bus variant. fromDefinition reads the texts first, then readValues
 * fills default, possible and stored values according to the type, and validate clears a stored
 * value that is not allowed. Readers go through effective(), which takes std::monostate in
 * storedValue_ to mean that nothing is stored, so dropping a stored value means resetting it to
 * that. A property tree error in the definition costs the whole entry, one in the stored value
 * costs just that value.
 */
#include "lumend/src/configuration/ConfigEntry.hpp"

#include "framework/Logger.hpp"
#include "lumend/src/util/TreeValues.hpp"

#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <any>
#include <stdexcept>

namespace charging {

namespace {

using boost::property_tree::ptree;

// The words of the children of `node` in order; a node without children
// gives an empty list.
std::vector<std::string> wordList(const ptree& node, const std::string& what)
{
    std::vector<std::string> words;
    // The elements of a JSON array are children with empty keys in a property tree, so the values
    // are read and the keys ignored.
    for (const auto& child : node)
        words.push_back(tree::convertNode<std::string>(child.second, what));
    return words;
}

// A stored value of the entry's type, converted like the default; throws
// ptree_bad_data when it does not convert. For "as" a scalar is no list.
ConfigValue storedValueOf(const std::string& type, const ptree& node, const std::string& name)
{
    if (type == "i")
        return tree::convertNode<std::int32_t>(node, name);
    if (type == "s")
        return tree::convertNode<std::string>(node, name);
    // A scalar node has text and no children. An empty JSON array has neither, so it passes this
    // test and becomes an empty list.
    if (node.empty() && !node.data().empty())
        throw boost::property_tree::ptree_bad_data("\"" + name + "\" is no list", node.data());
    return wordList(node, name);
}

}  // namespace

ConfigEntry ConfigEntry::fromDefinition(const ptree& definition, const ptree& storedValues)
{
    // empty() asks for children, so a bare scalar in place of a definition object counts as empty
    // too. std::logic_error is no ptree_error, so it reaches the caller and does not turn into a
    // placeholder.
    if (definition.empty())
        throw std::logic_error("empty Entrydefition given!");
    ConfigEntry entry;
    try {
        entry.name_ = tree::requiredChild(definition, "name").data();
        entry.type_ = tree::requiredChild(definition, "type").data();
        entry.description_ = tree::requiredChild(definition, "description").data();
        entry.readonly_ = tree::requiredValue<bool>(definition, "readonly");
        entry.logDump();
        // Without a name there is no lookup, since unnamed members of a tree have the empty string
        // as their key.
        const ptree* stored = entry.name_.empty() ? nullptr : tree::findChild(storedValues, entry.name_);
        // type_ must be set before this call, because readValues picks its conversions by it. With
        // any other type nothing is read, so both values stay std::monostate and validate returns
        // at once.
        if (entry.type_ == "i" || entry.type_ == "s" || entry.type_ == "as") {
            entry.readValues(definition, stored);
            entry.logValue();
        } else {
            WALLBOX_LOG(LOG_WARNING, "Unkown entry definition type");
        }
    } catch (const boost::property_tree::ptree_error& e) {
        WALLBOX_LOG(LOG_ERR, "%s", e.what());
        // A fresh object is returned, not the half-filled one: if the default fails to convert,
        // the name is already set and matches() would find an entry without a usable value.
        return ConfigEntry();
    }
    entry.validate();
    return entry;
}

void ConfigEntry::readValues(const ptree& definition, const ptree* stored)
{
    const ptree* possible = tree::findChild(definition, "possibleValues");
    if (type_ == "i") {
        // A missing or unconvertible default throws through to fromDefinition, which then gives a
        // placeholder.
        defaultValue_ = tree::requiredValue<std::int32_t>(definition, "defaultValue");
        if (possible)
            for (const auto& child : *possible)
                possibleValues_.emplace_back(tree::convertNode<std::int32_t>(child.second, "possibleValues"));
    } else {
        // A list may lack its default. defaultValue_ then stays std::monostate, which is not the
        // same as an empty list: effectiveValue throws for the first and returns the second.
        if (type_ == "s")
            defaultValue_ = tree::requiredValue<std::string>(definition, "defaultValue");
        else if (const ptree* defaults = tree::findChild(definition, "defaultValue"))
            defaultValue_ = wordList(*defaults, "defaultValue");
        // For "as" the possible values are single words, not lists; isPossible compares the stored
        // list with them word by word.
        if (possible)
            for (const auto& child : *possible)
                possibleValues_.emplace_back(tree::convertNode<std::string>(child.second, "possibleValues"));
    }
    if (!stored)
        return;
    // This handler must stay inside the one of fromDefinition, which would otherwise replace the
    // whole entry by a placeholder. The exception comes before the assignment, so storedValue_
    // remains std::monostate and validate adds no second warning.
    try {
        storedValue_ = storedValueOf(type_, *stored, name_);
    } catch (const boost::property_tree::ptree_error&) {
        WALLBOX_LOG(LOG_WARNING, "Bad value (type) set for %s config key. Using default value!", name_.c_str());
    }
}

void ConfigEntry::logDump() const
{
    WALLBOX_LOG(LOG_DEBUG, "-----------------------------------");
    WALLBOX_LOG(LOG_DEBUG, "name: %s", name_.c_str());
    WALLBOX_LOG(LOG_DEBUG, "type: %s", type_.c_str());
    WALLBOX_LOG(LOG_DEBUG, "description: %s", description_.c_str());
    WALLBOX_LOG(LOG_DEBUG, "readonly: %s", readonly_ ? "true" : "false");
}

void ConfigEntry::logValue() const
{
    const ConfigValue& value = effective();
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        WALLBOX_LOG(LOG_DEBUG, "value: %d", *number);
    } else if (const auto* word = std::get_if<std::string>(&value)) {
        WALLBOX_LOG(LOG_DEBUG, "value: %s", word->c_str());
    } else if (type_ == "as") {
        // Each word is followed by a separator, also the last: the list a, b is logged as "a, b,
        // ".
        std::string text;
        if (const auto* words = std::get_if<std::vector<std::string>>(&value))
            for (const auto& element : *words)
                text += element + ", ";
        WALLBOX_LOG(LOG_DEBUG, "value: %s", text.c_str());
    }
}

void ConfigEntry::validate()
{
    if (std::holds_alternative<std::monostate>(storedValue_))
        return;
    const bool rightKind = (type_ == "i" && std::holds_alternative<std::int32_t>(storedValue_)) ||
                           (type_ == "s" && std::holds_alternative<std::string>(storedValue_)) ||
                           (type_ == "as" && std::holds_alternative<std::vector<std::string>>(storedValue_)) ||
                           (type_ != "i" && type_ != "s" && type_ != "as");
    if (!rightKind) {
        WALLBOX_LOG(LOG_WARNING, "Bad value (type) set for %s config key. Using default value!", name_.c_str());
        storedValue_ = std::monostate();
        return;
    }
    // No possible values means no restriction. With 6, 10 and 16 allowed, a stored 12 is dropped
    // and the default takes over. The default itself is not checked against the list.
    if (possibleValues_.empty() || isPossible(storedValue_))
        return;
    WALLBOX_LOG(LOG_WARNING, "Bad value (possible values) set for %s config key. Using default value!", name_.c_str());
    storedValue_ = std::monostate();
}

// A single value must equal one of the possible values; a list must be
// non-empty and every element must equal one of them.
bool ConfigEntry::isPossible(const ConfigValue& value) const
{
    // Taking a ConfigValue lets the lambda serve integers and words alike; a std::string from a
    // list converts to one implicitly.
    const auto possible = [this](const ConfigValue& single) {
        return std::any_of(possibleValues_.begin(), possibleValues_.end(),
                           [&](const ConfigValue& candidate) { return valuesEqual(single, candidate); });
    };
    // std::all_of is true for an empty range, so the emptiness test is what refuses an empty list.
    // With a and b allowed, the list a, c fails on c.
    if (const auto* words = std::get_if<std::vector<std::string>>(&value))
        return !words->empty() &&
               std::all_of(words->begin(), words->end(), [&](const std::string& word) { return possible(word); });
    return possible(value);
}

const ConfigValue& ConfigEntry::effective() const
{
    // The reference points into this entry, so it must not outlive the entry.
    return std::holds_alternative<std::monostate>(storedValue_) ? defaultValue_ : storedValue_;
}

template <typename T>
T ConfigEntry::effectiveValue() const
{
    // std::get_if gives null for std::monostate as well as for another kind, so a missing value
    // and a wrong T end in the same exception.
    if (const T* value = std::get_if<T>(&effective()))
        return *value;
    throw std::bad_any_cast();
}

// The template body is visible in this source file alone, so other files can link just the types
// instantiated here. A further T needs its own line.
template std::int32_t ConfigEntry::effectiveValue<std::int32_t>() const;
template std::string ConfigEntry::effectiveValue<std::string>() const;
template std::vector<std::string> ConfigEntry::effectiveValue<std::vector<std::string>>() const;

Glib::VariantBase ConfigEntry::toVariant() const
{
    // The branch follows type_, not the kind of value held, so an entry whose value is missing
    // fails in effectiveValue and never yields a variant of another type.
    if (type_ == "i")
        return Glib::Variant<gint32>::create(effectiveValue<std::int32_t>());
    // Glib::ustring gives the D-Bus type s, whereas glibmm maps std::string to a byte string. The
    // list below is converted word by word for the same reason.
    if (type_ == "s")
        return Glib::Variant<Glib::ustring>::create(effectiveValue<std::string>());
    if (type_ == "as") {
        const auto words = effectiveValue<std::vector<std::string>>();
        return Glib::Variant<std::vector<Glib::ustring>>::create(
            std::vector<Glib::ustring>(words.begin(), words.end()));
    }
    // A placeholder ends here too, as its type is empty.
    const std::string message = "ConfigEntry " + name_ + " has unknown type string " + type_;
    WALLBOX_LOG(LOG_WARNING, "%s", message.c_str());
    throw std::logic_error(message);
}

bool ConfigEntry::valuesEqual(const ConfigValue& a, const ConfigValue& b)
{
    // The kind held by a decides which comparison is made; b must hold the same kind, so the
    // integer 1 and the text "1" differ.
    if (const auto* number = std::get_if<std::int32_t>(&a))
        return std::holds_alternative<std::int32_t>(b) && *number == std::get<std::int32_t>(b);
    if (const auto* text = std::get_if<std::string>(&a))
        return std::holds_alternative<std::string>(b) && *text == std::get<std::string>(b);
    return false;
}

std::string ConfigEntry::toString() const
{
    return "name: " + name_ + "\n" + "description: " + description_ + "\n";
}

}  // namespace charging
