#pragma once

#include "tessard/src/communication/PowerBoardCheckerCommunicator.hpp"
#include "tessard/src/streams/UpdateStreamer.hpp"
#include "tessard/src/streams/UpdateStreamingConfig.hpp"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace PowerBoardManager {

// The four periodic updates of the board state, each on a thread of its
// own once startUpdating() has been called:
//   1. charge information (chargeUpdateInterval),
//   2. EVSE status (evseUpdateInterval),
//   3. configuration status, then PowerBoardSetup::applySettings
//      (configUpdateInterval),
//   4. the board's system time (systemTimeUpdateInterval).
// A failed update calls PowerBoardSetup::establishCommunication on its
// stream's thread. Each update holds its own reference to the handler.
//
// The PowerBoard owns the manager and wires pauseUpdating/resumeUpdating
// into the board set-up. Destruction stops every stream (also a paused one)
// and joins the threads; a stream inside establishCommunication ends once
// the set-up has been destroyed (PowerBoardSetup::destroy) or the link works.
class UpdateStreamManager {
public:
    // Creates the four streams; starts no thread. Negative intervals are
    // logged as a warning and disable their stream. `afterStatusPoll` (may
    // be empty) runs on the EVSE status stream's thread after each status
    // update that succeeded, `afterChargePoll` likewise on the charge
    // information stream's, `afterClockSet` on the system time stream's
    // after each clock set; what they throw counts as a failed update.
    UpdateStreamManager(std::shared_ptr<PowerBoardCheckerCommunicator> handler, const UpdateStreamingConfig& config,
                        std::function<void()> afterStatusPoll = {}, std::function<void()> afterChargePoll = {},
                        std::function<void()> afterClockSet = {});
    ~UpdateStreamManager();

    UpdateStreamManager(const UpdateStreamManager&) = delete;
    UpdateStreamManager& operator=(const UpdateStreamManager&) = delete;

    // Appends a stream (before startUpdating); a failed update re-establishes
    // the link through the board set-up.
    void addStream(UpdateStreamer::Update update, std::int32_t interval_ms);

    // Starts one thread per stream, in order. A second call, or one after
    // stopUpdating, does nothing.
    void startUpdating();
    // Stops every stream (also a paused one) and joins the threads: no
    // update runs once it returns. Idempotent; the destructor calls it.
    // Same thread as startUpdating.
    void stopUpdating();
    // Holds every stream before its next update; returns when no update of
    // them runs any more.
    void pauseUpdating();
    void resumeUpdating();
    // The EVSE status stream's next update now (see UpdateStreamer::wake).
    void pollStatusNow();

private:
    std::vector<std::unique_ptr<UpdateStreamer>> streamers_;
    std::vector<std::thread> threads_;  // one per streamer once started
    bool stopped_ = false;
};

}  // namespace PowerBoardManager
