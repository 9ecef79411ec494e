#pragma once

#include "tessard/src/communication/CommandQueue.hpp"
#include "tessard/src/communication/CommunicationConfig.hpp"
#include "tessard/src/communication/CommunicationProcesses.hpp"
#include "tessard/src/communication/PowerBoardCheckerCommunicator.hpp"
#include "tessard/src/datastore/DataStorageManager.hpp"

#include "framework/Logger.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace PowerBoardManager {

// The only path by which tessard talks to its power board. It owns the KEX
// command handler and a command queue served by one worker thread: every
// operation builds a process (CommunicationProcesses), queues it and blocks
// its caller until the worker has run it, so all exchanges happen one after
// the other, paced and retried, whatever the number of calling threads.
//
// CommandHandlerT is Kex::CommandHandler<CommunicationServices::Uart> in the
// daemon; tests put a fake of the same shape in its place. It needs a
// constructor (port, std::chrono::duration<std::uint32_t, std::milli>) and
// the command methods called below.
//
// Owned through std::shared_ptr by the PowerBoard, the update streams and
// the board set-up. Destruction stops the worker after the process it is
// running (with all its attempts) has completed and its caller has been
// answered; processes still queued are dropped and their callers get
// std::future_error (broken promise). The last reference to the command
// handler then closes the serial port.
template <typename CommandHandlerT>
class CommunicationHandler : public PowerBoardCheckerCommunicator {
public:
    using ReadTimeout = std::chrono::duration<std::uint32_t, std::milli>;

    // Opens the serial device `port` through a new command handler whose
    // reads time out after config.kexReadTimeout ms, then starts the worker.
    // A port that does not open throws the port's exception; no worker exists then.
    CommunicationHandler(std::shared_ptr<DataStorageManager> store, const std::string& port,
                         const CommunicationConfig& config)
        : CommunicationHandler(std::make_shared<CommandHandlerT>(port, ReadTimeout(config.kexReadTimeout)),
                               std::move(store), config)
    {
    }

    // Seam: uses `commandHandler` as it is (tests keep a reference to it).
    CommunicationHandler(std::shared_ptr<CommandHandlerT> commandHandler, std::shared_ptr<DataStorageManager> store,
                         const CommunicationConfig& config)
        : commandHandler_(std::move(commandHandler)), store_(std::move(store)), processes_(config)
    {
        // The gap between exchanges is waited for before a process is taken:
        // an input that comes during it (the charger's) goes next.
        queue_.setPace([this] { return processes_.nextExchangeAt(); });
        worker_ = std::thread([this] { queue_.run(); });
    }

    ~CommunicationHandler() override
    {
        queue_.stop();
        worker_.join();
    }

    CommunicationHandler(const CommunicationHandler&) = delete;
    CommunicationHandler& operator=(const CommunicationHandler&) = delete;

    const CommunicationConfig& config() const { return processes_.config(); }

    // Processes waiting behind the one that runs (diagnostics and tests).
    std::size_t queuedProcesses() const { return queue_.size(); }

    // Ahead of the queued polls and settings: what the authorisation asks of
    // the charger (a 0 above all) is the next thing the board hears. A
    // switch-off goes ahead of the reads queued first too (a limit's
    // read-back); an "enable" waits for them.
    void disableCharger() override { command([](CommandHandlerT& h) { h.disableCharger(); }, Urgency::First); }
    void switchCharger(bool enable, const std::function<bool()>& stillWanted, bool& enabled) override
    {
        enabled = enable;
        // `enabled` outlives the process: the caller waits for its outcome.
        command(
            [enable, &stillWanted, &enabled](CommandHandlerT& h) {
                // Decided as the frame goes out: an input that came while the
                // command waited for the board has its say.
                enabled = enable && (!stillWanted || stillWanted());
                if (enabled)
                    h.enableCharger();
                else
                    h.disableCharger();
            },
            enable ? Urgency::Urgent : Urgency::First);
    }
    void holdOrdinaryCommands() override { queue_.hold(); }
    void releaseOrdinaryCommands() override { queue_.release(); }
    void setChargerEnabledAfterLostCommunication() override
    {
        command([](CommandHandlerT& h) { h.setChargerEnabledAfterLostCommunication(); });
    }
    void setChargerDisabledAfterLostCommunication() override
    {
        command([](CommandHandlerT& h) { h.setChargerDisabledAfterLostCommunication(); });
    }
    void setChargerEnabledAfterVehicleDisconnect() override
    {
        command([](CommandHandlerT& h) { h.setChargerEnabledAfterVehicleDisconnect(); });
    }
    void enablePowerBoardCrcUsage() override { command([](CommandHandlerT& h) { h.enablePowerBoardCrcUsage(); }); }
    void disablePowerBoardCrcUsage() override { command([](CommandHandlerT& h) { h.disablePowerBoardCrcUsage(); }); }
    void enableCommunicationTimeout() override { command([](CommandHandlerT& h) { h.enableCommunicationTimeout(); }); }
    void enableAcknowledgment() override { command([](CommandHandlerT& h) { h.enableAcknowledgment(); }); }
    void unlockConnector() override { command([](CommandHandlerT& h) { h.unlockConnector(); }); }

    void setVoltageTolerances(const Kex::VoltageTolerances& tolerances) override
    {
        execute(processes_.createRetryProcess([this, tolerances] {
            processes_.paced([&] {
                if (store_->getKexRevision() > Kovanta_ChargePlatform::KexRevision::Rev0AC)
                    commandHandler_->setVoltageTolerances(tolerances);
                else
                    WALLBOX_LOG(LOG_ERR, "setVoltageTolerances does not work for the current revision Kex revision < AD");
            });
        }));
    }

    void triggerPowerBoardReset() override { command([](CommandHandlerT& h) { h.triggerPowerBoardReset(); }); }
    void setCommunicationTimeout(const Units::Time& timeout) override
    {
        command([timeout](CommandHandlerT& h) { h.setCommunicationTimeout(timeout); });
    }
    void setStreamedStatusInterval(const Units::Time& interval) override
    {
        command([interval](CommandHandlerT& h) { h.setStreamedStatusInterval(interval); });
    }
    LimitSent setCurrentLimitFirst(const Units::Current& current, const std::function<bool()>& stillWanted,
                                   const std::function<void()>& sending,
                                   const std::function<void()>& acknowledged) override
    {
        // Not derived from std::exception: the retry lets it through.
        struct NotWanted {};
        LimitSent outcome = LimitSent::NotSent;
        // Each attempt is decided as the worker takes it, outside the
        // pacing: a limit not sent is no exchange, and one not tried again
        // leaves the next exchange to the switch-off that is wanted now.
        try {
            execute(processes_.createRetryProcess([&, this] {
                if (stillWanted && !stillWanted())
                    throw NotWanted{};
                processes_.paced([&] {
                    if (sending)
                        sending();
                    outcome = LimitSent::Abandoned;
                    commandHandler_->setCurrentLimit(current);
                });
                outcome = LimitSent::Acknowledged;
                if (acknowledged)
                    acknowledged();
            }),
                    Urgency::Urgent);
        } catch (const NotWanted&) {
        }
        return outcome;
    }
    void setDefaultCurrentLimit(const Units::Current& current) override
    {
        command([current](CommandHandlerT& h) { h.setDefaultCurrentLimit(current); });
    }

    void removeComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus status) override
    {
        changeComBoardStatus([status](ComBoardStatusSet& set) { set.erase(status); });
    }
    void addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus status) override
    {
        changeComBoardStatus([status](ComBoardStatusSet& set) { set.insert(status); });
    }

    // Sends `statuses` as the board's whole set of com-board status flags.
    void setComBoardStatus(const std::set<Kovanta_ChargePlatform::ComBoardStatus>& statuses)
    {
        changeComBoardStatus([statuses](ComBoardStatusSet& set) { set = statuses; }, false);
    }

    bool restoreComBoardStatus() override
    {
        std::lock_guard<std::mutex> lock(flagsMutex_);
        const ComBoardStatusSet reported = store_->getComBoardStatus();
        if (!heldFlags_) {
            // A start takes up what the board holds (flag 7 of the last shutdown, say).
            heldFlags_ = reported;
            return false;
        }
        if (reported == *heldFlags_) {
            flagsBehind_ = false;
            return false;
        }
        // A board that does not report its flags would repeat this at every
        // configuration poll: a warning once, then debug lines.
        WALLBOX_LOG(std::exchange(flagsBehind_, true) ? LOG_DEBUG : LOG_WARNING,
                    "PowerBoard reports the com-board flags %s, not the %s set last: setting them again",
                    flagsText(reported).c_str(), flagsText(*heldFlags_).c_str());
        sendComBoardStatusLocked(*heldFlags_);
        return true;
    }

    void setDimmingFactor(const Units::Percent& factor) override
    {
        command([factor](CommandHandlerT& h) { h.setDimmingFactor(factor); });
    }
    void setSoftDipSwitches(const Kex::SoftDipSwitches& switches) override
    {
        command([switches](CommandHandlerT& h) { h.setSoftDipSwitches(switches); });
    }
    void setRandomisedDelayRange(const Units::Time& range) override
    {
        command([range](CommandHandlerT& h) { h.setRandomisedDelayRange(range); });
    }
    void setSkipRandomisedDelay() override { command([](CommandHandlerT& h) { h.setSkipRandomisedDelay(); }); }
    void notifySystemTimeUpdated() override
    {
        command([this](CommandHandlerT& h) {
            // The handler takes the wall clock when it builds the frame: at
            // least these seconds.
            const auto set_s = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
            h.notifySystemTimeUpdated();
            std::lock_guard<std::mutex> lock(systemTimeMutex_);
            if (systemTimeCallback_)
                systemTimeCallback_(static_cast<std::uint64_t>(set_s < 0 ? 0 : set_s));
        });
    }
    void setSystemTimeCallback(std::function<void(std::uint64_t set_s)> callback) override
    {
        std::lock_guard<std::mutex> lock(systemTimeMutex_);
        systemTimeCallback_ = std::move(callback);
    }

    void triggerUpdateChargeInfo() override
    {
        // "statistics" from revision 0AB on; "charge" before (and for "Unknown").
        update<Kex::ChargeInfo>([this] {
            return reportsStatistics(store_->getKexRevision()) ? commandHandler_->getStatistics()
                                                               : commandHandler_->getChargeInfo();
        });
    }
    void triggerUpdateVersionInfo() override
    {
        update<Kex::VersionInfo>([this] { return commandHandler_->getVersionInfo(); });
    }
    void triggerUpdateConfigStatus() override
    {
        update<Kex::ConfigStatusExtended>([this] { return commandHandler_->getConfigStatusExtended(); });
    }
    void readConfigStatus(const std::function<void()>& then) override
    {
        execute([read = readProcess<Kex::ConfigStatusExtended>(
                     [this] { return commandHandler_->getConfigStatusExtended(); }),
                 &then] {
            read();
            then();
        });
    }
    void triggerUpdateEvseStatus() override
    {
        update<Kex::EvseStatusExtended>([this] { return readEvseStatus(); });
    }
    void triggerUpdateBasicInfo() override
    {
        update<Kex::BasicInfo>([this] { return commandHandler_->getBasicInfo(); });
    }
    void requestEvseStatusUpdate() override
    {
        // Nobody waits for this promise: the store holds the outcome.
        queue_.push(CommunicationProcesses::createUpdateProcess(
            readProcess<Kex::EvseStatusExtended>([this] { return readEvseStatus(); }), std::promise<void>()));
    }

    void requestEvseStatusFirst() override
    {
        queue_.pushUrgent(CommunicationProcesses::createUpdateProcess(
            readProcess<Kex::EvseStatusExtended>([this] { return readEvseStatus(); }), std::promise<void>()));
    }

    void requestConfigStatusFirst(std::function<bool()> due, std::function<void()> then) override
    {
        queue_.pushUrgent(configStatusThen(std::move(due), std::move(then)));
    }
    void setSilenceCallback(std::function<void(std::chrono::steady_clock::time_point)> callback) override
    {
        processes_.setSilenceCallback(std::move(callback));
    }
    void setFallbackCallback(std::chrono::steady_clock::duration timeout,
                             std::function<void(std::chrono::steady_clock::duration)> callback) override
    {
        processes_.setFallbackCallback(timeout, std::move(callback));
    }
    void setUnansweredCallback(std::function<void()> callback) override
    {
        processes_.setUnansweredCallback(std::move(callback));
    }

    bool onWorker() const override { return std::this_thread::get_id() == worker_.get_id(); }
    bool answeredBeforeFallback() const override
    {
        // The timing state is the worker's own.
        return onWorker() && processes_.answeredBeforeFallback();
    }
    std::optional<std::chrono::steady_clock::time_point> silentSince() const override
    {
        // The timing state is the worker's own.
        return onWorker() ? processes_.silentSince() : std::nullopt;
    }

    // Queued as well, without pacing or retry: the command handler is used by
    // one thread at a time, and the change applies from the next exchange.
    void setLocalCrcUsage(bool enabled) override
    {
        execute([this, enabled] { commandHandler_->setLocalCrcUsage(enabled); });
    }
    void setLocalAckUsage(bool enabled) override
    {
        execute([this, enabled] { commandHandler_->setLocalAckUsage(enabled); });
    }

private:
    using ComBoardStatusSet = std::set<Kovanta_ChargePlatform::ComBoardStatus>;

    Kex::EvseStatusExtended readEvseStatus()
    {
        if (store_->getKexRevision() <= Kovanta_ChargePlatform::KexRevision::Rev0AC) {
            WALLBOX_LOG(LOG_INFO, "triggerUpdateEvseStatus: KEX < AD");
            return commandHandler_->getEvseStatusExtended();
        }
        WALLBOX_LOG(LOG_INFO, "triggerUpdateEvseStatus: KEX >= AD");
        return commandHandler_->getEvseStatusExtended(store_->getInstallationRegion());
    }

    enum class Urgency { Ordinary, Urgent, First };

    // A read of the configuration status, then `then`, as a process that
    // nobody waits for; left out when `due` says so as it is taken.
    Process configStatusThen(std::function<bool()> due, std::function<void()> then)
    {
        Process read =
            readProcess<Kex::ConfigStatusExtended>([this] { return commandHandler_->getConfigStatusExtended(); });
        return CommunicationProcesses::createUpdateProcess(
            [read = std::move(read), due = std::move(due), then = std::move(then)] {
                if (due && !due())
                    return;
                read();
                if (then)
                    then();
            },
            std::promise<void>());
    }

    // Queues `process` behind the outcome wrapper (an urgent one ahead of
    // the ordinary ones that wait, a first one ahead of all) and waits for
    // its outcome.
    void execute(Process process, Urgency urgency = Urgency::Ordinary)
    {
        // The worker waiting for itself would never wake up.
        if (onWorker())
            throw std::logic_error("Power-board command issued from the command worker itself");
        std::promise<void> promise;
        std::future<void> outcome = promise.get_future();
        Process wrapped = CommunicationProcesses::createUpdateProcess(std::move(process), std::move(promise));
        if (urgency == Urgency::First)
            queue_.pushFirst(std::move(wrapped));
        else if (urgency == Urgency::Urgent)
            queue_.pushUrgent(std::move(wrapped));
        else
            queue_.push(std::move(wrapped));
        outcome.get();
    }

    // A command-call process: one paced call, retried.
    template <typename Call>
    void command(Call call, Urgency urgency = Urgency::Ordinary)
    {
        execute(processes_.createRetryProcess(
                    processes_.createKexCommandCallProcess([this, call] { call(*commandHandler_); })),
                urgency);
    }

    // A data-store update process, retried.
    template <typename Record, typename Query>
    Process readProcess(Query query)
    {
        return processes_.createRetryProcess(
            processes_.createDataStorageUpdateProcess<Record>(std::function<Record()>(std::move(query)), store_));
    }
    // The same, run and waited for.
    template <typename Record, typename Query>
    void update(Query query)
    {
        execute(readProcess<Record>(std::move(query)));
    }

    // Changes the held set (the first change starts from the board's stored
    // one) and sends it whole. Changes follow one another under the flags'
    // lock, so that concurrent changes of different flags build on each
    // other. The set is held before it is sent: one that does not reach the
    // board is sent again by restoreComBoardStatus().
    template <typename Change>
    void changeComBoardStatus(Change change, bool needsStoredSet = true)
    {
        std::lock_guard<std::mutex> lock(flagsMutex_);
        ComBoardStatusSet wanted;
        if (needsStoredSet)
            wanted = heldFlags_ ? *heldFlags_ : store_->getComBoardStatus();  // InvalidData before anything is queued
        change(wanted);
        heldFlags_ = wanted;
        sendComBoardStatusLocked(wanted);
    }

    // The set sent goes into the store at once: the next configuration
    // status may be older. Needs flagsMutex_.
    void sendComBoardStatusLocked(const ComBoardStatusSet& sent)
    {
        execute(processes_.createRetryProcess([this, sent] {
            processes_.paced([&] { commandHandler_->setComBoardStatus(sent); });
            store_->updateComBoardStatus(sent);
        }));
    }

    static std::string flagsText(const ComBoardStatusSet& flags)
    {
        std::string text = "{";
        for (const auto flag : flags)
            text += (text.size() > 1 ? "," : "") + std::to_string(static_cast<int>(flag));
        return text + "}";
    }

    std::shared_ptr<CommandHandlerT> commandHandler_;
    std::shared_ptr<DataStorageManager> store_;
    // Guards the two below; held while a change or a restore of the flags
    // is sent (no process takes it).
    std::mutex flagsMutex_;
    std::optional<ComBoardStatusSet> heldFlags_;  // the flags tessard holds; none until taken up
    bool flagsBehind_ = false;                    // the board reported other flags at the last restore
    std::mutex systemTimeMutex_;  // guards systemTimeCallback_, held while it runs (on the worker)
    std::function<void(std::uint64_t)> systemTimeCallback_;
    CommunicationProcesses processes_;  // read by the processes; outlives the worker
    CommandQueue<Process> queue_;
    std::thread worker_;  // runs queue_.run(); joined by the destructor
};

}  // namespace PowerBoardManager
