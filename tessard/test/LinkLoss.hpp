#pragma once

// How long tessard takes to report a board that falls silent as lost: the
// waits of the tests that silence the simulated board outlast it.

#include "tessard/src/communication/CommunicationConfig.hpp"

#include <chrono>
#include <cstdint>

namespace tessardtest {

// One exchange with a silent board: every attempt's read, the back-offs
// between them, and the gap before the next exchange.
inline std::chrono::milliseconds silentExchange(const PowerBoardManager::CommunicationConfig& link)
{
    const std::uint32_t attempts = link.maxRetryNumber + 1;
    const std::uint32_t backOffs = link.retryInterval * ((1u << link.maxRetryNumber) - 1);
    return std::chrono::milliseconds(attempts * link.kexReadTimeout + backOffs + link.kexInterval);
}

// The link is reported lost once the exchanges queued as the board fell
// silent (the streams', the charger's, a configuration poll's settings) and
// those of the set-up's first attempt have failed: ten or so, a dozen
// counted here.
inline std::chrono::milliseconds linkLoss(const PowerBoardManager::CommunicationConfig& link)
{
    return 12 * silentExchange(link);
}

}  // namespace tessardtest
