/*
 * Each what() returns a string literal, so the pointer stays valid even after the exception object
 * is gone.
 */
#include "tessard/src/setup/SetupErrors.hpp"

namespace PowerBoardManager {

const char* InitializationMissing::what() const noexcept
{
    return "Initialization before usage required";
}

const char* RebootPerformed::what() const noexcept
{
    return "Reboot performed";
}

const char* SetupStopped::what() const noexcept
{
    return "Board set-up stopped";
}

}  // namespace PowerBoardManager
