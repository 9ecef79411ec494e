#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nmstate {

// How a meter model encodes each phase current (two 16-bit registers).
enum class EncodeType : unsigned {
    Float32A = 0,         // "flat32 A": IEEE float in amperes
    Uint32mA = 1,         // "uint32 mA": unsigned milliamperes, high word first
    Uint32SwappedmA = 2,  // "uint32 swapped mA": as 1, low word first
};

// The display names written to external_meters.json.
const std::map<EncodeType, std::string>& encodeTypeNames();

// One supported smart-meter model.
struct MeterSpec {
    std::string name;           // also the value of the setting ExternalMeterModule
    uint16_t startAddress = 0;  // first input register of L1, L2, L3 (two registers each)
    EncodeType encoding = EncodeType::Float32A;

    bool operator==(const MeterSpec& other) const
    {
        return name == other.name && startAddress == other.startAddress && encoding == other.encoding;
    }
};

// The four built-in models, in table order.
const std::vector<MeterSpec>& builtInMeterModels();

// The table of supported meter models. It always holds the built-in list;
// the constructor writes that list to external_meters.json for installers to
// read (the file is never read back).
class MeterModels {
public:
    // `path`: the external_meters.json to (re)write. A failed write is logged
    // ("Failed to create file: %s") and start-up goes on.
    explicit MeterModels(const std::filesystem::path& path);
    virtual ~MeterModels() = default;

    // Writes the built-in list to `path` and returns a copy of it.
    static std::vector<MeterSpec> createEntries(const std::filesystem::path& path);

    // Replaces `path` atomically with the compact JSON array of `models`
    // (members "name", "L1-L3 start address", "L1-L3 encoding type", no
    // white space, no line end). Throws std::runtime_error "File could not be
    // opened: " + path (with the reason) when it cannot be written.
    static void writeEntries(const std::vector<MeterSpec>& models, const std::filesystem::path& path);

    // The JSON text that writeEntries writes.
    static std::string toJson(const std::vector<MeterSpec>& models);

    virtual const std::vector<MeterSpec>& getModels() const;
    // The model named exactly `name`; std::out_of_range "No spec found for "
    // + name when none is.
    virtual const MeterSpec& getSpec(const std::string& name) const;
    virtual bool contains(const std::string& name) const;

private:
    std::vector<MeterSpec> models_;
};

}  // namespace nmstate
