#pragma once

#include <cstdint>
#include <string>

namespace gatewarden::configuration {

// Value type of a configuration item, and with it the D-Bus type of its
// value in a{sv}.
enum class ItemType : std::uint32_t {
  Bool = 0,      // "b"
  Int = 1,       // "i", signed 32-bit with a range
  String = 2,    // "s"
  Unsigned = 3,  // "u"
};

template <typename T>
struct ItemTypeOf;
template <>
struct ItemTypeOf<bool> {
  static constexpr ItemType value = ItemType::Bool;
};
template <>
struct ItemTypeOf<int> {
  static constexpr ItemType value = ItemType::Int;
};
template <>
struct ItemTypeOf<std::string> {
  static constexpr ItemType value = ItemType::String;
};
template <>
struct ItemTypeOf<unsigned> {
  static constexpr ItemType value = ItemType::Unsigned;
};

// The description of one item: its key, value type and whether it is one of
// the read-only (availability, entries, storage) items. The only effect of
// readOnly: such an item missing from a file is skipped without a warning.
struct ConfigurationItem {
  ConfigurationItem(std::string itemName, ItemType itemType, bool isReadOnly)
      : name(std::move(itemName)), type(itemType), readOnly(isReadOnly) {}
  virtual ~ConfigurationItem() = default;
  ConfigurationItem(const ConfigurationItem&) = default;
  ConfigurationItem& operator=(const ConfigurationItem&) = default;

  std::string name;
  ItemType type;
  bool readOnly;
};

// An item with its default value (bool, unsigned or string).
template <typename T>
struct ConfigurationItemWithDefault : ConfigurationItem {
  ConfigurationItemWithDefault(std::string itemName, T initial, bool isReadOnly = false)
      : ConfigurationItem(std::move(itemName), ItemTypeOf<T>::value, isReadOnly), defaultValue(std::move(initial)) {}
  T defaultValue;
};

// An item with a default and a permitted range (int).
template <typename T>
struct ConfigurationItemWithRange : ConfigurationItemWithDefault<T> {
  ConfigurationItemWithRange(std::string itemName, T initial, T min, T max)
      : ConfigurationItemWithDefault<T>(std::move(itemName), initial), minimum(min), maximum(max) {}
  T minimum;
  T maximum;
};

}  // namespace gatewarden::configuration
