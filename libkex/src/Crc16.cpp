#include <kex/Crc16.hpp>

namespace Kex {

std::uint16_t crc16(std::string_view data) noexcept
{
    std::uint16_t crc = 0x0000;
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        for (int bit = 7; bit >= 0; --bit) {
            const bool feedback = (((crc >> 15) & 1u) ^ ((byte >> bit) & 1u)) != 0;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (feedback)
                crc ^= 0x1021;
        }
    }
    return crc;
}

}  // namespace Kex
