#pragma once

#include <map>
#include <stdexcept>

namespace nmstate {

// The first key, in ascending key order, whose value equals `value`; throws
// std::runtime_error "Decoding error in findKeyFromValue()" when none does.
template <typename Key, typename Value>
Key findKeyFromValue(const std::map<Key, Value>& map, const Value& value)
{
    for (const auto& [key, mapped] : map)
        if (mapped == value)
            return key;
    throw std::runtime_error("Decoding error in findKeyFromValue()");
}

}  // namespace nmstate
