#pragma once

#include <string>

namespace gatewarden {

// One value of the configuration store, under its key.
struct Data {
  explicit Data(std::string key) : name(std::move(key)) {}
  virtual ~Data() = default;
  Data(const Data&) = default;
  Data& operator=(const Data&) = default;

  std::string name;
};

// The value of type T, with its range when the item was registered with one.
template <typename T>
struct TypedData : Data {
  TypedData(std::string key, T initial) : Data(std::move(key)), value(std::move(initial)) {}
  TypedData(std::string key, T initial, T min, T max)
      : Data(std::move(key)), value(std::move(initial)), minimum(std::move(min)), maximum(std::move(max)),
        hasRange(true) {}

  T value;
  T minimum{};
  T maximum{};
  bool hasRange = false;
};

}  // namespace gatewarden
