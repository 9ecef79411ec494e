/*
 * Holds typed settings in memory and takes an update either whole or not at all. A key table pairs
 * each name with a D-Bus type and a predicate; setConfiguration runs a request through that table
 * before it writes to the store that getConfiguration and printedValues read. Predicates get a
 * lookup function, so the range of one key can follow the value of another. One mutex covers the
 * store and the update counter, and it is held while the predicates run, so a predicate must use
 * its lookup and not call the object's own methods.
 */
#include "FakeConfiguration.hpp"

#include <cstdint>

namespace tessardtest {

namespace {

using Lookup = FakeConfiguration::Lookup;

// The cast throws std::bad_cast on another type. setConfiguration compares the type string before
// it calls a predicate, so the predicate's own value already matches T.
template <typename T>
T number(const Glib::VariantBase& value)
{
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

FakeConfiguration::Key any(const std::string& type)
{
    return {type, [](const Glib::VariantBase&, const Lookup&) { return true; }};
}

// Both ends count: unsignedUpTo(2) takes 0, 1 and 2.
FakeConfiguration::Key unsignedUpTo(std::uint32_t max)
{
    return {"u", [max](const Glib::VariantBase& v, const Lookup&) { return number<std::uint32_t>(v) <= max; }};
}

// min..max, and 0 when `zeroClears`.
FakeConfiguration::Key current(std::int32_t min, std::int32_t max, bool zeroClears)
{
    // With (6000, 32000, true) the values 0, 6000 and 32000 pass and 5999 fails; with zeroClears
    // false, 0 fails too. The limits are captured by value because the predicate outlives this
    // call.
    return {"i", [=](const Glib::VariantBase& v, const Lookup&) {
                const std::int32_t mA = number<std::int32_t>(v);
                return (zeroClears && mA == 0) || (mA >= min && mA <= max);
            }};
}

// Exactly the tolerance of the installation region (WIDE_RANGE_INPUT_VOLTAGE
// while none is configured).
FakeConfiguration::Key tolerance(const double (&byRegion)[3])
{
    // The array is captured by reference, so it must live as long as the key; the namespace-level
    // tables below do.
    return {"d", [&byRegion](const Glib::VariantBase& v, const Lookup& lookup) {
                const Glib::VariantBase configured = lookup("InstallationRegion");
                // A null variant means the region is neither in the request nor stored, and index
                // 0 is used. In a request, InstallationRegion sorts before both tolerance keys, so
                // its type has been checked by the time it is read here.
                const std::uint32_t region = configured.gobj() ? number<std::uint32_t>(configured) : 0;
                // The bound is tested first to keep the index inside the array. Exact comparison
                // works because the table holds whole numbers, which a double represents exactly.
                return region < 3 && number<double>(v) == byRegion[region];
            }};
}

// Indexed by InstallationRegion: region 1 takes 9.0 in both tables, while region 0 takes 13.0 here
// and 18.0 in the negative one.
const double positiveTolerances[3] = {13.0, 9.0, 10.0};
const double negativeTolerances[3] = {18.0, 9.0, 10.0};

}  // namespace

FakeConfiguration::FakeConfiguration(std::map<std::string, Key> keys) : keys_(std::move(keys)) {}

std::map<std::string, FakeConfiguration::Key> FakeConfiguration::boardKeys()
{
    return {
        {"CommunicationTimeout", any("u")},
        {"UponLostComState", unsignedUpTo(1)},
        {"UponLostComCurrentLimit", current(6000, 32000, false)},
        {"UponEvDisconnectDisabled", any("b")},
        {"DimmingFactor",
         {"d", [](const Glib::VariantBase& v, const Lookup&) {
              // Both ends are allowed. NaN fails both comparisons and is refused.
              const double percent = number<double>(v);
              return percent >= 1.0 && percent <= 100.0;
          }}},
        {"OperatorCurrentLimit", current(6000, 32000, true)},
        {"AsymmetricCurrentLimit", current(16000, 80000, true)},
        {"GridType", unsignedUpTo(2)},
        {"InstallationRegion", unsignedUpTo(2)},
        {"RandomisedDelay", any("u")},
        {"SkipRandomisedDelay", any("b")},
        {"VoltageTolerancesActive", any("b")},
        {"PositiveTolerance", tolerance(positiveTolerances)},
        {"NegativeTolerance", tolerance(negativeTolerances)},
    };
}

std::map<Glib::ustring, Glib::VariantBase> FakeConfiguration::getConfiguration(const std::vector<std::string>& keys)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<Glib::ustring, Glib::VariantBase> found;
    for (const std::string& key : keys) {
        // A key without a stored value, known or not, is left out of the result and raises no
        // error.
        const auto value = values_.find(key);
        if (value != values_.end())
            found[key] = value->second;
    }
    return found;
}

void FakeConfiguration::setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The request comes before the store, so {InstallationRegion: 1, PositiveTolerance: 9.0}
    // passes in one call even when the stored region is 0. It reads values_ without locking
    // because the caller already holds the mutex.
    const Lookup lookup = [&](const std::string& key) {
        const auto given = values.find(key);
        if (given != values.end())
            return given->second;
        const auto stored = values_.find(key);
        return stored != values_.end() ? stored->second : Glib::VariantBase();
    };
    for (const auto& [key, value] : values) {
        const auto entry = keys_.find(key);
        if (entry == keys_.end())
            throw configuring::InvalidConfiguration("Unknown configuration key " + key);
        // Must come before accepts(), whose predicates cast the value to this type.
        if (value.get_type_string() != entry->second.type)
            throw configuring::InvalidConfiguration("Configuration " + key + " takes type " + entry->second.type +
                                                    ", not " + value.get_type_string());
        if (!entry->second.accepts(value, lookup))
            throw configuring::InvalidConfiguration("Value for " + key + " is out of range.");
    }
    // Reached only when no entry threw, which is what keeps a refused request from being stored in
    // part. An empty request gets here too and counts as an update.
    for (const auto& [key, value] : values)
        values_[key] = value;
    ++updates_;
}

std::map<std::string, std::string> FakeConfiguration::printedValues() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> printed;
    // print(false) leaves out type annotations, so an unsigned 5 reads "5" and not "uint32 5".
    for (const auto& [key, value] : values_)
        printed[key] = value.print(false);
    return printed;
}

int FakeConfiguration::updateCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
}

}  // namespace tessardtest
