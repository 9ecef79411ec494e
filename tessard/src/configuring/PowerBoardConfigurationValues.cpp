/*
 * Checks settings for the power board and writes the accepted ones into the data store's
 * configuration record. Each public function passes a lambda to modifyPowerBoardConfiguration, and
 * inside it the apply overload for the value's type finds the field by its key. A check runs
 * before its field is assigned and throws on a bad value. The single-value functions let that
 * exception through as it is, while the list function turns it into InvalidConfiguration. Order
 * within a list matters, because a tolerance is checked against the region recorded at that
 * moment.
 */
#include "tessard/src/configuring/PowerBoardConfigurationValues.hpp"

#include "tessard/src/datastore/RegionTolerances.hpp"

#include <kex/Limits.hpp>
#include "framework/Logger.hpp"

#include <charconv>
#include <stdexcept>
#include <variant>

namespace PowerBoardManager {

using Kovanta_ChargePlatform::InstallationRegionCode;

namespace {

// Limits in mA, both ends allowed. This pair bounds OperatorCurrentLimit and
// UponLostComCurrentLimit alike, so a change here moves both.
const Units::Current minOperatorCurrentLimit{6000};
const Units::Current maxOperatorCurrentLimit{32000};
const Units::Current minAsymmetricCurrentLimit{16000};
const Units::Current maxAsymmetricCurrentLimit{80000};

[[noreturn]] void outOfRange(const std::string& key)
{
    throw std::out_of_range("Value for " + key + " is out of range.");
}

// A number as the caller sent it: integers in decimal, doubles in their
// shortest exact form (0.5 stays 0.5, -1 mA stays -1).
std::string numberText(std::int32_t value)
{
    return std::to_string(value);
}

std::string numberText(double value)
{
    char text[32];
    // to_chars writes no terminating zero, so the string is built from the range that ends at
    // written.ptr. The shortest form of a double needs at most 24 characters, so it fits into
    // text.
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// Refuses a value outside minimum..maximum (inclusive) with the text of the
// board library's range error, "value (V) is out of range (MIN-MAX)", but
// with the value as sent rather than cut to an unsigned integer. A NaN is
// outside every range.
template <typename T>
void ensureWithin(T value, T minimum, T maximum)
{
    // Both comparisons are false for a NaN, so it falls through to the throw. Testing value <
    // minimum || value > maximum instead would let it pass.
    if (value >= minimum && value <= maximum)
        return;
    throw std::out_of_range("value (" + numberText(value) + ") is out of range (" + numberText(minimum) + "-" +
                            numberText(maximum) + ")");
}

[[noreturn]] void dimmingFactorNotDouble()
{
    throw std::invalid_argument("DimmingFactor needs to be a double value between \"1.0\" and \"100.0\".");
}

// A current limit in mA where 0 means "none": clears the item or checks the range.
void setOptionalLimit(std::optional<Units::Current>& item, std::int32_t value, const Units::Current& minimum,
                      const Units::Current& maximum)
{
    // Zero has to be caught before the range check, which would refuse it. With bounds 6000 and
    // 32000, 0 empties the item, 5999 throws and leaves it as it was, and 6000 is stored.
    if (value == 0) {
        item.reset();
        return;
    }
    ensureWithin(value, minimum.value, maximum.value);
    item = Units::Current(value);
}

void setTolerance(std::optional<Units::Percent>& item, double value, bool positive, InstallationRegionCode region)
{
    const RegionTolerances tolerances = tolerancesOf(region);
    const Units::Percent only = positive ? tolerances.positive : tolerances.negative;
    // One number serves as both bounds, so just the region's own tolerance passes, compared
    // exactly as a double.
    ensureWithin(value, only.value, only.value);
    item = Units::Percent(value);
    if (region == InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE)
        WALLBOX_LOG(LOG_INFO, positive ? "Postive Tolerance updated minMaxPos_WIDE_RANGE_INPUT_VOLTAGE"
                                        : "negative Tolerance updated minMaxNeg_WIDE_RANGE_INPUT_VOLTAGE");
    WALLBOX_LOG(LOG_INFO, positive ? "Postive Tolerance updated" : "negative Tolerance updated");
}

void apply(PowerBoardConfiguration& c, const std::string& key, bool value)
{
    if (key == "UponEvDisconnectDisabled")
        c.uponEvDisconnectDisabled = value;
    else if (key == "VoltageTolerancesActive")
        c.voltageTolerancesActive = value;
    else if (key == "SkipRandomisedDelay")
        c.skipRandomisedDelay = value;
}

void apply(PowerBoardConfiguration& c, const std::string& key, std::uint32_t value)
{
    if (key == "CommunicationTimeout") {
        c.communicationTimeout = value;
    } else if (key == "UponLostComState") {
        if (value > 1)
            outOfRange(key);
        c.uponLostComState = value;
    } else if (key == "InstallationRegion") {
        // The check has to come before the cast, so that just 0, 1 and 2 become a region code and
        // reach tolerancesOf.
        if (value > 2)
            outOfRange(key);
        const auto region = static_cast<InstallationRegionCode>(value);
        const RegionTolerances tolerances = tolerancesOf(region);
        // The region and its two tolerances change together, replacing tolerances set earlier, so
        // the record does not keep a pair that belongs to another region.
        c.installationRegion = region;
        c.positiveTolerance = tolerances.positive;
        c.negativeTolerance = tolerances.negative;
        WALLBOX_LOG(LOG_DEBUG, "tolerance levels updated for %s", tolerances.name);
    } else if (key == "GridType") {
        if (value > 2)
            outOfRange(key);
        if (value == 2)
            c.gridType.reset();  // the physical DIP switches decide
        else
            c.gridType = value;
    } else if (key == "DimmingFactor") {
        // A whole number inside the range is refused too: 50 sent as an unsigned integer throws,
        // while 50.0 sent as a double reaches the double overload and is stored.
        dimmingFactorNotDouble();
    } else if (key == "RandomisedDelay") {
        c.randomisedDelay = value;
    }
}

void apply(PowerBoardConfiguration& c, const std::string& key, std::int32_t value)
{
    if (key == "OperatorCurrentLimit") {
        setOptionalLimit(c.operatorCurrentLimit, value, minOperatorCurrentLimit, maxOperatorCurrentLimit);
    } else if (key == "AsymmetricCurrentLimit") {
        setOptionalLimit(c.asymmetricCurrentLimit, value, minAsymmetricCurrentLimit, maxAsymmetricCurrentLimit);
    } else if (key == "UponLostComCurrentLimit") {
        // Zero does not clear this key; it is refused like other values below 6000.
        ensureWithin(value, minOperatorCurrentLimit.value, maxOperatorCurrentLimit.value);
        c.uponLostComCurrentLimit = Units::Current(value);
    } else if (key == "DimmingFactor") {
        dimmingFactorNotDouble();
    }
}

void apply(PowerBoardConfiguration& c, const std::string& key, double value)
{
    // Read from the record as it stands now, so an InstallationRegion placed earlier in the same
    // list already decides the tolerance check. With no region recorded, the wide-range one
    // applies.
    const auto region = c.installationRegion.value_or(InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE);
    if (key == "DimmingFactor") {
        ensureWithin(value, Kex::minDimmingFactor.value, Kex::maxDimmingFactor.value);
        c.dimmingFactor = Units::Percent(value);
    } else if (key == "PositiveTolerance") {
        setTolerance(c.positiveTolerance, value, true, region);
    } else if (key == "NegativeTolerance") {
        setTolerance(c.negativeTolerance, value, false, region);
    }
}

// The configuration has no text keys.
void apply(PowerBoardConfiguration&, const std::string&, const std::string&) {}

// Applies one value of `settings`; a refusal becomes InvalidConfiguration
// whose text names the key.
template <typename T>
void applyChecked(PowerBoardConfiguration& c, const std::string& key, const T& value)
{
    try {
        apply(c, key, value);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // Texts from outOfRange and dimmingFactorNotDouble already contain the key and stay as
        // they are. Those from ensureWithin do not, so 5000 for OperatorCurrentLimit gives
        // "OperatorCurrentLimit: value (5000) is out of range (6000-32000)".
        throw configuring::InvalidConfiguration(text.find(key) != std::string::npos ? text : key + ": " + text);
    }
}

}  // namespace

// The argument's type picks the overload, and with it the set of known keys. A plain int literal 1
// for "GridType" would go to the std::int32_t overload, which does not know that key and changes
// nothing.
void setConfigurationValue(DataStorageManager& store, const std::string& key, bool value)
{
    store.modifyPowerBoardConfiguration([&](PowerBoardConfiguration& c) { apply(c, key, value); });
}

void setConfigurationValue(DataStorageManager& store, const std::string& key, std::uint32_t value)
{
    store.modifyPowerBoardConfiguration([&](PowerBoardConfiguration& c) { apply(c, key, value); });
}

void setConfigurationValue(DataStorageManager& store, const std::string& key, std::int32_t value)
{
    store.modifyPowerBoardConfiguration([&](PowerBoardConfiguration& c) { apply(c, key, value); });
}

void setConfigurationValue(DataStorageManager& store, const std::string& key, double value)
{
    store.modifyPowerBoardConfiguration([&](PowerBoardConfiguration& c) { apply(c, key, value); });
}

void setConfigurationValues(DataStorageManager& store, const std::vector<configuring::Setting>& settings)
{
    // One change of the record: a refused value throws out of it, and the
    // record keeps every value it had.
    store.modifyPowerBoardConfiguration([&](PowerBoardConfiguration& c) {
        // The type held in the variant selects the apply overload. Later settings see what earlier
        // ones wrote to c, and a repeated key ends with its last value.
        for (const configuring::Setting& setting : settings)
            std::visit([&](const auto& value) { applyChecked(c, setting.key, value); }, setting.value);
    });
}

}  // namespace PowerBoardManager
