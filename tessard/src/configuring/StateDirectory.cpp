/*
 * Picks the state directory: a non-empty argument wins over the environment.
 */
#include "tessard/src/configuring/StateDirectory.hpp"

#include <cstdlib>
#include <stdexcept>

namespace configuring {

std::string stateDirectory(const std::string& given)
{
    if (!given.empty())
        return given;
    const char* directory = std::getenv("STATE_DIRECTORY");
    // A variable set to empty text counts as not set.
    if (directory == nullptr || *directory == '\0')
        throw std::logic_error("STATE_DIRECTORY is not set");
    return directory;
}

}  // namespace configuring
