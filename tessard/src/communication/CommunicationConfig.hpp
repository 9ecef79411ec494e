#pragma once

#include <cstdint>

namespace PowerBoardManager {

// Timing of the KEX link, filled from the command line. All milliseconds
// except maxRetryNumber.
struct CommunicationConfig {
    std::uint32_t kexInterval = 500;      // least gap from the end of one exchange to the start of the next
    std::uint32_t kexReadTimeout = 2000;  // time-out of every read of the command handler
    std::uint32_t retryInterval = 500;    // back-off base: retryInterval x 2^k after failed attempt k
    std::uint32_t maxRetryNumber = 1;     // repetitions after a failed first attempt
};

}  // namespace PowerBoardManager
