#include "tessard/src/availability/ChargerStateLogic.hpp"

#include "interfaces/Charging_PowerBoardServices.hpp"
#include "framework/configuration/AtomicFile.hpp"

#include "framework/Logger.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t available = 1;
constexpr std::uint32_t unavailable = 0;
constexpr std::uint32_t authorised = 1;
constexpr std::uint32_t noSession = 0;
constexpr std::uint32_t preparing = 2;  // connector Status
constexpr const char* preparingError =
    "Availability can not be changed to disabled while in charging status preparing";

// The value that reading one decimal integer from `text` gives: leading white
// space skipped; nothing but white space: -1; no digits: 0; clamped to 32 bits.
std::int32_t parseState(const std::string& text)
{
    auto it = std::find_if(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
    if (it == text.end())
        return -1;
    const std::string rest(it, text.end());
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(rest.c_str(), &end, 10);
    if (end == rest.c_str())
        return 0;
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace

ChargerStateLogic::ChargerStateLogic(Charging::Charging_PowerBoardServices& board)
    : ChargerStateLogic(board, getAvailabilityStatePath())
{
}

ChargerStateLogic::ChargerStateLogic(Charging::Charging_PowerBoardServices& board, std::string stateFile)
    : board_(board), stateFile_(std::move(stateFile))
{
    availabilityState_ = loadAvailabilityState();
}

ChargerStateLogic::~ChargerStateLogic() { shutdown(); }

std::string ChargerStateLogic::getAvailabilityStatePath()
{
    const char* directory = std::getenv("STATE_DIRECTORY");
    if (directory == nullptr)
        return "/var/lib/evse/tessard/availabilityState";
    return std::string(directory) + "/availabilityState";
}

std::uint32_t ChargerStateLogic::changeAvailability(std::uint32_t state)
{
    std::vector<std::string> keys;
    std::uint32_t result = 1;
    {
        std::lock_guard<std::mutex> action(actionMutex_);
        if (state != availabilityState_.load()) {
            result = applyLocked(state, keys);
            if (result == 1) {
                storeAvailabilityState(state);
                availabilityState_ = state;
                keys.push_back("AvailabilityState");
            }
        }
        // A change in effect ends a waiting change to unavailable: cancelled
        // by 1, fulfilled by 0. Otherwise the waiter would still make the
        // connector unavailable when the session ends.
        if (result == 1) {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (changeScheduled_.exchange(false)) {
                WALLBOX_LOG(LOG_INFO, "Scheduled availability change dropped by a change to %u", state);
                keys.push_back("AvailabilityChangeScheduled");
            }
        }
    }
    report(std::move(keys));
    return result;
}

std::uint32_t ChargerStateLogic::applyAvailability(std::uint32_t state)
{
    std::vector<std::string> keys;
    std::uint32_t result = 0;
    {
        std::lock_guard<std::mutex> action(actionMutex_);
        result = applyLocked(state, keys);
    }
    report(std::move(keys));
    return result;
}

std::uint32_t ChargerStateLogic::applyLocked(std::uint32_t state, std::vector<std::string>& keys)
{
    if (state == available) {
        bool isAuthorised = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            isAuthorised = authStatus_ == authorised;
        }
        switchCharger(isAuthorised);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (connectorStatus_ == preparing)
            throw std::logic_error(preparingError);
        if (sessionStatus_ != noSession) {
            // Checked and scheduled under one lock: a session end that comes
            // right after is seen by the waiter.
            if (changeScheduled_ || stopping_)
                return 0;
            if (!waiter_.joinable())
                waiter_ = std::thread([this] { waitForSessionEnd(); });
            changeScheduled_ = true;
            sessionEndsAtSchedule_ = sessionEnds_;
            keys.push_back("AvailabilityChangeScheduled");
            return 0;
        }
    }
    switchCharger(false);
    return 1;
}

void ChargerStateLogic::reapplyAvailability()
{
    std::lock_guard<std::mutex> action(actionMutex_);
    bool enable = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        enable = availabilityState_ == available && authStatus_ == authorised;
    }
    switchCharger(enable);
}

void ChargerStateLogic::switchCharger(bool enable)
{
    // Pending until the command has succeeded: a failure leaves it set.
    switchPending_ = true;
    if (enable)
        board_.enableCharger();
    else
        board_.disableCharger();
    switchPending_ = false;
}

void ChargerStateLogic::resendPendingSwitch()
{
    if (!switchPending_)
        return;
    std::lock_guard<std::mutex> action(actionMutex_);
    bool enable = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopping_ || !switchPending_)
            return;
        // What the stored state asks for now; a change to unavailable that
        // waits for the session's end keeps the charger as it is until then.
        enable = availabilityState_ == available && authStatus_ == authorised;
    }
    WALLBOX_LOG(LOG_INFO, "Charger %s not acknowledged by the PowerBoard - sending it again",
                 enable ? "enable" : "disable");
    try {
        switchCharger(enable);
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_WARNING, "Sending the charger %s again failed: %s", enable ? "enable" : "disable",
                     error.what());
    }
}

void ChargerStateLogic::onChargingAuthStatusChanged(std::uint32_t status)
{
    std::lock_guard<std::mutex> action(actionMutex_);
    bool enable = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (status == authStatus_)
            return;
        authStatus_ = status;
        if (status == authorised && availabilityState_ == available)
            enable = true;
        else if (status != 0)
            return;  // nothing changes at the board
    }
    switchCharger(enable);
}

void ChargerStateLogic::onChargingSessionStatusChanged(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (status == sessionStatus_)
        return;
    sessionStatus_ = status;
    if (status == noSession) {
        ++sessionEnds_;  // seen by the waiter even if a new session starts before it runs
        sessionChanged_.notify_all();
    }
}

void ChargerStateLogic::onConnectorStatusChanged(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    connectorStatus_ = status;
}

void ChargerStateLogic::waitForSessionEnd()
{
    // Needs stateMutex_.
    const auto due = [this] {
        return changeScheduled_ && (sessionStatus_ == noSession || sessionEnds_ != sessionEndsAtSchedule_);
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(stateMutex_);
            sessionChanged_.wait(lock, [&] { return stopping_ || due(); });
            if (stopping_)
                return;
        }
        std::vector<std::string> keys;
        {
            std::lock_guard<std::mutex> action(actionMutex_);
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                if (stopping_)
                    return;
                if (!due())
                    continue;  // dropped while this thread waited for the board
            }
            WALLBOX_LOG(LOG_DEBUG, "Session stopped; Disabling charger!");
            try {
                switchCharger(false);
            } catch (const std::exception& error) {
                // Unavailable all the same: the board set-up re-applies the
                // stored state once the board answers again.
                WALLBOX_LOG(LOG_ERR, "Disabling the charger at the end of the session failed: %s", error.what());
            }
            storeAvailabilityState(unavailable);
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                changeScheduled_ = false;
                availabilityState_ = unavailable;
            }
            keys = {"AvailabilityState", "AvailabilityChangeScheduled"};
        }
        report(std::move(keys));
    }
}

void ChargerStateLogic::setChangedKeysCallback(ChangedKeysCallback callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex_);
    changedKeysCallback_ = std::move(callback);
}

void ChargerStateLogic::report(std::vector<std::string> keys)
{
    if (keys.empty())
        return;
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (!changedKeysCallback_)
        return;
    try {
        changedKeysCallback_(std::move(keys));
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_ERR, "Availability changed-keys callback failed: %s", error.what());
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Availability changed-keys callback failed with an unknown exception");
    }
}

void ChargerStateLogic::shutdown()
{
    std::thread waiter;
    {
        // The action lock keeps the waiter from storing the same change at
        // the same time: both would write the one temporary file.
        std::lock_guard<std::mutex> action(actionMutex_);
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!stopping_ && changeScheduled_) {
            WALLBOX_LOG(LOG_DEBUG, "availability change was scheduled, disabling it! ... ");
            storeAvailabilityState(unavailable);  // takes effect at the next start
            changeScheduled_ = false;
        }
        stopping_ = true;
        waiter = std::move(waiter_);
    }
    sessionChanged_.notify_all();
    {
        // Waits for a running report; none is made afterwards.
        std::lock_guard<std::mutex> lock(callbackMutex_);
        changedKeysCallback_ = nullptr;
    }
    if (!waiter.joinable())
        return;
    if (waiter.get_id() == std::this_thread::get_id())
        waiter.detach();  // shut down from the waiter's own report
    else
        waiter.join();
}

std::uint32_t ChargerStateLogic::loadAvailabilityState() const
{
    std::error_code status;
    if (!std::filesystem::exists(stateFile_, status) || status)
        return available;
    std::string text;
    try {
        std::ifstream in(stateFile_);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            text.clear();
    } catch (const std::exception& error) {
        // Unreadable (a directory, an I/O error): nothing can be read.
        WALLBOX_LOG(LOG_WARNING, "Availability state file %s unreadable: %s", stateFile_.c_str(), error.what());
        text.clear();
    }
    const std::uint32_t state = static_cast<std::uint32_t>(parseState(text));
    WALLBOX_LOG(LOG_INFO, "Availability state %u read from %s", state, stateFile_.c_str());
    return state;
}

void ChargerStateLogic::storeAvailabilityState(std::uint32_t state) const
{
    const std::string error =
        framework::configuration::writeFileAtomically(stateFile_, std::to_string(static_cast<std::int32_t>(state)));
    if (!error.empty()) {
        WALLBOX_LOG(LOG_WARNING, "Failed to store availability state");
        WALLBOX_LOG(LOG_DEBUG, "Availability state file %s: %s", stateFile_.c_str(), error.c_str());
    }
}

}  // namespace PowerBoardManager
