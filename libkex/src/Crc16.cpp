#include <kex/Crc16.hpp>

namespace Kex {

// CRC-16/XMODEM one byte at a time without a table: the eight bit steps of
// polynomial 0x1021 folded into shifts and XORs (x^16 + x^12 + x^5 + 1).
// Same result as the bitwise register, a fraction of the cost per reply.
std::uint16_t crc16(std::string_view data) noexcept
{
    unsigned int crc = 0x0000;
    for (const char c : data) {
        unsigned int x = ((crc >> 8) ^ static_cast<unsigned char>(c)) & 0xffu;
        x ^= x >> 4;
        crc = ((crc << 8) ^ (x << 12) ^ (x << 5) ^ x) & 0xffffu;
    }
    return static_cast<std::uint16_t>(crc);
}

}  // namespace Kex
