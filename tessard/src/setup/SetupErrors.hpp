#pragma once

#include <exception>

namespace PowerBoardManager {

// The board set-up was used before PowerBoardSetup::init or after destroy.
// what(): "Initialization before usage required".
class InitializationMissing : public std::exception {
public:
    const char* what() const noexcept override;
};

// The board was reset so that changed CRC/ACK settings take effect; the
// set-up run ends and the next one starts at once. what(): "Reboot performed".
class RebootPerformed : public std::exception {
public:
    const char* what() const noexcept override;
};

// A set-up run was ended because the set-up is being destroyed (shutdown).
// what(): "Board set-up stopped".
class SetupStopped : public std::exception {
public:
    const char* what() const noexcept override;
};

}  // namespace PowerBoardManager
