#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace metersim {

// How a meter model encodes each phase current in two 16-bit registers
// (the values are those of the energy manager's meter table).
enum class Encoding {
    Float32 = 0,        // IEEE-754 single precision in A, high word first
    Uint32 = 1,         // unsigned 32-bit in mA, high word first
    Uint32Swapped = 2,  // unsigned 32-bit in mA, low word first
};

// The display name of an encoding: "flat32 A", "uint32 mA", "uint32 swapped mA".
const char* encodingName(Encoding encoding);

// A smart-meter model as the simulator serves it.
struct MeterModel {
    std::string name;
    // The Modbus unit id (slave id) the meter answers.
    std::uint8_t unitId = 255;
    // Input register of L1; L2 and L3 follow, two registers each.
    std::uint16_t startAddress = 0;
    Encoding encoding = Encoding::Float32;
    // Further input-register pairs holding L1, L2, L3 as unsigned 32-bit mA,
    // high word first (the EM420 keeps its currents there), empty for most.
    std::vector<std::uint16_t> pairAddresses;

    // The four models of the energy manager, in its order:
    //   "Carlo Gavazzi - EM24"    unit 255, 12, Uint32Swapped
    //   "TQ - EM420"              unit 255, 12, Uint32Swapped, pairs 60, 100, 140
    //   "Eastron - SDM630"        unit 1,   6,  Float32
    //   "Siemens - 7KM2200/3220"  unit 255, 13, Float32
    static const std::vector<MeterModel>& builtIn();

    // A built-in model by its full name or short name ("EM24", "EM420",
    // "SDM630", "7KM2200"), case-insensitive for the short names; throws
    // std::invalid_argument for another name.
    static MeterModel byName(const std::string& name);
};

}  // namespace metersim
