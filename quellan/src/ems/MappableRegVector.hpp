#pragma once

#include "ems/MappableReg.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace ems {

// The register map: owns every register and finds the block of whole,
// adjacent registers that a Modbus request addresses. Registers are found
// by scanning from the front (maps hold a few dozen registers); add() keeps
// them from overlapping, so every lookup has one answer.
//
// Used only by the thread that runs the server loop. Destroying the map
// destroys the registers in the order they were added.
class MappableRegVector {
public:
    MappableRegVector() = default;
    ~MappableRegVector();
    MappableRegVector(MappableRegVector&&) = default;
    MappableRegVector& operator=(MappableRegVector&&) = default;
    MappableRegVector(const MappableRegVector&) = delete;
    MappableRegVector& operator=(const MappableRegVector&) = delete;

    // Appends a register and returns it (still owned by the map), e.g.
    //     auto& lifeBit = map.add(std::make_unique<LifeBitRegister>(state));
    // std::invalid_argument when it is null, has width 0, reaches past
    // address 65535, or shares an address with a register already added.
    template <typename R>
    R& add(std::unique_ptr<R> reg)
    {
        R* added = reg.get();
        append(std::unique_ptr<MappableReg>(std::move(reg)));
        return *added;
    }

    bool empty() const { return registers_.empty(); }
    std::size_t size() const { return registers_.size(); }

    // Whether every register of the block at (address, quantity) is
    // writable; false when there is no such block.
    bool isWritable(uint16_t address, uint16_t quantity) const;

    // The registers (not owned) that make up the block: the first starts at
    // `address`, each next one right after the previous, and the last ends
    // with the block's last word. std::out_of_range "Contigunous registers
    // not foud at <address> with width <quantity>" otherwise.
    std::vector<MappableReg*> getContiguousRegisters(uint16_t address, uint16_t quantity) const;

    // Fills words[0 .. quantity-1] from the block's registers in address
    // order. A block that starts at a register that is not readable gets
    // that register's refusal first. An std::out_of_range of the lookup or of a register becomes
    // modbussrv::IllegalDataAddressException with its text; every other
    // exception (Modbus exceptions included) passes unchanged.
    void readAll(uint16_t* words, uint16_t address, uint16_t quantity) const;

    // Hands words[0 .. quantity-1] to the block's registers in address
    // order; exceptions as readAll. Registers written before a refusing one
    // keep their new values, the ones after it are not written.
    void writeAll(const uint16_t* words, uint16_t address, uint16_t quantity);

private:
    void append(std::unique_ptr<MappableReg> reg);

    std::vector<std::unique_ptr<MappableReg>> registers_;
};

}  // namespace ems
