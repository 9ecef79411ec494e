#pragma once

#include <kex/Crc16.hpp>

#include <string>

namespace kextest {

// A response frame as the board sends it with CRC on: the data, ":", the
// CRC-16 of the data in decimal, the footer.
inline std::string withCrc(const std::string& data, const std::string& footer)
{
    return data + ":" + std::to_string(Kex::crc16(data)) + footer;
}

}  // namespace kextest
