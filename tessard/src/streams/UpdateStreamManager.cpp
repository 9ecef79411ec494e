/*
 * Sets up the periodic polls of the board and runs each on a thread of its own. The constructor
 * only fills streamers_; startUpdating() then starts one thread per entry, and stopUpdating() ends
 * them for good, since stopped_ is never cleared. A poll that throws skips the rest of its update,
 * its follow-up callback included, and its streamer then calls
 * PowerBoardSetup::establishCommunication().
 */
#include "tessard/src/streams/UpdateStreamManager.hpp"

#include "tessard/src/setup/PowerBoardSetup.hpp"

#include "framework/Logger.hpp"

namespace PowerBoardManager {

namespace {
// Position in streamers_, set by the order of the addStream() calls in the constructor: a stream
// added ahead of the EVSE status one would make pollStatusNow() wake the wrong stream.
constexpr std::size_t statusStream = 1;
}

UpdateStreamManager::UpdateStreamManager(std::shared_ptr<PowerBoardCheckerCommunicator> handler,
                                         const UpdateStreamingConfig& config, std::function<void()> afterStatusPoll,
                                         std::function<void()> afterChargePoll, std::function<void()> afterClockSet)
{
    WALLBOX_LOG(LOG_DEBUG, "Add update stream for charging status.");
    addStream(
        [handler, afterChargePoll = std::move(afterChargePoll)] {
            handler->triggerUpdateChargeInfo();
            if (afterChargePoll)
                afterChargePoll();
        },
        config.chargeUpdateInterval);
    WALLBOX_LOG(LOG_DEBUG, "Add update stream for EVSE status.");
    addStream(
        [handler, afterStatusPoll = std::move(afterStatusPoll)] {
            handler->triggerUpdateEvseStatus();
            if (afterStatusPoll)
                afterStatusPoll();
        },
        config.evseUpdateInterval);
    WALLBOX_LOG(LOG_DEBUG, "Add update stream for config status.");
    addStream(
        [handler] {
            // Its limit judged as the reading comes in, against what the
            // board acknowledged up to then.
            handler->readConfigStatus([] { PowerBoardSetup::checkPolledLimit(); });
            PowerBoardSetup::applySettings();
        },
        config.configUpdateInterval);
    WALLBOX_LOG(LOG_DEBUG, "Add updates for PB system time.");
    addStream(
        [handler, afterClockSet = std::move(afterClockSet)] {
            handler->notifySystemTimeUpdated();
            if (afterClockSet)
                afterClockSet();
        },
        config.systemTimeUpdateInterval);
}

UpdateStreamManager::~UpdateStreamManager() { stopUpdating(); }

void UpdateStreamManager::stopUpdating()
{
    if (stopped_)
        return;
    stopped_ = true;
    WALLBOX_LOG(LOG_INFO, "Stopping fetching status updates periodically.");
    // All streams are told to stop before the first join, so none goes on polling while another's
    // thread is waited for.
    for (auto& streamer : streamers_)
        streamer->stop();
    for (auto& thread : threads_)
        thread.join();
}

void UpdateStreamManager::addStream(UpdateStreamer::Update update, std::int32_t interval_ms)
{
    // Without a wait between them the updates would follow each other as
    // fast as the link allows; such a stream is off instead.
    if (interval_ms < 0)
        WALLBOX_LOG(LOG_WARNING, "Update interval of %d ms is negative - stream disabled", interval_ms);
    // A disabled stream takes its place in the list too, so statusStream stays right; an interval
    // of 0 disables it as well, without the warning.
    streamers_.push_back(std::make_unique<UpdateStreamer>(std::move(update), interval_ms,
                                                          [] { PowerBoardSetup::establishCommunication(); }));
}

void UpdateStreamManager::startUpdating()
{
    if (!threads_.empty() || stopped_)
        return;
    for (auto& streamer : streamers_)
        threads_.emplace_back([raw = streamer.get()] { raw->run(); });
}

void UpdateStreamManager::pauseUpdating()
{
    // Each pause() waits for that stream's running update, so an update must not call this itself:
    // its thread already holds the mutex that pause() locks.
    for (auto& streamer : streamers_)
        streamer->pause();
}

void UpdateStreamManager::resumeUpdating()
{
    for (auto& streamer : streamers_)
        streamer->resume();
}

void UpdateStreamManager::pollStatusNow()
{
    // The second stream, as the constructor adds them.
    if (streamers_.size() > statusStream)
        streamers_[statusStream]->wake();
}

}  // namespace PowerBoardManager
