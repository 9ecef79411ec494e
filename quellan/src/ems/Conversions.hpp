#pragma once

// Conversions of peer values into register values.

#include <algorithm>
#include <cstdint>

namespace ems {

// A magnitude in a 16-bit register: below 0 reads 0, above 65535 reads
// 65535, so an out-of-range value never wraps into a plausible small one.
inline uint16_t saturated16(int64_t value)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 0xFFFF));
}

// A signed value in a 32-bit register: its two's complement (-1 reads
// 0xFFFF 0xFFFF), the low 32 bits.
inline uint32_t twosComplement32(int64_t value)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
}

}  // namespace ems
