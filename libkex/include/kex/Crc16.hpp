#pragma once

#include <cstdint>
#include <string_view>

namespace Kex {

// CRC-16 of the KEX link (CRC-16/XMODEM): polynomial 0x1021, initial value 0,
// not reflected, no final XOR; computed without a table. crc16("123456789") is
// 0x31C3 (12739); an empty text gives 0.
std::uint16_t crc16(std::string_view data) noexcept;

}  // namespace Kex
