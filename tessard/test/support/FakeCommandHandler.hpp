#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>
#include <kex/Units.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessardtest {

using Clock = std::chrono::steady_clock;

// One call of the fake that stands for an exchange on the line.
struct Exchange {
    std::string command;   // KEX word, e.g. "curr_lim"
    std::string argument;  // argument text as the real handler would send it; empty when none
    Clock::time_point start;
    Clock::time_point end;
    bool failed = false;
    std::thread::id thread;
};

// Stand-in for Kex::CommandHandler<CommunicationServices::Uart> with the same
// method names. Each command or query is recorded as one Exchange with time
// stamps; failures, the length of an exchange, a gate that holds exchanges
// back and the returned records are scripted. Thread-safe, so that a test
// can inspect it while the command worker uses it.
class FakeCommandHandler {
public:
    using ReadTimeout = std::chrono::duration<std::uint32_t, std::milli>;

    FakeCommandHandler() = default;
    FakeCommandHandler(const std::string& port, ReadTimeout timeout);
    ~FakeCommandHandler();

    // --- scripting ---
    // The next `times` exchanges of `command` ("" for any) throw `error`;
    // a negative count means every one.
    void fail(const std::string& command, std::exception_ptr error, int times = -1);
    void clearFailures();
    // Every exchange lasts at least this long.
    void setExchangeDuration(std::chrono::milliseconds duration);
    // While closed, exchanges wait inside the fake until open() is called.
    void closeGate();
    void openGate();
    // Waits until `count` exchanges have started (up to `timeout`).
    bool waitForStarted(std::size_t count, std::chrono::milliseconds timeout) const;
    // Called from the destructor (e.g. to note when the port would close).
    void onDestroy(std::function<void()> action);
    // Runs `action` once, right after the next exchange of `command` ended
    // (on the thread that made it, outside the fake's lock): what the board
    // does as that command reaches it.
    void onCommand(const std::string& command, std::function<void()> action);

    Kex::VersionInfo versionInfo;
    Kex::BasicInfo basicInfo;
    Kex::ConfigStatusExtended configStatus;
    Kex::EvseStatusExtended evseStatus;
    Kex::ChargeInfo chargeInfo;

    // --- inspection ---
    std::vector<Exchange> exchanges() const;
    std::vector<std::string> commands() const;  // word or word + "," + argument, in order
    int maxConcurrentExchanges() const;
    std::vector<std::string> localCalls() const;  // "crc=1", "ack=0", ...
    std::set<std::thread::id> callingThreads() const;
    // Port and read timeout of the last fake made with the port constructor
    // (the way CommunicationHandler opens its own).
    static std::pair<std::string, ReadTimeout> lastOpened();

    // --- the command handler's methods ---
    void enableCharger();
    void disableCharger();
    void setChargerEnabledAfterLostCommunication();
    void setChargerDisabledAfterLostCommunication();
    void setChargerEnabledAfterVehicleDisconnect();
    void enablePowerBoardCrcUsage();
    void disablePowerBoardCrcUsage();
    void enableCommunicationTimeout();
    void enableAcknowledgment();
    void unlockConnector();
    void setVoltageTolerances(const Kex::VoltageTolerances& tolerances);
    void triggerPowerBoardReset();
    void setCommunicationTimeout(const Units::Time& timeout);
    void setStreamedStatusInterval(const Units::Time& interval);
    void setCurrentLimit(const Units::Current& current);
    void setDefaultCurrentLimit(const Units::Current& current);  // checks the range as the library does
    void setComBoardStatus(const std::set<Kovanta_ChargePlatform::ComBoardStatus>& statuses);
    void setDimmingFactor(const Units::Percent& factor);
    void setSoftDipSwitches(const Kex::SoftDipSwitches& switches);
    void setRandomisedDelayRange(const Units::Time& range);
    void setSkipRandomisedDelay();
    void notifySystemTimeUpdated();
    Kex::ChargeInfo getChargeInfo();
    Kex::Statistics getStatistics();
    Kex::VersionInfo getVersionInfo();
    Kex::ConfigStatusExtended getConfigStatusExtended();
    Kex::EvseStatusExtended getEvseStatusExtended();
    Kex::EvseStatusExtended getEvseStatusExtended(Kovanta_ChargePlatform::InstallationRegionCode region);
    Kex::BasicInfo getBasicInfo();
    void setLocalCrcUsage(bool enabled);
    void setLocalAckUsage(bool enabled);

private:
    void exchange(const std::string& command, const std::string& argument = {});
    std::exception_ptr takeFailure(const std::string& command);  // under mutex_

    struct Failure {
        std::string command;
        std::exception_ptr error;
        int remaining;
    };

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::vector<Failure> failures_;
    std::chrono::milliseconds duration_{0};
    bool gateOpen_ = true;
    std::vector<Exchange> exchanges_;
    std::size_t started_ = 0;
    int active_ = 0;
    int maxActive_ = 0;
    std::vector<std::string> localCalls_;
    std::set<std::thread::id> threads_;
    std::function<void()> onDestroy_;
    std::map<std::string, std::function<void()>> onCommand_;
};

}  // namespace tessardtest
