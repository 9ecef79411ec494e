#pragma once

#include <kex/Exceptions.hpp>
#include <kex/Units.hpp>

#include <cstdint>

// Limits of the KEX command arguments (all bounds inclusive) and the range
// check that enforces them.
namespace Kex {

inline const Units::Time minCommunicationTimeout{5};
inline const Units::Time maxCommunicationTimeout{300};
inline const Units::Time minStreamedStatusInterval{0};
inline const Units::Time maxStreamedStatusInterval{60};
inline const Units::Time minRandomisedDelayRange{0};
inline const Units::Time maxRandomisedDelayRange{1800};
inline const Units::Percent minDimmingFactor{1.0};
inline const Units::Percent maxDimmingFactor{100.0};

// Lower bound of the default current limit; below it a current limit is sent as 0.
inline const Units::Current minCurrentLimit{6000};
// Bounds of the asymmetric current of the soft DIP switches.
inline const Units::Current minAsymmetricCurrentLimit{16000};
inline const Units::Current maxAsymmetricCurrentLimit{80000};

// Voltage tolerances: while no region is known, and per installation region.
inline const Units::Percent minToleranceDefault{0.0};
inline const Units::Percent maxToleranceDefault{20.0};
inline const Units::Percent minMaxPos_EU{10.0};
inline const Units::Percent minMaxNeg_EU{10.0};
inline const Units::Percent minMaxPos_UK{9.0};
inline const Units::Percent minMaxNeg_UK{9.0};
inline const Units::Percent minMaxPos_WIDE_RANGE_INPUT_VOLTAGE{13.0};
inline const Units::Percent minMaxNeg_WIDE_RANGE_INPUT_VOLTAGE{18.0};

// The board's current maxima, once per process and shared by every command
// handler in it. They start at 32000 mA each and follow what the board
// reports. maxCurrentLimit() is always the smaller of the DIP-switch maximum
// and the supported maximum. All functions below may be called from any
// thread; each update replaces its maximum and recomputes maxCurrentLimit()
// in one step, so no reader sees a stale combination.
Units::Current maxCurrentLimit();
Units::Current maxDipSwitchCurrentLimit();
Units::Current maxSupportedCurrentLimit();

// Replace one maximum with the board's report and recompute maxCurrentLimit().
void setMaxDipSwitchCurrentLimit(const Units::Current& current);
void setMaxSupportedCurrentLimit(const Units::Current& current);

// Recompute maxCurrentLimit() from the two reported maxima (the smaller one;
// on a tie the supported maximum).
void recomputeMaxCurrentLimit();

// The three maxima read together, as one consistent snapshot.
struct CurrentMaxima {
    Units::Current maxCurrentLimit;
    Units::Current maxDipSwitchCurrentLimit;
    Units::Current maxSupportedCurrentLimit;
};
CurrentMaxima currentMaxima();

// Sets all three maxima back to their values at load (32000 mA), e.g. when a
// program starts over with a new board.
void restoreCurrentMaxima();

// The number a range failure reports: a current bit for bit as unsigned, a
// time its low 32 bits, a percentage truncated (negative and NaN give 0,
// values above the 32-bit range saturate).
std::uint32_t outOfRangeNumber(const Units::Current& current);
std::uint32_t outOfRangeNumber(const Units::Time& time);
std::uint32_t outOfRangeNumber(const Units::Percent& percent);

// Returns when minimum <= value <= maximum (numbers only), else throws
// Kex::OutOfRange with the three numbers. A NaN percentage is out of range.
template <typename Unit>
void ensureRange(const Unit& value, const Unit& minimum, const Unit& maximum)
{
    if (!(minimum <= value && value <= maximum))
        throw OutOfRange(outOfRangeNumber(value), outOfRangeNumber(minimum), outOfRangeNumber(maximum));
}

}  // namespace Kex
