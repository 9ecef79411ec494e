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
constexpr std::uint32_t noAuthorisation = 0;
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

// The refusal of a change whose file cannot be written; `what` names the
// file's content.
std::runtime_error cannotStore(const char* what, const std::string& path, const std::string& error)
{
    return std::runtime_error(std::string("Cannot store the ") + what + " in " + path + ": " + error +
                              "; nothing was changed");
}

const char* const stateContent = "availability state";
const char* const scheduleContent = "scheduled availability change";

// The content of one of the small state files; nothing when there is no
// file, empty when it cannot be read (logged as `what` "file ... unreadable").
std::optional<std::string> readStoredText(const std::string& path, const char* what)
{
    std::error_code status;
    if (!std::filesystem::exists(path, status) || status)
        return std::nullopt;
    std::string text;
    try {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            text.clear();
    } catch (const std::exception& error) {
        // Unreadable (a directory, an I/O error): nothing can be read.
        WALLBOX_LOG(LOG_WARNING, "%s file %s unreadable: %s", what, path.c_str(), error.what());
        text.clear();
    }
    return text;
}

}  // namespace

ChargerStateLogic::ChargerStateLogic(Charging::Charging_PowerBoardServices& board)
    : ChargerStateLogic(board, getAvailabilityStatePath())
{
}

ChargerStateLogic::ChargerStateLogic(Charging::Charging_PowerBoardServices& board, std::string stateFile)
    : board_(board),
      stateFile_(std::move(stateFile)),
      scheduleFile_(schedulePathOf(stateFile_)),
      unsavedFiles_([this] { return saveFilesLocked(); }, std::chrono::milliseconds(0),
                    framework::DelayedSave::CountFrom::FirstChange),
      writeRetryLook_(framework::DelayedSave::restartStateBackoff().first)
{
    unsavedFiles_.setBackoff(framework::DelayedSave::restartStateBackoff());
    storedState_ = loadAvailabilityState();
    availabilityState_ = storedState_.value_or(available);
    storedSchedule_ = loadSchedule();
    if (!storedSchedule_)
        return;
    if (availabilityState_ != available) {
        // Carried out already: the state was stored before the schedule was
        // cleared. A schedule left beside it would come back with a later
        // change to available.
        std::lock_guard<std::mutex> action(actionMutex_);
        storeFilesLocked();
        return;
    }
    WALLBOX_LOG(LOG_INFO, "Availability change to unavailable scheduled before the restart: carried out when "
                          "morvend reports the end of the session");
    std::lock_guard<std::mutex> lock(stateMutex_);
    changeScheduled_ = true;
    sessionEndsAtSchedule_ = sessionEnds_;
    startWaiterLocked();
}

ChargerStateLogic::~ChargerStateLogic() { shutdown(); }

std::string ChargerStateLogic::getAvailabilityStatePath()
{
    const char* directory = std::getenv("STATE_DIRECTORY");
    if (directory == nullptr)
        return "/var/lib/evse/tessard/availabilityState";
    return std::string(directory) + "/availabilityState";
}

std::string ChargerStateLogic::schedulePathOf(const std::string& stateFile)
{
    return (std::filesystem::path(stateFile).parent_path() / "availabilityChangeScheduled").string();
}

std::uint32_t ChargerStateLogic::changeAvailability(std::uint32_t state)
{
    std::vector<std::string> keys;
    std::uint32_t result = 1;
    {
        std::lock_guard<std::mutex> action(actionMutex_);
        // A state in effect whose write failed goes first: whatever this
        // request is answered, a restart must find what is in effect.
        if (filesBehind_ && !unsavedFiles_.saveChange())
            throw cannotStoreLastWrite();
        if (const std::uint32_t before = availabilityState_.load(); state != before) {
            // On disk before the board switches: a change answered "in
            // effect" must survive a power cut. One the board refuses puts
            // the stored state back.
            const std::optional<std::uint32_t> previous = storedState_;
            bool stored = false;
            const auto store = [&] {
                if (const std::string error = storeAvailabilityState(state); !error.empty())
                    throw cannotStore(stateContent, stateFile_, error);
                stored = true;
                // A schedule beside an available state would make the
                // connector unavailable after the next start.
                if (state == available && storedSchedule_) {
                    if (const std::string error = storeSchedule(false); !error.empty())
                        throw cannotStore(scheduleContent, scheduleFile_, error);
                }
            };
            try {
                result = applyLocked(state, keys, store);
            } catch (...) {
                if (stored)
                    putBackLocked(state, previous);
                throw;
            }
            if (result == 1) {
                availabilityState_ = state;
                keys.push_back("AvailabilityState");
            }
        }
        // A change in effect ends a waiting change to unavailable: cancelled
        // by 1, fulfilled by 0. Otherwise the waiter would still make the
        // connector unavailable when the session ends.
        if (result == 1 && changeScheduled_) {
            const std::string error = storedSchedule_ ? storeSchedule(false) : std::string();
            // Cancelled by 1 (nothing else changed): a schedule left on disk
            // would come back with the next start. Fulfilled by another
            // state, stored already: the next start drops a schedule beside
            // a state that is not available, and the retries clear it.
            if (!error.empty() && state == available)
                throw cannotStore(scheduleContent, scheduleFile_, error);
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                if (changeScheduled_.exchange(false)) {
                    WALLBOX_LOG(LOG_INFO, "Scheduled availability change dropped by a change to %u", state);
                    keys.push_back("AvailabilityChangeScheduled");
                }
            }
            if (!error.empty())
                retryWritesLocked();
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

std::uint32_t ChargerStateLogic::applyLocked(std::uint32_t state, std::vector<std::string>& keys,
                                             const std::function<void()>& takesEffect)
{
    if (state == available) {
        std::optional<std::uint32_t> authorisation;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            authorisation = followedAuthorisationLocked();
        }
        if (takesEffect)
            takesEffect();
        // Unknown: the board's charger stays as it is until gatewarden is read.
        if (authorisation)
            switchCharger(*authorisation == authorised);
        return 1;
    }
    bool sessionMayRun = false;
    std::uint64_t endsAtSchedule = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (connectorStatus_ == preparing)
            throw std::logic_error(preparingError);
        // A session in progress, or one not reported yet.
        sessionMayRun = sessionStatus_ != noSession;
        if (sessionMayRun && (changeScheduled_ || stopping_))
            return 0;
        // Taken with the check: a session end that comes while the schedule
        // is written is seen by the waiter.
        endsAtSchedule = sessionEnds_;
    }
    if (!sessionMayRun) {
        if (takesEffect)
            takesEffect();
        switchCharger(false);
        return 1;
    }
    // On disk before the caller hears "scheduled": one that lived in memory
    // only would be lost with a power cut.
    if (const std::string error = storeSchedule(true); !error.empty())
        throw cannotStore(scheduleContent, scheduleFile_, error);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopping_)
            return 0;  // the file holds it: the next start carries it out
        changeScheduled_ = true;
        sessionEndsAtSchedule_ = endsAtSchedule;
        startWaiterLocked();
    }
    keys.push_back("AvailabilityChangeScheduled");
    return 0;
}

void ChargerStateLogic::startWaiterLocked()
{
    if (!waiter_.joinable())
        waiter_ = std::thread([this] { waitForSessionEnd(); });
}

std::optional<bool> ChargerStateLogic::wantedChargerLocked() const
{
    if (availabilityState_ != available)
        return false;
    const std::optional<std::uint32_t> authorisation = followedAuthorisationLocked();
    if (!authorisation)
        return std::nullopt;
    return *authorisation == authorised;
}

std::optional<std::uint32_t> ChargerStateLogic::followedAuthorisationLocked() const
{
    if (vehicleWaits_ && !(freeChargingAuthorisation_ && authStatus_ == authorised))
        return noAuthorisation;
    if (!authStatus_ && earlierChargeEnded_)
        return noAuthorisation;
    return authStatus_;
}

void ChargerStateLogic::endEarlierCharge(bool vehicleWaits, std::function<void()> waitEnded)
{
    bool endedBefore = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        earlierChargeEnded_ = true;
        // gatewarden's last word was 0: the session before has no
        // authorisation left, and no 0 would come to end a wait.
        endedBefore = vehicleWaits && reportedAuthStatus_ == noAuthorisation;
        vehicleWaits_ = vehicleWaits && !endedBefore;
        vehicleWaitEnded_ = vehicleWaits_ ? std::move(waitEnded) : std::function<void()>();
        withdrawalLogged_ = false;
    }
    if (endedBefore) {
        WALLBOX_LOG(LOG_INFO, "gatewarden's last authorisation is 0: the next one is the vehicle's own");
        if (waitEnded)
            waitEnded();
        return;
    }
    requestWithdrawal();
}

bool ChargerStateLogic::withdrawalWantedLocked() const
{
    return vehicleWaits_ && reportedAuthStatus_ == authorised && !freeChargingAuthorisation_ && authorizerPresent_ &&
           !stopping_;
}

void ChargerStateLogic::requestWithdrawal()
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!withdrawalWantedLocked() || withdrawalWaits_)
            return;
        withdrawalWaits_ = true;
        first = !std::exchange(withdrawalLogged_, true);
    }
    WALLBOX_LOG(first ? LOG_INFO : LOG_DEBUG,
                "Asking gatewarden to withdraw its authorisation: it is the session's before, the vehicle at the "
                "connector waits for one of its own");
    const auto due = [this] {
        std::lock_guard<std::mutex> lock(stateMutex_);
        withdrawalWaits_ = false;
        return withdrawalWantedLocked();
    };
    std::lock_guard<std::mutex> lock(withdrawalMutex_);
    if (withdrawal_) {
        try {
            withdrawal_(due);
            return;
        } catch (const std::exception& error) {
            WALLBOX_LOG(LOG_WARNING, "Asking gatewarden to withdraw its authorisation failed: %s", error.what());
        }
    }
    std::lock_guard<std::mutex> state(stateMutex_);
    withdrawalWaits_ = false;
}

void ChargerStateLogic::setAuthorisationWithdrawal(Withdrawal withdrawal)
{
    std::lock_guard<std::mutex> lock(withdrawalMutex_);
    withdrawal_ = std::move(withdrawal);
}

bool ChargerStateLogic::isVehicleWaiting() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return vehicleWaits_;
}

void ChargerStateLogic::reapplyAvailability()
{
    std::lock_guard<std::mutex> action(actionMutex_);
    std::optional<bool> enable;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        enable = wantedChargerLocked();
    }
    if (!enable) {
        WALLBOX_LOG(LOG_INFO, "Charger left as the PowerBoard has it until gatewarden's authorisation is read");
        return;
    }
    switchCharger(*enable);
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
    std::optional<bool> enable;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopping_ || !switchPending_)
            return;
        // What the stored state asks for now; a change to unavailable that
        // waits for the session's end keeps the charger as it is until then.
        enable = wantedChargerLocked();
    }
    if (!enable)
        return;
    WALLBOX_LOG(LOG_INFO, "Charger %s not acknowledged by the PowerBoard - sending it again",
                 *enable ? "enable" : "disable");
    try {
        switchCharger(*enable);
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_WARNING, "Sending the charger %s again failed: %s", *enable ? "enable" : "disable",
                     error.what());
    }
}

void ChargerStateLogic::onChargingAuthStatusChanged(std::uint32_t status)
{
    std::function<void()> waitEnded;
    {
        std::lock_guard<std::mutex> action(actionMutex_);
        bool enable = false;
        bool unchanged = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            reportedAuthStatus_ = status;
            if (status == noAuthorisation && vehicleWaits_) {
                // The earlier session's authorisation has ended: the next
                // one is the vehicle's own.
                WALLBOX_LOG(LOG_INFO, "Authorisation 0: the vehicle at the connector waits no more for the end of "
                                      "the session before, the next authorisation is its own");
                vehicleWaits_ = false;
                waitEnded = std::move(vehicleWaitEnded_);
                vehicleWaitEnded_ = nullptr;
            }
            if (authStatus_ == status) {
                unchanged = true;
            } else {
                if (!authStatus_)
                    WALLBOX_LOG(LOG_INFO, "Authorisation %u known: the charger follows it from now on", status);
                authStatus_ = status;
                if (status == authorised && availabilityState_ == available) {
                    enable = followedAuthorisationLocked() == authorised;
                    if (!enable)
                        WALLBOX_LOG(LOG_INFO, "Authorisation 1 not followed: it is the session's before, the "
                                              "vehicle at the connector waits for one of its own");
                    unchanged = !enable;
                } else if (status != 0) {
                    unchanged = true;  // nothing changes at the board
                }
            }
        }
        if (!unchanged)
            switchCharger(enable);
    }
    if (waitEnded)
        waitEnded();
    // Asks only for gatewarden's 1 while a vehicle waits.
    requestWithdrawal();
}

void ChargerStateLogic::onAuthorisationWaitOver()
{
    std::lock_guard<std::mutex> action(actionMutex_);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Known: gatewarden has reported, or this came before.
        if (authStatus_)
            return;
        // Not gatewarden's word: a vehicle that waits for an authorisation
        // of its own goes on waiting for gatewarden's 0.
        authStatus_ = noAuthorisation;
    }
    switchCharger(false);
}

void ChargerStateLogic::onChargingSessionStatusChanged(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (sessionStatus_ == status)
        return;
    const bool known = sessionStatus_.has_value();
    sessionStatus_ = status;
    if (status == noSession) {
        if (known)
            ++sessionEnds_;  // seen by the waiter even if a new session starts before it runs
        sessionChanged_.notify_all();
    }
}

void ChargerStateLogic::onConnectorStatusChanged(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    connectorStatus_ = status;
}

void ChargerStateLogic::onAuthorizerPresence(bool present)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    authorizerPresent_ = present;
}

void ChargerStateLogic::onAuthorizedTag(const Charging::AuthorizedTag& tag)
{
    std::lock_guard<std::mutex> action(actionMutex_);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const bool wasFollowed = followedAuthorisationLocked() == authorised;
        freeChargingAuthorisation_ = tag.isFreeCharging();
        // Free charging authorises every vehicle, the waiting one too.
        if (!vehicleWaits_ || wasFollowed || stopping_ || availabilityState_ != available ||
            followedAuthorisationLocked() != authorised)
            return;
    }
    switchCharger(true);
}

void ChargerStateLogic::onPilotState(std::int32_t pilot)
{
    const auto endsSession = [this](bool left) {
        return left && !authorizerPresent_ && authStatus_ != noAuthorisation && !freeChargingAuthorisation_ &&
               !stopping_;
    };
    bool left = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        left = lastPilot_ && (*lastPilot_ == 1 || *lastPilot_ == 2) && pilot == 0;
        lastPilot_ = pilot;
        if (!endsSession(left))
            return;
    }
    std::lock_guard<std::mutex> action(actionMutex_);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!endsSession(left))
            return;  // gatewarden is back, or reported meanwhile
        authStatus_ = noAuthorisation;
    }
    WALLBOX_LOG(LOG_INFO, "The vehicle left while gatewarden is away: its session's authorisation ends, the charger "
                          "is switched off until gatewarden reports again");
    try {
        switchCharger(false);
    } catch (const std::exception& error) {
        // Pending: sent again after the next poll.
        WALLBOX_LOG(LOG_WARNING, "Switching the charger off failed: %s", error.what());
    }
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
            // While a file write waits for its retry, the waiter looks
            // whether it is due every writeRetryLook_.
            if (filesBehind_)
                sessionChanged_.wait_for(lock, writeRetryLook_, [&] { return stopping_ || due(); });
            else
                sessionChanged_.wait(lock, [&] { return stopping_ || due() || filesBehind_; });
            if (stopping_)
                return;
        }
        std::vector<std::string> keys;
        {
            std::lock_guard<std::mutex> action(actionMutex_);
            bool carryOut = false;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                if (stopping_)
                    return;
                carryOut = due();  // else dropped while this thread waited for the board
            }
            if (!carryOut) {
                if (unsavedFiles_.saveIfDue())
                    WALLBOX_LOG(LOG_INFO, "Availability written again: the next start applies %s",
                                nextStartLocked().c_str());
                continue;
            }
            WALLBOX_LOG(LOG_DEBUG, "Session stopped; Disabling charger!");
            try {
                switchCharger(false);
            } catch (const std::exception& error) {
                // Unavailable all the same: the board set-up re-applies the
                // stored state once the board answers again.
                WALLBOX_LOG(LOG_ERR, "Disabling the charger at the end of the session failed: %s", error.what());
            }
            // The state first: a crash between the two writes leaves a
            // schedule beside an unavailable state, which the next start
            // drops. A state that cannot be written keeps the schedule on
            // disk, so that the next start still carries the change out;
            // both are written again when the disk allows (by this thread).
            const bool written = writeFilesLocked(unavailable, false);
            if (!written)
                unsavedFiles_.markDirty();
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                changeScheduled_ = false;
                availabilityState_ = unavailable;
                if (!written)
                    filesBehind_ = true;
            }
            if (!written)
                WALLBOX_LOG(LOG_WARNING,
                            "Availability change to unavailable carried out but not stored (%s: %s): until it is "
                            "written again the next start applies %s",
                            lastWriteFailure_.path.c_str(), lastWriteFailure_.error.c_str(),
                            nextStartLocked().c_str());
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
        // The action lock lets a change that is being carried out finish
        // with both of its files written.
        std::lock_guard<std::mutex> action(actionMutex_);
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            first = !stopping_;
        }
        if (first && filesBehind_ && !unsavedFiles_.saveChange())
            WALLBOX_LOG(LOG_ERR, "Availability state %u not stored at the stop (%s: %s): the next start applies %s",
                        availabilityState_.load(), lastWriteFailure_.path.c_str(), lastWriteFailure_.error.c_str(),
                        nextStartLocked().c_str());
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!stopping_ && changeScheduled_)
            WALLBOX_LOG(LOG_INFO, "Availability change to unavailable stays scheduled for the next start");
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

std::optional<std::uint32_t> ChargerStateLogic::loadAvailabilityState() const
{
    const auto text = readStoredText(stateFile_, "Availability state");
    if (!text)
        return std::nullopt;
    const std::uint32_t state = static_cast<std::uint32_t>(parseState(*text));
    WALLBOX_LOG(LOG_INFO, "Availability state %u read from %s", state, stateFile_.c_str());
    return state;
}

std::string ChargerStateLogic::storeAvailabilityState(std::uint32_t state)
{
    const std::string error =
        framework::configuration::writeFileAtomically(stateFile_, std::to_string(static_cast<std::int32_t>(state)));
    if (!error.empty()) {
        WALLBOX_LOG(LOG_WARNING, "Failed to store availability state");
        WALLBOX_LOG(LOG_DEBUG, "Availability state file %s: %s", stateFile_.c_str(), error.c_str());
        lastWriteFailure_ = {stateContent, stateFile_, error};
    } else {
        storedState_ = state;
    }
    return error;
}

bool ChargerStateLogic::loadSchedule() const
{
    const auto text = readStoredText(scheduleFile_, "Availability schedule");
    if (!text)
        return false;
    // Written as "1" or "0" only; anything else is damaged.
    const auto first = text->find_first_not_of(" \t\r\n");
    const auto last = text->find_last_not_of(" \t\r\n");
    const std::string value = first == std::string::npos ? std::string() : text->substr(first, last - first + 1);
    if (value != "0" && value != "1")
        WALLBOX_LOG(LOG_WARNING, "Availability schedule file %s holds no schedule: nothing is scheduled",
                    scheduleFile_.c_str());
    return value == "1";
}

std::string ChargerStateLogic::storeSchedule(bool scheduled)
{
    const std::string error = framework::configuration::writeFileAtomically(scheduleFile_, scheduled ? "1" : "0");
    if (!error.empty()) {
        WALLBOX_LOG(LOG_WARNING, "Failed to store the scheduled availability change in %s: %s", scheduleFile_.c_str(),
                    error.c_str());
        lastWriteFailure_ = {scheduleContent, scheduleFile_, error};
    } else {
        storedSchedule_ = scheduled;
    }
    return error;
}

bool ChargerStateLogic::writeFilesLocked(std::uint32_t state, bool scheduled)
{
    // An absent state file holds "available".
    if (storedState_.value_or(available) != state && !storeAvailabilityState(state).empty())
        return false;
    return storedSchedule_ == scheduled || storeSchedule(scheduled).empty();
}

framework::DelayedSave::Outcome ChargerStateLogic::saveFilesLocked()
{
    std::uint32_t state = available;
    bool scheduled = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state = availabilityState_;
        scheduled = changeScheduled_;
    }
    if (!writeFilesLocked(state, scheduled))
        return framework::DelayedSave::Outcome::Failed;
    std::lock_guard<std::mutex> lock(stateMutex_);
    filesBehind_ = false;
    return framework::DelayedSave::Outcome::Written;
}

bool ChargerStateLogic::storeFilesLocked()
{
    if (unsavedFiles_.saveChange())
        return true;
    retryWritesLocked();
    return false;
}

void ChargerStateLogic::retryWritesLocked()
{
    unsavedFiles_.markDirty();
    std::lock_guard<std::mutex> lock(stateMutex_);
    filesBehind_ = true;
    if (stopping_)
        return;  // the stop tries once more
    startWaiterLocked();
    sessionChanged_.notify_all();
}

void ChargerStateLogic::putBackLocked(std::uint32_t refused, const std::optional<std::uint32_t>& previous)
{
    std::error_code ignored;
    if (!previous && std::filesystem::remove(stateFile_, ignored))
        storedState_ = std::nullopt;  // there was no file: none again
    if (unsavedFiles_.saveChange())
        return;
    retryWritesLocked();
    if (storedState_.value_or(available) != refused)
        return;  // put back; what lags is a schedule beside it (logged)
    // The file holds a state that is not in effect, and the next start would
    // apply it: written again when the disk allows.
    WALLBOX_LOG(LOG_ERR,
                "Availability state file %s holds %u, which was not put into effect, and cannot be put back to %u "
                "(%s): until it is written again the next start applies %s",
                stateFile_.c_str(), refused, availabilityState_.load(), lastWriteFailure_.error.c_str(),
                nextStartLocked().c_str());
}

std::runtime_error ChargerStateLogic::cannotStoreLastWrite() const
{
    return cannotStore(lastWriteFailure_.content, lastWriteFailure_.path, lastWriteFailure_.error);
}

std::string ChargerStateLogic::nextStartLocked() const
{
    const std::uint32_t state = storedState_.value_or(available);
    std::string text = std::to_string(state);
    if (storedSchedule_ && state == available)
        text += " with a change to unavailable scheduled";
    return text;
}

void ChargerStateLogic::setWriteBackoff(framework::DelayedSave::Backoff backoff)
{
    unsavedFiles_.setBackoff(backoff);
    std::lock_guard<std::mutex> lock(stateMutex_);
    writeRetryLook_ = backoff.first;
    sessionChanged_.notify_all();
}

}  // namespace PowerBoardManager
