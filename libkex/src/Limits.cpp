/*
 * Keeps the process-wide current maxima in milliamperes and derives the effective maximum as the
 * smaller of the DIP switch maximum and the supported one. The free functions are thin entry
 * points to one shared object, whose public methods take its mutex before they touch the numbers.
 * Both setters recompute the effective maximum under the same lock, so a reader gets three values
 * that belong together. The remaining functions turn unit values into unsigned numbers.
 */
#include <kex/Limits.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace Kex {

namespace {

constexpr std::int32_t initialMaximum_mA = 32000;

// The process-wide current maxima. All three are read and written under one
// lock so that maxCurrentLimit always matches the two reported maxima.
class SharedMaxima {
public:
    CurrentMaxima snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return {Units::Current(max_mA_), Units::Current(dipSwitch_mA_), Units::Current(supported_mA_)};
    }

    void setDipSwitch(std::int32_t current_mA)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dipSwitch_mA_ = current_mA;
        recomputeLocked();
    }

    void setSupported(std::int32_t current_mA)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        supported_mA_ = current_mA;
        recomputeLocked();
    }

    void recompute()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recomputeLocked();
    }

    void restore()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        max_mA_ = dipSwitch_mA_ = supported_mA_ = initialMaximum_mA;
    }

private:
    // The caller must already hold mutex_, which is not recursive. With 20000 and 32000 the result
    // is 20000.
    void recomputeLocked() { max_mA_ = std::min(dipSwitch_mA_, supported_mA_); }

    mutable std::mutex mutex_;  // guards the three maxima below
    std::int32_t max_mA_ = initialMaximum_mA;
    std::int32_t dipSwitch_mA_ = initialMaximum_mA;
    std::int32_t supported_mA_ = initialMaximum_mA;
};

// Function-local, so it is ready whenever another library's initialiser
// already asks for a maximum.
SharedMaxima& sharedMaxima()
{
    static SharedMaxima maxima;
    return maxima;
}

}  // namespace

Units::Current maxCurrentLimit() { return sharedMaxima().snapshot().maxCurrentLimit; }

Units::Current maxDipSwitchCurrentLimit() { return sharedMaxima().snapshot().maxDipSwitchCurrentLimit; }

Units::Current maxSupportedCurrentLimit() { return sharedMaxima().snapshot().maxSupportedCurrentLimit; }

void setMaxDipSwitchCurrentLimit(const Units::Current& current) { sharedMaxima().setDipSwitch(current.value); }

void setMaxSupportedCurrentLimit(const Units::Current& current) { sharedMaxima().setSupported(current.value); }

void recomputeMaxCurrentLimit() { sharedMaxima().recompute(); }

// One snapshot under one lock; separate calls to the single getters may straddle a change by
// another thread.
CurrentMaxima currentMaxima() { return sharedMaxima().snapshot(); }

void restoreCurrentMaxima() { sharedMaxima().restore(); }

// The cast wraps a negative value modulo 2^32, so -1 becomes 4294967295.
std::uint32_t outOfRangeNumber(const Units::Current& current) { return static_cast<std::uint32_t>(current.value); }

std::uint32_t outOfRangeNumber(const Units::Time& time) { return static_cast<std::uint32_t>(time.value); }

std::uint32_t outOfRangeNumber(const Units::Percent& percent)
{
    // A plain cast of a floating-point value outside the target range is undefined, hence the
    // saturating one.
    return Units::detail::saturatingCast<std::uint32_t>(percent.value);
}

}  // namespace Kex
