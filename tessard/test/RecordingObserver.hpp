#pragma once

#include "interfaces/EvseStateObserver.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessardtest {

// An EVSE state observer as the D-Bus side registers it, recording each call
// as a line: "state <charger>/<pilot>", "errors <codes>", "warnings <codes>",
// "link <status>" (codes blank-separated, "-" for none). A closed gate holds
// calls inside the observer until it is opened.
class RecordingObserver : public Interfaces::Generic::EvseStateObserver {
public:
    void updateChargerState(Kovanta_ChargePlatform::ChargerState chargerState,
                            Kovanta_ChargePlatform::PilotState pilotState) override
    {
        record("state " + std::to_string(static_cast<int>(chargerState)) + "/" +
               std::to_string(static_cast<int>(pilotState)));
    }
    void updateChargerLockedByError(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& errors) override
    {
        record("errors " + codes(errors));
    }
    void updateChargerWarning(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& warnings) override
    {
        record("warnings " + codes(warnings));
    }
    void updatePowerBoardCommunicationStatus(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status) override
    {
        record("link " + std::to_string(static_cast<int>(status)));
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::string> takeCalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(calls_, {});
    }
    // Waits until at least `count` calls have been recorded (or entered the gate).
    bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() + waiting_ >= count; });
    }
    std::set<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

    void closeGate()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = false;
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = true;
        changed_.notify_all();
    }

private:
    static std::string codes(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& list)
    {
        if (list.empty())
            return "-";
        std::string text;
        for (const auto code : list)
            text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(code));
        return text;
    }

    void record(std::string call)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return gateOpen_; });
        --waiting_;
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::set<std::thread::id> threads_;
    std::size_t waiting_ = 0;  // calls held at the gate
    bool gateOpen_ = true;
};

}  // namespace tessardtest
