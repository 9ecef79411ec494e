/*
 * Moves typed, named settings between three forms: the value in the data store, the D-Bus variant
 * that callers exchange, and the text in a JSON file. An item's type number selects the C++ type
 * through dispatch, and the conversion helpers are chosen by that type. load and save work between
 * file and store, getConfiguration and setConfiguration between callers and store, and these four
 * hold mutex_ throughout. Helpers reject bad input by throwing: load logs a bad file text, while
 * setConfiguration lets the exception reach its caller.
 */
#include "framework/configuration/Configuration.hpp"

#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cctype>
#include <climits>
#include <filesystem>
#include <sstream>

namespace framework::configuration {

namespace {

using boost::property_tree::ptree;

// A stored text that is not a value of its item's type.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Carries a type as an empty argument, so that a generic lambda can recover it with
// decltype(tag)::type.
template <class T> struct Tag {
    using type = T;
};

// Calls f(Tag<T>) for the value type of an item type; false for an item type
// that the store does not know (such items are skipped).
template <class F> bool dispatch(std::uint32_t itemType, F&& f)
{
    // The lambda is instantiated for all of these cases, whichever occur at run time. A type added
    // here therefore needs toVariant, VariantOf, toText and parseText to work for it, or the
    // callers below do not build.
    switch (itemType) {
    case ITEM_BOOL: f(Tag<bool>{}); return true;
    case ITEM_INT_VECTOR: f(Tag<std::vector<int>>{}); return true;
    case ITEM_INT: f(Tag<int>{}); return true;
    case ITEM_STRING: f(Tag<Glib::ustring>{}); return true;
    case ITEM_UINT_VECTOR: f(Tag<std::vector<unsigned int>>{}); return true;
    case ITEM_UINT: f(Tag<unsigned int>{}); return true;
    default: return false;
    }
}

// --- D-Bus values ------------------------------------------------------------

Glib::VariantBase toVariant(bool v) { return Glib::Variant<bool>::create(v); }
Glib::VariantBase toVariant(int v) { return Glib::Variant<gint32>::create(v); }
Glib::VariantBase toVariant(unsigned int v) { return Glib::Variant<guint32>::create(v); }
Glib::VariantBase toVariant(const Glib::ustring& v) { return Glib::Variant<Glib::ustring>::create(v); }
Glib::VariantBase toVariant(const std::vector<int>& v) { return Glib::Variant<std::vector<gint32>>::create(v); }
Glib::VariantBase toVariant(const std::vector<unsigned int>& v)
{
    return Glib::Variant<std::vector<guint32>>::create(v);
}

template <class T> struct VariantOf {
    using type = Glib::Variant<T>;
};
template <> struct VariantOf<int> {
    using type = Glib::Variant<gint32>;
};
template <> struct VariantOf<unsigned int> {
    using type = Glib::Variant<guint32>;
};

template <class T> T fromVariant(const Glib::VariantBase& value)
{
    using V = typename VariantOf<T>::type;
    // An empty variant gets an empty type string, which matches no expected type and so ends in
    // bad_cast instead of a null access.
    const std::string type = value ? value.get_type_string() : std::string();
    const std::string expected = V::variant_type().get_string();
    // Object paths ("o") and signatures ("g") are accepted as text too. They are read with
    // g_variant_get_string, which takes all three string types, because the cast in the other
    // branch is for an exact type match.
    const bool stringLike = std::is_same<T, Glib::ustring>::value && (type == "o" || type == "g");
    if (type != expected && !stringLike)
        throw std::bad_cast();
    if constexpr (std::is_same<T, Glib::ustring>::value)
        return Glib::ustring(g_variant_get_string(const_cast<GVariant*>(value.gobj()), nullptr));
    else
        return Glib::VariantBase::cast_dynamic<V>(value).get();
}

// --- file texts ----------------------------------------------------------------

std::string toText(bool v) { return v ? "true" : "false"; }
std::string toText(int v) { return std::to_string(v); }
std::string toText(unsigned int v) { return std::to_string(v); }
std::string toText(const Glib::ustring& v) { return v.raw(); }

// No general definition: a type that is to be read from the file needs its own specialization.
template <class T> T parseText(const std::string& text);

template <> bool parseText<bool>(const std::string& text)
{
    if (text == "true" || text == "1")
        return true;
    if (text == "false" || text == "0")
        return false;
    throw ConversionError("'" + text + "' is not a boolean");
}

template <> int parseText<int>(const std::string& text)
{
    // strtoll sets errno on overflow but does not reset it on success, so an older error would be
    // taken for this one.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // Each test catches what the others let through: "" leaves end at the terminator, "12x" stops
    // at the x, "2147483648" fits a long long but not an int, and strtoll would skip the blank in
    // " 5". The empty test also comes before text[0] is looked at.
    if (text.empty() || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX ||
        std::isspace(static_cast<unsigned char>(text[0])))
        throw ConversionError("'" + text + "' is not a 32-bit integer");
    return static_cast<int>(v);
}

template <> unsigned int parseText<unsigned int>(const std::string& text)
{
    // strtoull would take "-1" as 18446744073709551615: digits only.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw ConversionError("'" + text + "' is not an unsigned 32-bit integer");
    // Digits alone may still be too large: "4294967296" is caught by the UINT_MAX test, a number
    // beyond 64 bits by errno.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > UINT_MAX)
        throw ConversionError("'" + text + "' is not an unsigned 32-bit integer");
    return static_cast<unsigned int>(v);
}

template <> Glib::ustring parseText<Glib::ustring>(const std::string& text)
{
    return Glib::ustring(text);
}

template <class T> struct IsVector : std::false_type {};
template <class E> struct IsVector<std::vector<E>> : std::true_type {};

// Reads one item from the parsed file, where a node has a text, children, or neither. JSON numbers
// and booleans arrive as text, so 42 and "42" give the same value.
template <class T> T fromNode(const ptree& node)
{
    if constexpr (IsVector<T>::value) {
        // A node with neither text nor children passes and gives an empty vector. This is how an
        // empty vector comes back, since write_json stores its childless node as "".
        if (!node.data().empty())
            throw ConversionError("'" + node.data() + "' is not an array");
        T values;
        for (const auto& element : node) {
            if (!element.second.empty())
                throw ConversionError("an array element is not a value");
            values.push_back(parseText<typename T::value_type>(element.second.data()));
        }
        return values;
    } else {
        if (!node.empty())
            throw ConversionError("expected a value, found an object or array");
        return parseText<T>(node.data());
    }
}

template <class T> ptree toNode(const T& value)
{
    ptree node;
    if constexpr (IsVector<T>::value) {
        for (const auto& element : value) {
            ptree child;
            child.put_value(toText(element));
            // Children with empty keys are what write_json turns into an array.
            node.push_back({"", child});
        }
    } else {
        node.put_value(toText(value));
    }
    return node;
}

}  // namespace

Configuration::Configuration(Glib::ustring filePath, Glib::ustring section)
    : filePath_(std::move(filePath)), section_(std::move(section))
{
}

Configuration::~Configuration() = default;

// Does not lock: the callers already hold mutex_, which is not recursive. The reference points
// into items_.
const ConfigurationItem& Configuration::findItem(const Glib::ustring& name) const
{
    for (const auto& item : items_) {
        if (item.name == name)
            return item;
    }
    throw std::out_of_range("No configuration item: " + name.raw());
}

Configuration::Values Configuration::getConfiguration(const std::vector<Glib::ustring>& keys) const
{
    // One lock for the whole list of keys, so no setConfiguration can fall between two of the
    // values returned.
    std::lock_guard<std::mutex> lock(mutex_);
    Values values;
    for (const auto& key : keys) {
        const ConfigurationItem& item = findItem(key);
        dispatch(item.type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            values[key] = toVariant(dataStore_.get<T>(key));
        });
    }
    return values;
}

void Configuration::setConfiguration(const Values& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The first round looks up and converts all entries without writing, so an unknown name or a
    // wrong type throws before anything is set with write true. With a valid first entry and a
    // mistyped second one, the first is not written either.
    for (bool write : {false, true}) {
        for (const auto& [key, value] : values) {
            const ConfigurationItem& item = findItem(key);
            // The init captures are needed because C++17 lambdas cannot capture structured
            // bindings directly.
            dispatch(item.type, [&, &k = key, &v = value](auto tag) {
                using T = typename decltype(tag)::type;
                dataStore_.set<T>(k, fromVariant<T>(v), write);
            });
        }
    }
}

void Configuration::load()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ptree tree;
    std::error_code missing;
    // When the check itself fails, for instance on a directory without access, the error code is
    // set and read_json goes on to report the problem.
    if (!std::filesystem::exists(filePath_.raw(), missing) && !missing) {
        // The normal first start: nothing has been stored yet.
        WALLBOX_LOG(6, "No stored configuration '%s' yet: using the defaults", filePath_.c_str());
        return;
    }
    try {
        boost::property_tree::read_json(filePath_.raw(), tree);
    } catch (const std::exception& e) {
        // ptree_error for a file that cannot be opened or parsed; an I/O
        // failure of the stream (a directory in the file's place) as well.
        WALLBOX_LOG(3, "Failed to load stored configuration '%s': %s", filePath_.c_str(), e.what());
        return;
    }
    for (const auto& item : items_) {
        try {
            // The separator is '/' in place of the default '.', so an item "a.b" is looked up as
            // one key. A missing item throws a ptree_error and ends the load like a bad one: the
            // items before it have already been set, those after it are not touched.
            const ptree& node = tree.get_child(ptree::path_type(section_.raw() + '/' + item.name.raw(), '/'));
            dispatch(item.type, [&](auto tag) {
                using T = typename decltype(tag)::type;
                dataStore_.set<T>(item.name, fromNode<T>(node), true);
            });
        } catch (const boost::property_tree::ptree_error& e) {
            WALLBOX_LOG(3, "Failed to parse stored configuration '%s': %s", filePath_.c_str(), e.what());
            return;
        } catch (const ConversionError& e) {
            WALLBOX_LOG(3, "Failed to parse stored configuration '%s': %s (item %s)", filePath_.c_str(), e.what(),
                          item.name.c_str());
            return;
        }
    }
}

void Configuration::save()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dataStore_.isChanged()) {
        WALLBOX_LOG(6, "No changes to Configuration since last save. Abandoning ...");
        return;
    }
    ptree section;
    for (const auto& item : items_) {
        dispatch(item.type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            // push_back takes the name as a literal key, without splitting it at dots, which
            // matches the lookup in load.
            section.push_back({item.name.raw(), toNode(dataStore_.get<T>(item.name))});
        });
    }
    ptree root;
    root.push_back({section_.raw(), section});
    std::ostringstream text;
    boost::property_tree::write_json(text, root, true);

    // Still under the lock, so no value can change between being collected above and clearChanged
    // below.
    std::string error = writeFileAtomically(filePath_.raw(), text.str());
    if (!error.empty()) {
        WALLBOX_LOG(3, "Failed to store configuration '%s': %s", filePath_.c_str(), error.c_str());
        return;
    }
    WALLBOX_LOG(6, "Configuration permanently saved!");
    // Reached only after a successful write; after a failure the changes stay marked and the next
    // save tries again.
    dataStore_.clearChanged();
}

bool Configuration::isChanged() const
{
    // Waits while a save is writing to disk.
    std::lock_guard<std::mutex> lock(mutex_);
    return dataStore_.isChanged();
}

}  // namespace framework::configuration
