#pragma once

// A small register map for the tests and the fuzz target of the Modbus
// server: every kind of register, a register that refuses values as the
// map's holding registers do, registers whose read fails, and the
// adjacencies that block lookups care about.
//
//   address  name        kind            value
//   100      In16        input 16        0x1234
//   101      Hold16      holding 16      7
//   102-103  In32        input 32        0x00010002
//   110-111  Hold32      holding 32      0x00030004
//   119      Before      holding 16      4
//   120      Picky       holding 16      5; refuses 0 (code 3), fails 999 (code 4)
//   121      After       holding 16      6
//   130      OutOfRange  input 16        read throws std::out_of_range
//   131      Broken      input 16        read throws std::runtime_error
//   140      Empty       holding 16      no value
//   200      HoldA       holding 16      1   (followed by an input register)
//   201      InB         input 16        2
//   1002     EvseState   input 16        1
//   65534    Top         holding 16      9   (nothing at 65535)

#include "ems/MappableRegVector.hpp"
#include "ems/Register.hpp"
#include "modbussrv/Exception.hpp"

#include <memory>
#include <stdexcept>

namespace testmap {

inline constexpr uint16_t refusedValue = 0;
inline constexpr uint16_t peerFailureValue = 999;

class PickyRegister : public ems::HoldingRegister16 {
public:
    using HoldingRegister16::HoldingRegister16;
    void write(uint16_t value) override
    {
        if (value == refusedValue)
            throw modbussrv::IllegalDataValueException("Picky: value refused");
        if (value == peerFailureValue)
            throw modbussrv::ServerFailureException("Picky: peer did not answer");
        HoldingRegister16::write(value);
    }
};

class OutOfRangeRegister : public ems::InputRegister16 {
public:
    using InputRegister16::InputRegister16;
    uint16_t read() override { throw std::out_of_range("OutOfRange: value does not fit"); }
};

class BrokenRegister : public ems::InputRegister16 {
public:
    using InputRegister16::InputRegister16;
    uint16_t read() override { throw std::runtime_error("Broken: unexpected failure"); }
};


inline ems::MappableRegVector makeTestMap()
{
    ems::MappableRegVector map;
    map.add(std::make_unique<ems::InputRegister16>("In16", 100)).store(0x1234);
    map.add(std::make_unique<ems::HoldingRegister16>("Hold16", 101)).write(7);
    map.add(std::make_unique<ems::InputRegister32>("In32", 102)).store(0x00010002);
    map.add(std::make_unique<ems::HoldingRegister32>("Hold32", 110)).write(0x00030004);
    map.add(std::make_unique<ems::HoldingRegister16>("Before", 119)).write(4);
    map.add(std::make_unique<PickyRegister>("Picky", 120)).write(5);
    map.add(std::make_unique<ems::HoldingRegister16>("After", 121)).write(6);
    map.add(std::make_unique<OutOfRangeRegister>("OutOfRange", 130));
    map.add(std::make_unique<BrokenRegister>("Broken", 131));
    map.add(std::make_unique<ems::HoldingRegister16>("Empty", 140));
    map.add(std::make_unique<ems::HoldingRegister16>("HoldA", 200)).write(1);
    map.add(std::make_unique<ems::InputRegister16>("InB", 201)).store(2);
    map.add(std::make_unique<ems::InputRegister16>("EvseState", 1002)).store(1);
    map.add(std::make_unique<ems::HoldingRegister16>("Top", 65534)).write(9);
    return map;
}

}  // namespace testmap
