/*
 * Turns a JSON file of issue descriptions into records that are looked up by identifier, and
 * translates between type or OCPP names and their numbers. load() hands each child of the document
 * to readEntry(), which fills gaps with defaults and maps names through the two tables, and files
 * the result under its identifier. getRecord() then reads that map, so load() has to run first.
 */
#include "issues/IssueCatalog.hpp"

#include "framework/Logger.hpp"

#include <array>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace morvend::issues {

namespace {

// Indexed by the IssueType values, so the order has to match that enum.
const std::array<const char*, 3> typeNames = {"Ok", "Warning", "Error"};

// The position is the code: "GroundFailure" is at index 3 and so has code 3. Inserting or
// reordering names would renumber the published codes.
const std::array<const char*, 16> ocppNames = {
    "OtherError",        "NoError",           "EVCommunicationError", "GroundFailure",
    "HighTemperature",   "InternalError",     "LocalListConflict",    "ConnectorLockFailure",
    "OverCurrentFailure", "OverVoltage",      "PowerMeterFailure",    "PowerSwitchFailure",
    "ReaderFailure",     "ResetFailure",      "UnderVoltage",         "WeakSignal",
};

// An unknown name gives 0, the same result as the first name, so entry 0 of each table doubles as
// the fallback.
template <size_t N> std::uint32_t indexOf(const std::array<const char*, N>& names, const std::string& name)
{
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i])
            return static_cast<std::uint32_t>(i);
    }
    return 0;
}

template <size_t N> const char* nameAt(const std::array<const char*, N>& names, std::uint32_t index)
{
    return index < N ? names[index] : "UNKNOWN";
}

// A missing member takes its default instead of throwing, so a sparse entry still gives a record.
IssueRecord readEntry(const boost::property_tree::ptree& entry)
{
    IssueRecord record;
    record.id = entry.get<std::string>("manufacturer_id", "");
    record.shortInfo = entry.get<std::string>("short_info", "");
    record.vendorId = entry.get<std::string>("vendor_id", "");
    record.vendorErrorCode = entry.get<std::string>("vendor_error_code", "");
    record.description = entry.get<std::string>("description", "");
    record.type = issueTypeFromName(entry.get<std::string>("type", "Ok"));
    record.ocppErrorCode = ocppErrorCodeFromName(entry.get<std::string>("ocpp_error_code", "OtherError"));
    return record;
}

}  // namespace

const char* issueTypeName(std::uint32_t type)
{
    return nameAt(typeNames, type);
}

std::uint32_t issueTypeFromName(const std::string& name)
{
    return indexOf(typeNames, name);
}

const char* ocppErrorCodeName(std::uint32_t code)
{
    return nameAt(ocppNames, code);
}

std::uint32_t ocppErrorCodeFromName(const std::string& name)
{
    return indexOf(ocppNames, name);
}

IssueCatalog::IssueCatalog(std::string filePath) : filePath_(std::move(filePath)) {}

bool IssueCatalog::load()
{
    boost::property_tree::ptree document;
    try {
        boost::property_tree::read_json(filePath_, document);
    } catch (const boost::property_tree::ptree_error& e) {
        WALLBOX_LOG(3, "Failed to load error mapping file '%s': %s", filePath_.c_str(), e.what());
        return false;
    }
    // Only the child's value is used, not its key, which is why an array and an object of entries
    // both load.
    for (const auto& child : document) {
        try {
            IssueRecord record = readEntry(child.second);
            if (record.id.empty())
                continue;
            // Taken as a copy before the record is moved into the map, so the key does not depend
            // on a moved-from record.
            std::string key = record.id.raw();
            records_.emplace(std::move(key), std::move(record));
        } catch (const boost::property_tree::ptree_error& e) {
            WALLBOX_LOG(3, "Failed to parse JSON error mapping '%s': %s", filePath_.c_str(), e.what());
        }
    }
    return !records_.empty();
}

const IssueRecord& IssueCatalog::getRecord(const Glib::ustring& id) const
{
    return records_.at(id.raw());
}

}  // namespace morvend::issues
