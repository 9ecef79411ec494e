/*
 * Keeps the table of supported smart-meter models in memory and writes it out as JSON.
 * Construction runs createEntries, which passes the built-in table through writeEntries and toJson
 * to the file and then returns that same table, so the list in memory does not depend on the
 * write. Lookups search this list, which no method changes afterwards.
 */
#include "nmstate/MeterModels.hpp"

#include "framework/configuration/AtomicFile.hpp"
#include "framework/Logger.hpp"

#include <boost/json.hpp>
#include <stdexcept>

namespace nmstate {

// Needs a name for each EncodeType in use: toJson looks it up with at(), and the std::out_of_range
// for a missing one is not a std::runtime_error, so createEntries would let it through to the
// constructor's caller.
const std::map<EncodeType, std::string>& encodeTypeNames()
{
    static const std::map<EncodeType, std::string> names{
        {EncodeType::Float32A, "flat32 A"},
        {EncodeType::Uint32mA, "uint32 mA"},
        {EncodeType::Uint32SwappedmA, "uint32 swapped mA"},
    };
    return names;
}

const std::vector<MeterSpec>& builtInMeterModels()
{
    static const std::vector<MeterSpec> models{
        {"Carlo Gavazzi - EM24", 12, EncodeType::Uint32SwappedmA},
        {"TQ - EM420", 12, EncodeType::Uint32SwappedmA},
        {"Eastron - SDM630", 6, EncodeType::Float32A},
        {"Siemens - 7KM2200/3220", 13, EncodeType::Float32A},
    };
    return models;
}

MeterModels::MeterModels(const std::filesystem::path& path) : models_(createEntries(path)) {}

std::vector<MeterSpec> MeterModels::createEntries(const std::filesystem::path& path)
{
    WALLBOX_LOG(LOG_INFO, "Create a default smart meter entries %s", path.c_str());
    try {
        writeEntries(builtInMeterModels(), path);
    } catch (const std::runtime_error& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to create file: %s", e.what());
    }
    return builtInMeterModels();
}

std::string MeterModels::toJson(const std::vector<MeterSpec>& models)
{
    boost::json::array array;
    array.reserve(models.size());
    for (const auto& model : models) {
        // boost::json::object keeps the insertion order.
        boost::json::object entry;
        // The SDM630 entry, for example, becomes {"name":"Eastron - SDM630","L1-L3 start
        // address":6,"L1-L3 encoding type":"flat32 A"}.
        entry["name"] = model.name;
        entry["L1-L3 start address"] = model.startAddress;
        entry["L1-L3 encoding type"] = encodeTypeNames().at(model.encoding);
        array.push_back(std::move(entry));
    }
    return boost::json::serialize(array);
}

void MeterModels::writeEntries(const std::vector<MeterSpec>& models, const std::filesystem::path& path)
{
    const std::string error = framework::configuration::writeFileAtomically(path.string(), toJson(models));
    // An empty text means the write succeeded.
    if (!error.empty())
        throw std::runtime_error("File could not be opened: " + path.string() + " (" + error + ")");
}

const std::vector<MeterSpec>& MeterModels::getModels() const
{
    return models_;
}

// The reference points into models_ and is valid only as long as this object lives.
const MeterSpec& MeterModels::getSpec(const std::string& name) const
{
    for (const auto& model : models_)
        if (model.name == name)
            return model;
    throw std::out_of_range("No spec found for " + name);
}

bool MeterModels::contains(const std::string& name) const
{
    for (const auto& model : models_)
        if (model.name == name)
            return true;
    return false;
}

}  // namespace nmstate
