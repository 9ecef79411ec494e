#pragma once

#include <cstdint>

namespace PowerBoardManager {

// Periods of the four update streams in ms, from the end of one update to
// the start of the next; filled from the command line. 0 disables a stream,
// and so does a negative value (it is logged as a warning).
struct UpdateStreamingConfig {
    std::int32_t evseUpdateInterval = 2000;           // EVSE status ("status_ext")
    std::int32_t chargeUpdateInterval = 2000;         // charge information ("statistics" / "charge")
    std::int32_t configUpdateInterval = 60000;        // configuration status, then the board settings
    std::int32_t systemTimeUpdateInterval = 86400000;  // the board's system time ("systime")
};

}  // namespace PowerBoardManager
