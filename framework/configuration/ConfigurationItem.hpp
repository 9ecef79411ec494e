#pragma once

#include <cstdint>
#include <glibmm/ustring.h>
#include <vector>

namespace framework::configuration {

// Selects the value type of an item and the D-Bus type of its value in a{sv}.
enum ItemType : std::uint32_t {
    ITEM_BOOL = 0,         // bool, b
    ITEM_INT_VECTOR = 1,   // std::vector<int>, ai
    ITEM_INT = 2,          // int (32 bit), i
    ITEM_STRING = 3,       // Glib::ustring, s
    ITEM_UINT_VECTOR = 4,  // std::vector<unsigned int>, au
    ITEM_UINT = 5,         // unsigned int (32 bit), u
};

template <class T> struct ItemTypeOf;
template <> struct ItemTypeOf<bool> { static constexpr ItemType value = ITEM_BOOL; };
template <> struct ItemTypeOf<std::vector<int>> { static constexpr ItemType value = ITEM_INT_VECTOR; };
template <> struct ItemTypeOf<int> { static constexpr ItemType value = ITEM_INT; };
template <> struct ItemTypeOf<Glib::ustring> { static constexpr ItemType value = ITEM_STRING; };
template <> struct ItemTypeOf<std::vector<unsigned int>> { static constexpr ItemType value = ITEM_UINT_VECTOR; };
template <> struct ItemTypeOf<unsigned int> { static constexpr ItemType value = ITEM_UINT; };

// Description of one configuration key: its name and item type.
struct ConfigurationItem {
    ConfigurationItem(Glib::ustring itemName, std::uint32_t itemType) : name(std::move(itemName)), type(itemType) {}
    virtual ~ConfigurationItem() = default;
    ConfigurationItem(const ConfigurationItem&) = default;
    ConfigurationItem& operator=(const ConfigurationItem&) = default;

    Glib::ustring name;
    std::uint32_t type;
};

// An item with a default value and no range.
template <class T> struct ConfigurationItemWithDefault : ConfigurationItem {
    ConfigurationItemWithDefault(Glib::ustring itemName, T defaultVal)
        : ConfigurationItem(std::move(itemName), ItemTypeOf<T>::value), defaultValue(std::move(defaultVal))
    {
    }
    T defaultValue;
};

// An item with a default and a permitted range [minimum, maximum]; vectors
// compare lexicographically.
template <class T> struct ConfigurationItemWithRange : ConfigurationItem {
    ConfigurationItemWithRange(Glib::ustring itemName, T defaultVal, T min, T max)
        : ConfigurationItem(std::move(itemName), ItemTypeOf<T>::value),
          defaultValue(std::move(defaultVal)),
          minimum(std::move(min)),
          maximum(std::move(max))
    {
    }
    T defaultValue;
    T minimum;
    T maximum;
};

}  // namespace framework::configuration
