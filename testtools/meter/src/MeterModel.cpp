/*
 * Finds the meter model that belongs to a short or full name. byName() first turns a short name
 * into the full one, then searches the table that builtIn() returns. A name found in neither
 * throws std::invalid_argument.
 */
#include <meter/MeterModel.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace metersim {

namespace {

std::string upper(std::string text)
{
    // std::toupper() is undefined for negative values, which a plain char can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

const char* encodingName(Encoding encoding)
{
    switch (encoding) {
    case Encoding::Float32:
        return "flat32 A";
    case Encoding::Uint32:
        return "uint32 mA";
    case Encoding::Uint32Swapped:
        return "uint32 swapped mA";
    }
    return "unknown";
}

const std::vector<MeterModel>& MeterModel::builtIn()
{
    // Built on the first call and kept until the program ends, so references to it stay valid.
    static const std::vector<MeterModel> models = {
        {"Carlo Gavazzi - EM24", 255, 12, Encoding::Uint32Swapped, {}},
        {"TQ - EM420", 255, 12, Encoding::Uint32Swapped, {60, 100, 140}},
        {"Eastron - SDM630", 1, 6, Encoding::Float32, {}},
        {"Siemens - 7KM2200/3220", 255, 13, Encoding::Float32, {}},
    };
    return models;
}

MeterModel MeterModel::byName(const std::string& name)
{
    static const std::pair<const char*, const char*> shortNames[] = {
        {"EM24", "Carlo Gavazzi - EM24"},
        {"EM420", "TQ - EM420"},
        {"SDM630", "Eastron - SDM630"},
        {"7KM2200", "Siemens - 7KM2200/3220"},
    };
    std::string full = name;
    for (const auto& [shortName, fullName] : shortNames) {
        // "em24" becomes "EM24" and selects "Carlo Gavazzi - EM24". A full name matches nothing
        // here and must be spelled exactly as in the table.
        if (upper(name) == shortName)
            full = fullName;
    }
    for (const MeterModel& model : builtIn()) {
        if (model.name == full)
            return model;
    }
    throw std::invalid_argument("unknown meter model '" + name + "' (EM24, EM420, SDM630, 7KM2200)");
}

}  // namespace metersim
