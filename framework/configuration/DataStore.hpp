#pragma once

#include <glibmm/ustring.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace framework {

// One stored value, keyed by its configuration name.
struct Data {
    explicit Data(Glib::ustring dataKey) : key(std::move(dataKey)) {}
    virtual ~Data() = default;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    Glib::ustring key;
};

// A stored value of type T with its range; a datum without range has
// `ranged` false and empty minimum and maximum.
template <class T> struct TypedData : Data {
    TypedData(Glib::ustring dataKey, T initial) : Data(std::move(dataKey)), value(std::move(initial)) {}
    TypedData(Glib::ustring dataKey, T initial, T min, T max)
        : Data(std::move(dataKey)), value(std::move(initial)), minimum(std::move(min)), maximum(std::move(max)),
          ranged(true)
    {
    }
    T value;
    T minimum{};
    T maximum{};
    bool ranged = false;
};

// The current values of one configuration section. No lock of its own: the
// owning Configuration locks around it.
class DataStore {
public:
    // Adds a datum; a key that is already present keeps its datum.
    void add(std::shared_ptr<Data> datum)
    {
        Glib::ustring key = datum->key;
        data_.emplace(std::move(key), std::move(datum));
    }

    // A copy of the value. Throws std::out_of_range "No data for key: <key>"
    // and std::bad_cast for a datum of another type.
    template <class T> T get(const Glib::ustring& key) const { return typed<T>(key).value; }

    // Checks `value` against the datum's range and, with `write` and a value
    // that differs from the current one, stores it and marks the store
    // changed. Throws like get and std::out_of_range "DataStore MIN/MAX
    // validation failed!" for a value outside the range.
    template <class T> void set(const Glib::ustring& key, const T& value, bool write)
    {
        TypedData<T>& datum = typed<T>(key);
        if (datum.ranged && (value < datum.minimum || datum.maximum < value))
            throw std::out_of_range("DataStore MIN/MAX validation failed!");
        if (write && !(value == datum.value)) {
            datum.value = value;
            changed_ = true;
        }
    }

    bool isChanged() const { return changed_; }
    void clearChanged() { changed_ = false; }

private:
    template <class T> TypedData<T>& typed(const Glib::ustring& key) const
    {
        auto it = data_.find(key);
        if (it == data_.end())
            throw std::out_of_range("No data for key: " + key);
        auto* datum = dynamic_cast<TypedData<T>*>(it->second.get());
        if (!datum)
            throw std::bad_cast();
        return *datum;
    }

    bool changed_ = false;
    std::map<Glib::ustring, std::shared_ptr<Data>> data_;
};

}  // namespace framework
