#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>

#include "gatewarden/src/configuration/ConfigurationItem.hpp"
#include "gatewarden/src/configuration/Data.hpp"

namespace gatewarden::configuration {

// The a{sv} dictionary of Config1's GetConfiguration and SetConfiguration.
using ValueMap = std::map<Glib::ustring, Glib::VariantBase>;

// One named section of typed configuration items with their current values,
// converted to and from a{sv} and kept in JSON or INI files (key
// "<section>.<item>", every value as text). No lock of its own: the owner
// (GatewardenConfig) serialises access.
class BaseConfiguration {
public:
  explicit BaseConfiguration(std::string section);
  virtual ~BaseConfiguration() = default;
  // Values are shared pointers: a copy would share them, so there is none.
  BaseConfiguration(const BaseConfiguration&) = delete;
  BaseConfiguration& operator=(const BaseConfiguration&) = delete;
  BaseConfiguration(BaseConfiguration&&) = default;
  BaseConfiguration& operator=(BaseConfiguration&&) = default;

  // Registers an item; its default becomes the value (a name already in the
  // store keeps its value). A ranged item whose default lies outside its range
  // throws std::out_of_range with the range text.
  template <typename T>
  void addItem(const ConfigurationItemWithDefault<T>& item);
  void addItem(const ConfigurationItemWithRange<int>& item);

  // The first item of this name; std::out_of_range "No configuration item: "
  // + name when there is none.
  const ConfigurationItem& findItem(const std::string& name) const;
  std::vector<std::string> getItemNames() const;
  const std::string& getSection() const { return section_; }

  // The values of the named items as variants of their D-Bus types; an
  // unknown name throws (findItem) and nothing is returned.
  ValueMap getConfiguration(const std::vector<Glib::ustring>& names) const;
  // The values of all items.
  ValueMap getAllValues() const;
  // The value of one item: bool, int, unsigned or std::string; std::bad_cast
  // for another type, std::out_of_range for an unknown name.
  template <typename T>
  T get(const std::string& name) const;

  // Checks every entry (known item, right D-Bus type, inside its range)
  // without writing anything; throws std::out_of_range or std::bad_cast.
  void validate(const ValueMap& values);
  // All or nothing: validate, then write every entry (also unchanged ones).
  void setConfiguration(const ValueMap& values);
  // setConfiguration; a refusal is logged at priority 3 and gives false.
  bool trySetConfiguration(const ValueMap& values);

  // Files. Each logs its failure and returns false; loadJson logs a file
  // that does not exist yet (the first start) at priority 6, not as an error.
  bool storeJson(const std::string& path) const;
  bool loadJson(const std::string& path);
  bool loadIni(const std::string& path);
  // The section as the JSON file holds it.
  std::string toJsonText() const;

private:
  template <typename T>
  TypedData<T>& data(const std::string& name) const;
  // Stores `value` when `write`; throws when the key, type or range is wrong.
  template <typename T>
  void set(const std::string& name, const T& value, bool write);
  void setVariant(const ConfigurationItem& item, const Glib::VariantBase& value, bool write);
  void setText(const ConfigurationItem& item, const std::string& text);
  Glib::VariantBase variantOf(const ConfigurationItem& item) const;
  std::string textOf(const ConfigurationItem& item) const;
  boost::property_tree::ptree toTree() const;
  // Reads every item from a parsed file; false at the first unconvertible value.
  bool readValues(const boost::property_tree::ptree& tree, const std::string& path);

  std::map<std::string, std::shared_ptr<Data>> store_;
  std::vector<ConfigurationItem> items_;
  std::string section_;
};

}  // namespace gatewarden::configuration
