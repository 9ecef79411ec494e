/*
 * Keeps two small files in step with the state in memory and remembers what each of them holds.
 * Both are read once at construction; from then on write() compares the wanted values with the
 * remembered ones and touches the disk for differences alone. save(), run through unsaved_, asks
 * inMemory_ for the values at that moment, so a retry writes the current state and not the one
 * that failed earlier. A failed write leaves the remembered value as it was, which is what makes
 * the next attempt write it again.
 */
#include "tessard/src/availability/AvailabilityFiles.hpp"

#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"
#include "framework/configuration/RegularFile.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t available = 1;

// The value that reading one decimal integer from `text` gives: leading white
// space skipped; nothing but white space: -1; no digits: 0; clamped to 32 bits.
std::int32_t parseState(const std::string& text)
{
    // The unsigned char parameter matters: std::isspace is undefined for negative values, which a
    // damaged file's bytes could give as plain char.
    auto it = std::find_if(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
    if (it == text.end())
        return -1;
    const std::string rest(it, text.end());
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(rest.c_str(), &end, 10);
    if (end == rest.c_str())
        return 0;
    // Trailing text is ignored: "1abc" gives 1. A number too large is held at the limit:
    // "99999999999" gives 2147483647 instead of wrapping round to some other state.
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The content of one of the small state files; nothing when there is no
// file, empty when it cannot be read (logged as `what` "file ... unreadable").
// Only a regular file is read, without waiting: a FIFO at its place would
// otherwise hold the start until a writer came.
std::optional<std::string> readStoredText(const std::string& path, const char* what)
{
    std::string error;
    const std::optional<std::string> text = framework::configuration::readRegularFile(path, error);
    // No text and no error means there is no file. That must stay distinct from an unreadable one,
    // since callers treat absence as the normal default.
    if (text || error.empty())
        return text;
    WALLBOX_LOG(LOG_WARNING, "%s file %s unreadable: %s", what, path.c_str(), error.c_str());
    return std::string();
}

}  // namespace

AvailabilityFiles::AvailabilityFiles(std::string stateFile, std::function<InMemory()> inMemory)
    : stateFile_(std::move(stateFile)),
      scheduleFile_(schedulePathOf(stateFile_)),
      inMemory_(std::move(inMemory)),
      unsaved_([this] { return save(); }, std::chrono::milliseconds(0), framework::DelayedSave::CountFrom::FirstChange),
      retryLook_(framework::DelayedSave::restartStateBackoff().first)
{
    unsaved_.setBackoff(framework::DelayedSave::restartStateBackoff());
    // These become the baseline for write(): a value already on disk is not written again.
    storedState_ = loadState();
    storedSchedule_ = loadSchedule();
}

std::string AvailabilityFiles::schedulePathOf(const std::string& stateFile)
{
    // For example, "/var/lib/evse/tessard/availabilityState" gives
    // "/var/lib/evse/tessard/availabilityChangeScheduled".
    return (std::filesystem::path(stateFile).parent_path() / "availabilityChangeScheduled").string();
}

std::runtime_error AvailabilityFiles::cannotStore(const char* what, const std::string& path, const std::string& error)
{
    return std::runtime_error(std::string("Cannot store the ") + what + " in " + path + ": " + error +
                              "; nothing was changed");
}

std::runtime_error AvailabilityFiles::cannotStoreLastWrite() const
{
    return cannotStore(lastWriteFailure_.content, lastWriteFailure_.path, lastWriteFailure_.error);
}

std::optional<std::uint32_t> AvailabilityFiles::loadState() const
{
    const auto text = readStoredText(stateFile_, "Availability state");
    if (!text)
        return std::nullopt;
    // Empty or unreadable content parses to -1 and becomes 4294967295, which is not 1: a damaged
    // file does not count as available, while an absent one does.
    const std::uint32_t state = static_cast<std::uint32_t>(parseState(*text));
    WALLBOX_LOG(LOG_INFO, "Availability state %u read from %s", state, stateFile_.c_str());
    return state;
}

bool AvailabilityFiles::loadSchedule() const
{
    const auto text = readStoredText(scheduleFile_, "Availability schedule");
    if (!text)
        return false;
    // Written as "1" or "0" only; anything else is damaged.
    const auto first = text->find_first_not_of(" \t\r\n");
    const auto last = text->find_last_not_of(" \t\r\n");
    // Surrounding white space is dropped, so "1\n" still counts as scheduled; blank content
    // becomes an empty value and is warned about below.
    const std::string value = first == std::string::npos ? std::string() : text->substr(first, last - first + 1);
    if (value != "0" && value != "1")
        WALLBOX_LOG(LOG_WARNING, "Availability schedule file %s holds no schedule: nothing is scheduled",
                    scheduleFile_.c_str());
    return value == "1";
}

std::string AvailabilityFiles::writeState(std::uint32_t state)
{
    // Written signed to survive the way back: 4294967295 goes out as "-1" and parseState() returns
    // the same bits. Written unsigned, it would be clamped to 2147483647 on reading.
    const std::string error =
        framework::configuration::writeFileAtomically(stateFile_, std::to_string(static_cast<std::int32_t>(state)));
    if (!error.empty()) {
        WALLBOX_LOG(LOG_WARNING, "Failed to store availability state");
        WALLBOX_LOG(LOG_DEBUG, "Availability state file %s: %s", stateFile_.c_str(), error.c_str());
        // Replaced by the next failure but not cleared by a success, so it is meaningful only
        // right after a failed write.
        lastWriteFailure_ = {stateContent, stateFile_, error};
    } else {
        storedState_ = state;
    }
    return error;
}

std::string AvailabilityFiles::writeSchedule(bool scheduled)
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

// The state goes first, and its failure leaves the schedule untouched. Going from 1 with a
// schedule to 0 without one, a failed state write keeps both old values, so the change is still
// pending on disk.
bool AvailabilityFiles::write(std::uint32_t state, bool scheduled)
{
    // An absent state file holds "available".
    if (storedState_.value_or(available) != state && !writeState(state).empty())
        return false;
    return storedSchedule_ == scheduled || writeSchedule(scheduled).empty();
}

framework::DelayedSave::Outcome AvailabilityFiles::save()
{
    const InMemory now = inMemory_();
    if (!write(now.state, now.scheduled))
        return framework::DelayedSave::Outcome::Failed;
    // Reached only when both files hold the values; a single writeState() or writeSchedule() that
    // succeeds does not clear the flag.
    behind_ = false;
    return framework::DelayedSave::Outcome::Written;
}

bool AvailabilityFiles::saveNow()
{
    if (unsaved_.saveChange())
        return true;
    markBehind();
    return false;
}

void AvailabilityFiles::markBehind()
{
    // Both marks are needed: unsaved_ must know that something is left to write, and behind_ is
    // the atomic that isBehind() reads without the owner's lock.
    unsaved_.markDirty();
    behind_ = true;
}

bool AvailabilityFiles::saveIfDue()
{
    return unsaved_.saveIfDue();
}

void AvailabilityFiles::putBack(std::uint32_t refused, const std::optional<std::uint32_t>& previous)
{
    std::error_code ignored;
    // Expects memory to hold the earlier state still. With refused 0, no previous file and 1 in
    // memory, a removal makes the stored state count as 1, so saveNow() creates no state file. If
    // the removal fails, the stored state stays 0 and saveNow() writes "1" over it.
    if (!previous && std::filesystem::remove(stateFile_, ignored))
        storedState_ = std::nullopt;  // there was no file: none again
    if (saveNow())
        return;
    if (storedState_.value_or(available) != refused)
        return;  // put back; what lags is a schedule beside it (logged)
    // The file holds a state that is not in effect, and the next start would
    // apply it: written again when the disk allows.
    WALLBOX_LOG(LOG_ERR,
                "Availability state file %s holds %u, which was not put into effect, and cannot be put back to %u "
                "(%s): until it is written again the next start applies %s",
                stateFile_.c_str(), refused, inMemory_().state, lastWriteFailure_.error.c_str(), nextStart().c_str());
}

std::string AvailabilityFiles::nextStart() const
{
    const std::uint32_t state = storedState_.value_or(available);
    std::string text = std::to_string(state);
    // A schedule is mentioned beside state 1 alone, as ChargerStateLogic drops one found beside
    // another state at its start.
    if (storedSchedule_ && state == available)
        text += " with a change to unavailable scheduled";
    return text;
}

void AvailabilityFiles::setBackoff(framework::DelayedSave::Backoff backoff)
{
    unsaved_.setBackoff(backoff);
    // Follows the first wait, so that the owner's polling is not slower than the earliest retry.
    retryLook_ = backoff.first;
}

}  // namespace PowerBoardManager
