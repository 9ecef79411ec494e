/*
 * Plays the command handler of a power board: commands pass through exchange(), which records
 * them, holds them at a gate and for a set duration, then runs a one-time action and throws a
 * planned failure. Tests plan failures, timing and actions beforehand and read the records
 * afterwards, possibly from other threads, with mutex_ guarding this state. changed_ serves both
 * directions, waking tests that wait for a command to start and commands that wait for the gate.
 * The getters return their preset values only once their exchange has succeeded.
 */
#include "FakeCommandHandler.hpp"

#include <kex/Limits.hpp>

#include <algorithm>

namespace tessardtest {

namespace {
std::mutex openedMutex;  // guards opened
std::pair<std::string, FakeCommandHandler::ReadTimeout> opened;
}  // namespace

FakeCommandHandler::FakeCommandHandler(const std::string& port, ReadTimeout timeout)
{
    std::lock_guard<std::mutex> lock(openedMutex);
    // Kept outside the object, so each construction overwrites the pair, whichever instance it was
    // for.
    opened = {port, timeout};
}

std::pair<std::string, FakeCommandHandler::ReadTimeout> FakeCommandHandler::lastOpened()
{
    std::lock_guard<std::mutex> lock(openedMutex);
    return opened;
}

FakeCommandHandler::~FakeCommandHandler()
{
    // Runs in the destructor's body, while the members still exist.
    if (onDestroy_)
        onDestroy_();
}

// An empty command matches every command. A positive `times` counts down: with 2, the first two
// matching exchanges fail and the third succeeds. With zero or less the failure stays until
// clearFailures().
void FakeCommandHandler::fail(const std::string& command, std::exception_ptr error, int times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back({command, std::move(error), times});
}

void FakeCommandHandler::clearFailures()
{
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
}

void FakeCommandHandler::setExchangeDuration(std::chrono::milliseconds duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    duration_ = duration;
}

// Holds exchanges that have not yet passed the gate; one already waiting out its duration is not
// stopped.
void FakeCommandHandler::closeGate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = false;
}

void FakeCommandHandler::openGate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
}

// Counts exchanges started since construction, not finished ones, so it also returns while the
// gate holds them. False after the timeout.
bool FakeCommandHandler::waitForStarted(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return started_ >= count; });
}

void FakeCommandHandler::onDestroy(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onDestroy_ = std::move(action);
}

std::vector<Exchange> FakeCommandHandler::exchanges() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
}

// Takes no lock itself, since exchanges() locks and returns a copy. Gives "enable" without an
// argument and "ack,1" with one.
std::vector<std::string> FakeCommandHandler::commands() const
{
    std::vector<std::string> result;
    for (const auto& e : exchanges())
        result.push_back(e.argument.empty() ? e.command : e.command + "," + e.argument);
    return result;
}

int FakeCommandHandler::maxConcurrentExchanges() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return maxActive_;
}

std::vector<std::string> FakeCommandHandler::localCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return localCalls_;
}

std::set<std::thread::id> FakeCommandHandler::callingThreads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

// The caller must hold mutex_. The first entry that matches wins, in the order the failures were
// added.
std::exception_ptr FakeCommandHandler::takeFailure(const std::string& command)
{
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (!it->command.empty() && it->command != command)
            continue;
        // Copied before the entry may be erased, which would destroy it.
        std::exception_ptr error = it->error;
        if (it->remaining > 0 && --it->remaining == 0)
            failures_.erase(it);
        return error;
    }
    return nullptr;
}

// The common path of the commands. The record is added at the end, so exchanges() lists them in
// order of completion and leaves out one still held at the gate.
void FakeCommandHandler::exchange(const std::string& command, const std::string& argument)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Exchange record{command, argument, Clock::now(), {}, false, std::this_thread::get_id()};
    threads_.insert(record.thread);
    ++started_;
    maxActive_ = std::max(maxActive_, ++active_);
    // Wakes waitForStarted() before this exchange begins to wait itself.
    changed_.notify_all();
    // Measured from the start, so time at the gate counts: with a duration of 50 ms, a gate opened
    // after 20 ms leaves 30 ms to wait, and one opened after 80 ms leaves none.
    const auto until = record.start + duration_;
    changed_.wait(lock, [&] { return gateOpen_; });
    // The predicate is never true, so notifications for other waiters cannot cut the duration
    // short.
    changed_.wait_until(lock, until, [] { return false; });
    // Looked up after the waits, so a failure planned or cleared while the command was held still
    // takes effect.
    std::exception_ptr error = takeFailure(command);
    record.failed = error != nullptr;
    record.end = Clock::now();
    --active_;
    exchanges_.push_back(record);
    std::function<void()> action;
    if (const auto it = onCommand_.find(command); it != onCommand_.end()) {
        // Moved out and erased, so the action runs for one exchange only.
        action = std::move(it->second);
        onCommand_.erase(it);
    }
    // The action may call back into this object, which would deadlock on the mutex if it were
    // still held. It runs before the failure is thrown, so a failing command triggers it too.
    lock.unlock();
    if (action)
        action();
    if (error)
        std::rethrow_exception(error);
}

// Holds one action per command; a second one set before the command runs replaces the first.
void FakeCommandHandler::onCommand(const std::string& command, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onCommand_[command] = std::move(action);
}

void FakeCommandHandler::enableCharger() { exchange("enable"); }
void FakeCommandHandler::disableCharger() { exchange("disable"); }
// Here 0 stands for enabled and 1 for disabled, the reverse of crc below.
void FakeCommandHandler::setChargerEnabledAfterLostCommunication() { exchange("oasaas", "0"); }
void FakeCommandHandler::setChargerDisabledAfterLostCommunication() { exchange("oasaas", "1"); }
void FakeCommandHandler::setChargerEnabledAfterVehicleDisconnect() { exchange("adud", "0"); }
void FakeCommandHandler::enablePowerBoardCrcUsage() { exchange("crc", "1"); }
void FakeCommandHandler::disablePowerBoardCrcUsage() { exchange("crc", "0"); }
void FakeCommandHandler::enableCommunicationTimeout() { exchange("tocfg", "1"); }
void FakeCommandHandler::enableAcknowledgment() { exchange("ack", "1"); }
void FakeCommandHandler::unlockConnector() { exchange("unlock"); }

void FakeCommandHandler::setVoltageTolerances(const Kex::VoltageTolerances& tolerances)
{
    // Active with tolerances 10 and 5 is recorded as "1,10,5".
    exchange("voltageTolerance", std::to_string(tolerances.active ? 1 : 0) + "," +
                                     std::to_string(static_cast<unsigned>(tolerances.positiveTolerance.value)) + "," +
                                     std::to_string(static_cast<unsigned>(tolerances.negativeTolerance.value)));
}

void FakeCommandHandler::triggerPowerBoardReset() { exchange("varm_boot"); }
void FakeCommandHandler::setCommunicationTimeout(const Units::Time& timeout)
{
    exchange("timeout", std::to_string(timeout.value));
}
void FakeCommandHandler::setStreamedStatusInterval(const Units::Time& interval)
{
    exchange("stream", std::to_string(interval.value));
}
void FakeCommandHandler::setCurrentLimit(const Units::Current& current)
{
    // Integer division drops the rest: 16000 and 16050 both give "160".
    exchange("curr_lim", std::to_string(current.value / 100));
}

void FakeCommandHandler::setDefaultCurrentLimit(const Units::Current& current)
{
    // Stands before the exchange, so a current it throws for is neither recorded nor counted as
    // started.
    Kex::ensureRange(current, Kex::minCurrentLimit, Kex::maxCurrentLimit());
    // Divides by 1000, not by 100 as setCurrentLimit() does: 16000 gives "16" here.
    exchange("curr_lim_def", std::to_string(current.value / 1000));
}

void FakeCommandHandler::setComBoardStatus(const std::set<Kovanta_ChargePlatform::ComBoardStatus>& statuses)
{
    std::uint32_t bits = 0;
    // Each status sets the bit of its number: 0 and 3 give 1 + 8, recorded as "9". Values from 32
    // up are skipped, as shifting a 32-bit value that far is undefined.
    for (auto status : statuses)
        if (static_cast<int>(status) < 32)
            bits |= 1U << static_cast<int>(status);
    // Printed as signed, so a set bit 31 makes the number negative: that bit alone gives
    // "-2147483648".
    exchange("comstatus", std::to_string(static_cast<std::int32_t>(bits)));
}

void FakeCommandHandler::setDimmingFactor(const Units::Percent& factor)
{
    exchange("dimfactor", std::to_string(static_cast<unsigned>(factor.value)));
}

void FakeCommandHandler::setSoftDipSwitches(const Kex::SoftDipSwitches& switches)
{
    // Limits of 32000 and 20000 are recorded as "32,20", followed by the grid type.
    exchange("softdip", std::to_string(switches.maxAllowedCurrentLimit.value / 1000) + "," +
                            std::to_string(switches.maxAllowedAsymCurrentLimit.value / 1000) + "," +
                            std::to_string(switches.gridType));
}

void FakeCommandHandler::setRandomisedDelayRange(const Units::Time& range)
{
    exchange("setrnddelayrange", std::to_string(range.value));
}
void FakeCommandHandler::setSkipRandomisedDelay() { exchange("cancelrnddelay"); }
void FakeCommandHandler::notifySystemTimeUpdated() { exchange("systime"); }

Kex::ChargeInfo FakeCommandHandler::getChargeInfo()
{
    exchange("charge");
    // Locked only now because exchange() takes the same non-recursive mutex. The value is read
    // after the exchange, so a change made by its onCommand action is already in the answer.
    std::lock_guard<std::mutex> lock(mutex_);
    return chargeInfo;
}

Kex::Statistics FakeCommandHandler::getStatistics()
{
    exchange("statistics");
    std::lock_guard<std::mutex> lock(mutex_);
    // Answers from chargeInfo, so a test sets one value for both this and getChargeInfo().
    return chargeInfo;
}

Kex::VersionInfo FakeCommandHandler::getVersionInfo()
{
    exchange("?");
    std::lock_guard<std::mutex> lock(mutex_);
    return versionInfo;
}

Kex::ConfigStatusExtended FakeCommandHandler::getConfigStatusExtended()
{
    exchange("getcfg_ext");
    std::lock_guard<std::mutex> lock(mutex_);
    return configStatus;
}

Kex::EvseStatusExtended FakeCommandHandler::getEvseStatusExtended()
{
    exchange("status_ext");
    std::lock_guard<std::mutex> lock(mutex_);
    return evseStatus;
}

Kex::EvseStatusExtended FakeCommandHandler::getEvseStatusExtended(Kovanta_ChargePlatform::InstallationRegionCode region)
{
    // The argument is not on the wire; recorded so that a test sees the variant.
    exchange("status_ext", "region " + std::to_string(static_cast<int>(region)));
    std::lock_guard<std::mutex> lock(mutex_);
    return evseStatus;
}

Kex::BasicInfo FakeCommandHandler::getBasicInfo()
{
    exchange("getbasicinfo");
    std::lock_guard<std::mutex> lock(mutex_);
    return basicInfo;
}

// Bypasses exchange(): the gate, durations and planned failures do not apply, and the call shows
// up in localCalls() instead of commands(). The calling thread is still noted.
void FakeCommandHandler::setLocalCrcUsage(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    localCalls_.push_back(std::string("crc=") + (enabled ? "1" : "0"));
    threads_.insert(std::this_thread::get_id());
}

void FakeCommandHandler::setLocalAckUsage(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    localCalls_.push_back(std::string("ack=") + (enabled ? "1" : "0"));
    threads_.insert(std::this_thread::get_id());
}

}  // namespace tessardtest
