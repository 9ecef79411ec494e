/*
 * Holds a section of typed settings and converts each value between its in-memory type, a D-Bus
 * variant and file text. The list of items gives order and type, while a map keyed by name holds
 * the values; addItem fills both. Writes from variants and from text both end in set, the one
 * place where type and range are checked. Maps from callers are checked completely before the
 * first write, whereas files are read item by item. Items must be registered before values are set
 * or loaded, since unregistered names are refused or ignored.
 */
#include "gatewarden/src/configuration/BaseConfiguration.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include <glib.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "framework/Logger.hpp"
#include "gatewarden/src/util/Utils.hpp"
#include "framework/configuration/AtomicFile.hpp"

namespace gatewarden::configuration {
namespace {

namespace pt = boost::property_tree;

// Bools become words here; std::to_string would give 1 or 0. Pass a std::string for text: a string
// literal would convert to bool and pick this overload.
std::string toText(bool value) { return value ? "true" : "false"; }
std::string toText(int value) { return std::to_string(value); }
std::string toText(unsigned value) { return std::to_string(value); }
std::string toText(const std::string& value) { return value; }

// Both bounds are part of the range: 5 checked against 10 and 20 gives "5 is out of range
// [10..20]".
template <typename T>
std::string rangeText(const T& value, const T& minimum, const T& maximum) {
  return toText(value) + " is out of range [" + toText(minimum) + ".." + toText(maximum) + "]";
}

// Whole text as a decimal number of type T, or a std::invalid_argument.
template <typename T>
T parseNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  // Both tests are needed. from_chars stops at the first character that does not fit, so "12x"
  // yields 12 without an error but leaves the end pointer on "x". Empty text, a leading space or
  // plus sign, a number too large for T, and "-1" for unsigned set the error code.
  if (result.ec != std::errc() || result.ptr != end) {
    throw std::invalid_argument("'" + text + "' is not a valid number");
  }
  return value;
}

// Exact, case-sensitive match: "True" or an empty text throws.
bool parseBool(const std::string& text) {
  if (text == "true" || text == "1") {
    return true;
  }
  if (text == "false" || text == "0") {
    return false;
  }
  throw std::invalid_argument("'" + text + "' is not a valid bool");
}

// Strings travel over D-Bus, which takes UTF-8 only.
const std::string& validText(const std::string& text) {
  // The explicit length makes an embedded NUL byte invalid too, instead of ending the check there.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw std::invalid_argument("text is not valid UTF-8");
  }
  return text;
}

// The dot separates tree levels, so the item becomes a child of the section node. An item name
// with a dot of its own would nest one level deeper.
pt::ptree::path_type keyOf(const std::string& section, const std::string& name) {
  return pt::ptree::path_type(section + "." + name, '.');
}

}  // namespace

BaseConfiguration::BaseConfiguration(std::string section) : section_(std::move(section)) {}

template <typename T>
void BaseConfiguration::addItem(const ConfigurationItemWithDefault<T>& item) {
  // emplace leaves an existing entry alone, so registering a name twice keeps the first value but
  // still appends a second item below; findItem then returns the first.
  store_.emplace(item.name, std::make_shared<TypedData<T>>(item.name, item.defaultValue));
  items_.emplace_back(item.name, item.type, item.readOnly);
}

// The template body is visible only in this source file, so other files can link just these types.
// An int item goes through the overload with a range.
template void BaseConfiguration::addItem(const ConfigurationItemWithDefault<bool>&);
template void BaseConfiguration::addItem(const ConfigurationItemWithDefault<unsigned>&);
template void BaseConfiguration::addItem(const ConfigurationItemWithDefault<std::string>&);

void BaseConfiguration::addItem(const ConfigurationItemWithRange<int>& item) {
  // Checked before either container is touched, so a refused item leaves no trace.
  if (item.defaultValue < item.minimum || item.maximum < item.defaultValue) {
    throw std::out_of_range(rangeText(item.defaultValue, item.minimum, item.maximum));
  }
  store_.emplace(item.name,
                 std::make_shared<TypedData<int>>(item.name, item.defaultValue, item.minimum, item.maximum));
  items_.emplace_back(item.name, item.type, item.readOnly);
}

const ConfigurationItem& BaseConfiguration::findItem(const std::string& name) const {
  for (const auto& item : items_) {
    if (item.name == name) {
      return item;
    }
  }
  throw std::out_of_range("No configuration item: " + name);
}

std::vector<std::string> BaseConfiguration::getItemNames() const {
  std::vector<std::string> names;
  for (const auto& item : items_) {
    names.push_back(item.name);
  }
  return names;
}

// Returns a writable reference even from a const object, because the store holds pointers; set
// relies on this to change the value in place.
template <typename T>
TypedData<T>& BaseConfiguration::data(const std::string& name) const {
  const auto it = store_.find(name);
  if (it == store_.end()) {
    throw std::out_of_range("No data for key: " + name);
  }
  // The stored type must match exactly, with no numeric conversion: asking for int on an unsigned
  // item throws std::bad_cast.
  auto* typed = dynamic_cast<TypedData<T>*>(it->second.get());
  if (typed == nullptr) {
    throw std::bad_cast();
  }
  return *typed;
}

template <typename T>
T BaseConfiguration::get(const std::string& name) const {
  // Called only for its exception, so that an unknown name is reported as a missing item rather
  // than as missing data.
  findItem(name);
  return data<T>(name).value;
}

template bool BaseConfiguration::get(const std::string&) const;
template int BaseConfiguration::get(const std::string&) const;
template unsigned BaseConfiguration::get(const std::string&) const;
template std::string BaseConfiguration::get(const std::string&) const;

template <typename T>
void BaseConfiguration::set(const std::string& name, const T& value, bool write) {
  TypedData<T>& stored = data<T>(name);
  // hasRange must be tested first: without a range both bounds are value-initialised, and an
  // unsigned 60 would fail against a maximum of 0.
  if (stored.hasRange && (value < stored.minimum || stored.maximum < value)) {
    throw std::out_of_range(rangeText(value, stored.minimum, stored.maximum));
  }
  // All checks lie above this line, so a call with write off throws exactly when the real write
  // would.
  if (write) {
    stored.value = value;
  }
}

Glib::VariantBase BaseConfiguration::variantOf(const ConfigurationItem& item) const {
  switch (item.type) {
    case ItemType::Bool: return Glib::Variant<bool>::create(data<bool>(item.name).value);
    case ItemType::Int: return Glib::Variant<gint32>::create(data<int>(item.name).value);
    case ItemType::String: return Glib::Variant<Glib::ustring>::create(data<std::string>(item.name).value);
    case ItemType::Unsigned: return Glib::Variant<guint32>::create(data<unsigned>(item.name).value);
  }
  // Reached only if type holds a number outside the four enumerators.
  throw std::bad_cast();
}

std::string BaseConfiguration::textOf(const ConfigurationItem& item) const {
  switch (item.type) {
    case ItemType::Bool: return toText(data<bool>(item.name).value);
    case ItemType::Int: return toText(data<int>(item.name).value);
    case ItemType::String: return data<std::string>(item.name).value;
    case ItemType::Unsigned: return toText(data<unsigned>(item.name).value);
  }
  throw std::bad_cast();
}

// cast_dynamic throws std::bad_cast unless the variant has the item's own D-Bus type. An "i" sent
// for an Unsigned item is refused even if its number would fit.
void BaseConfiguration::setVariant(const ConfigurationItem& item, const Glib::VariantBase& value, bool write) {
  using Glib::VariantBase;
  switch (item.type) {
    case ItemType::Bool:
      return set<bool>(item.name, VariantBase::cast_dynamic<Glib::Variant<bool>>(value).get(), write);
    case ItemType::Int:
      return set<int>(item.name, VariantBase::cast_dynamic<Glib::Variant<gint32>>(value).get(), write);
    case ItemType::String:
      return set<std::string>(item.name, VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get(), write);
    case ItemType::Unsigned:
      return set<unsigned>(item.name, VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get(), write);
  }
  throw std::bad_cast();
}

// Writes at once, with no checking pass beforehand. Malformed text throws std::invalid_argument
// and a number outside the item's range std::out_of_range; readValues catches both.
void BaseConfiguration::setText(const ConfigurationItem& item, const std::string& text) {
  switch (item.type) {
    case ItemType::Bool: return set<bool>(item.name, parseBool(text), true);
    case ItemType::Int: return set<int>(item.name, parseNumber<int>(text), true);
    case ItemType::String: return set<std::string>(item.name, validText(text), true);
    case ItemType::Unsigned: return set<unsigned>(item.name, parseNumber<unsigned>(text), true);
  }
  throw std::bad_cast();
}

ValueMap BaseConfiguration::getConfiguration(const std::vector<Glib::ustring>& names) const {
  ValueMap values;
  for (const auto& name : names) {
    const ConfigurationItem& item = findItem(name);
    // A name listed twice appears once in the result, and an empty list gives an empty map.
    values.emplace(name, variantOf(item));
  }
  return values;
}

ValueMap BaseConfiguration::getAllValues() const {
  ValueMap values;
  for (const auto& item : items_) {
    values.emplace(item.name, variantOf(item));
  }
  return values;
}

void BaseConfiguration::validate(const ValueMap& values) {
  // With writing off, setVariant only checks.
  for (const auto& [name, value] : values) {
    setVariant(findItem(name), value, false);
  }
}

void BaseConfiguration::setConfiguration(const ValueMap& values) {
  // Must finish before the loop starts. With one good and one unknown entry the exception leaves
  // here, and the good entry is not written either.
  validate(values);
  for (const auto& [name, value] : values) {
    setVariant(findItem(name), value, true);
  }
}

// Catches the two exception types that validation raises for names, types and ranges; others pass
// through to the caller.
bool BaseConfiguration::trySetConfiguration(const ValueMap& values) {
  try {
    setConfiguration(values);
    return true;
  } catch (const std::out_of_range& e) {
    WALLBOX_LOG(3, "Cannot set configuration: %s", e.what());
  } catch (const std::bad_cast& e) {
    WALLBOX_LOG(3, "Cannot set configuration: %s", e.what());
  }
  return false;
}

pt::ptree BaseConfiguration::toTree() const {
  pt::ptree tree;
  for (const auto& item : items_) {
    // Children are appended in registration order, which is therefore the order in the file.
    tree.put(keyOf(section_, item.name), textOf(item));
  }
  return tree;
}

std::string BaseConfiguration::toJsonText() const {
  std::ostringstream text;
  // The last argument selects indented output. Tree values are text, so an unsigned 60 is written
  // as "60" in quotes.
  pt::write_json(text, toTree(), true);
  return text.str();
}

bool BaseConfiguration::storeJson(const std::string& path) const {
  const std::string error = framework::configuration::writeFileAtomically(path, toJsonText());
  // An empty string from the writer means success; otherwise it is the message to log.
  if (!error.empty()) {
    WALLBOX_LOG(3, "Failed to store configuration '%s': %s", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

bool BaseConfiguration::readValues(const pt::ptree& tree, const std::string& path) {
  // Driven by the registered items, not by the file: unknown keys in the file are ignored, and a
  // missing key leaves the item's current value.
  for (const auto& item : items_) {
    const auto value = tree.get_optional<std::string>(keyOf(section_, item.name));
    if (!value) {
      if (!item.readOnly) {
        WALLBOX_LOG(4, "Missing configuration key %s in file %s", item.name.c_str(), path.c_str());
      }
      continue;
    }
    try {
      setText(item, *value);
    } catch (const std::exception& e) {
      // Also a stored value outside the item's range.
      WALLBOX_LOG(3, "Failed to parse stored configuration '%s': %s: %s", path.c_str(), item.name.c_str(),
                       e.what());
      // Items handled earlier in the loop keep the values just read; this one and those after it
      // keep what they had.
      return false;
    }
  }
  return true;
}

bool BaseConfiguration::loadJson(const std::string& path) {
  if (isMissing(path)) {
    // The first start: nothing was saved yet.
    WALLBOX_LOG(6, "No stored configuration yet, using the defaults: %s", path.c_str());
    return false;
  }
  std::ifstream in(path);
  if (!in.is_open()) {
    WALLBOX_LOG(3, "Cannot open the stored configuration: %s", path.c_str());
    return false;
  }
  pt::ptree tree;
  try {
    pt::read_json(in, tree);
  } catch (const std::exception& e) {
    // Bad JSON, and also a file that cannot be read (the stream throws).
    WALLBOX_LOG(3, "Failed to load stored configuration '%s': %s", path.c_str(), e.what());
    return false;
  }
  return readValues(tree, path);
}

bool BaseConfiguration::loadIni(const std::string& path) {
  pt::ptree tree;
  try {
    // Throws also when the file cannot be opened, so a missing INI file is logged as a failure,
    // unlike in loadJson.
    pt::read_ini(path, tree);
  } catch (const std::exception& e) {
    WALLBOX_LOG(3, "Failed to load stored configuration '%s': %s", path.c_str(), e.what());
    return false;
  }
  return readValues(tree, path);
}

}  // namespace gatewarden::configuration
