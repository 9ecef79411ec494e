/*
 * Keeps an error count in memory and mirrors it to a small JSON file. The constructor reads the
 * file once; after that increment() only raises the count and marks it dirty, and DelayedSave
 * decides when write() runs. save() and the destructor force that same path, so write() has one
 * caller and its result tells DelayedSave whether the save succeeded.
 */
#include "issues/IssueCounter.hpp"

#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace morvend::issues {

namespace {

const char* const countKey = "ErrorsOverLifetime";

// Decimal digits only, at most 2^32 - 1.
std::uint32_t parseCount(const std::string& text)
{
    // Ten digits are enough for 4294967295 and cannot overflow strtoull. The digit check also
    // refuses signs and blanks, which strtoull would accept; "9999999999" passes here and is
    // refused by the range check below.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("'" + text + "' is no count");
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value > 0xffffffffULL)
        throw std::out_of_range("'" + text + "' is too large for a count");
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string getErrorCounterPath()
{
    const char* directory = std::getenv("STATE_DIRECTORY");
    return std::string(directory ? directory : "/var/lib/evse/morvend") + "/Error_Counter.json";
}

IssueCounter::IssueCounter(framework::TimerTask* timers, std::string filePath, int saveDelay_ms)
    : filePath_(std::move(filePath)),
      delayedSave_([this] { return write(); }, std::chrono::milliseconds(saveDelay_ms),
                   framework::DelayedSave::CountFrom::FirstChange, *timers)
{
    load();
}

IssueCounter::~IssueCounter()
{
    delayedSave_.saveNow();
}

void IssueCounter::load()
{
    struct stat status {};
    // Only ENOENT counts as a first start. Any other stat error goes on to read_json, whose
    // failure is then logged as an error.
    if (::stat(filePath_.c_str(), &status) != 0 && errno == ENOENT) {
        WALLBOX_LOG(6, "Persistent Error counter '%s' does not exist yet - counting from 0", filePath_.c_str());
        return;
    }
    try {
        boost::property_tree::ptree document;
        boost::property_tree::read_json(filePath_, document);
        // Assigned only after the text has parsed, so a damaged file leaves the count at 0.
        count_ = parseCount(document.get<std::string>(countKey));
    } catch (const std::exception& e) {
        WALLBOX_LOG(3, "Failed to load persistent Error counter '%s': %s", filePath_.c_str(), e.what());
    }
}

void IssueCounter::increment()
{
    // Raised before the save is requested, so that the save it triggers already sees the new
    // value.
    ++count_;
    delayedSave_.markDirty();
}

void IssueCounter::save()
{
    delayedSave_.saveNow();
}

// Reads the count when the save runs, not when it was requested, so three increments within one
// delay go out as a single write of the final value.
framework::DelayedSave::Outcome IssueCounter::write()
{
    boost::property_tree::ptree document;
    document.put(countKey, std::to_string(count_.load()));
    std::ostringstream text;
    try {
        boost::property_tree::write_json(text, document, true);
    } catch (const boost::property_tree::ptree_error& e) {
        failures_.failed(filePath_, e.what());
        return framework::DelayedSave::Outcome::Failed;
    }
    // Returns the error text, which is empty on success.
    const std::string error = framework::configuration::writeFileAtomically(filePath_, text.str());
    if (error.empty()) {
        failures_.written(filePath_);
        return framework::DelayedSave::Outcome::Written;
    }
    failures_.failed(filePath_, error);
    return framework::DelayedSave::Outcome::Failed;
}

}  // namespace morvend::issues
