#pragma once

// Bit-number encodings of the board (internal to the library): bit n of a
// 64-bit number stands for the enumeration value n.

namespace Kex {

// Calls visit(n) for every set bit n of the number, from bit 0 upward.
template <typename Visit>
void forEachSetBit(unsigned long long number, Visit visit)
{
    for (int bit = 0; number != 0; ++bit, number >>= 1)
        if (number & 1u)
            visit(bit);
}

}  // namespace Kex
