/*
 * Supplies the real clock and host name behind Platform's replaceable functions.
 */
#include "Platform.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace sealsmith {

Platform Platform::system()
{
    return Platform{[] { return std::chrono::system_clock::now(); }, &getHostname};
}

std::string getHostname()
{
    // The zeroed 65th byte ends the string even when a name fills all 64.
    std::array<char, 65> name{};
    if (::gethostname(name.data(), 64) != 0)
        throw std::runtime_error(std::strerror(errno));
    return std::string(name.data());
}

}  // namespace sealsmith
