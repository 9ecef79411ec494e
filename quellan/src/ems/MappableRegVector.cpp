/*
 * Holds the register map and serves Modbus block reads and writes from it. append() admits only
 * registers that fit the address space and do not overlap. getContiguousRegisters() relies on this
 * to resolve an address range to a run of whole registers, on which isWritable(), readAll() and
 * writeAll() work. A range that does not resolve is a std::out_of_range there and becomes a Modbus
 * address exception in the two transfer methods.
 */
#include "ems/MappableRegVector.hpp"

#include "modbussrv/Exception.hpp"
#include "framework/Logger.hpp"

#include <stdexcept>
#include <string>

namespace ems {

MappableRegVector::~MappableRegVector()
{
    // Frees the registers in the order they were appended, which the standard does not promise for
    // a vector's own destructor.
    for (auto& reg : registers_)
        reg.reset();
}

void MappableRegVector::append(std::unique_ptr<MappableReg> reg)
{
    if (!reg)
        throw std::invalid_argument("Register map: null register");
    const unsigned first = reg->getAddress();
    // One past the last word, in more than 16 bits so it cannot wrap: width 2 at 65535 gives 65537
    // and is refused.
    const unsigned end = first + reg->getWidth();
    if (reg->getWidth() == 0 || end > 0x10000u)
        throw std::invalid_argument("Register map: register at " + std::to_string(first) + " with width " +
                                    std::to_string(reg->getWidth()) + " does not fit the address space");
    for (const auto& other : registers_) {
        const unsigned otherFirst = other->getAddress();
        const unsigned otherEnd = otherFirst + other->getWidth();
        // Compares half-open ranges: next to a 32-bit register at 1508 (end 1510), 1509 overlaps
        // and 1510 does not.
        if (first < otherEnd && otherFirst < end)
            throw std::invalid_argument("Register map: register at " + std::to_string(first) +
                                        " overlaps the one at " + std::to_string(otherFirst));
    }
    registers_.push_back(std::move(reg));
}

std::vector<MappableReg*> MappableRegVector::getContiguousRegisters(uint16_t address, uint16_t quantity) const
{
    const std::string failure =
        "Contigunous registers not foud at " + std::to_string(address) + " with width " + std::to_string(quantity);
    std::vector<MappableReg*> block;
    uint16_t next = address;
    // Signed, so a register reaching beyond the block shows as a negative rest: quantity 1 at a
    // 32-bit register leaves -1. The loop ends because append() refuses width 0.
    int remaining = quantity;
    while (remaining > 0) {
        MappableReg* found = nullptr;
        // Only a register's first address matches, so a block cannot start at the low word of a
        // 32-bit register.
        for (const auto& reg : registers_)
            if (reg->getAddress() == next) {
                found = reg.get();
                break;
            }
        if (!found)
            throw std::out_of_range(failure);
        block.push_back(found);
        next = static_cast<uint16_t>(next + found->getWidth());
        remaining -= found->getWidth();
    }
    // A block of quantity 0, or one whose last register reaches beyond it.
    if (remaining < 0 || block.empty())
        throw std::out_of_range(failure);
    return block;
}

bool MappableRegVector::isWritable(uint16_t address, uint16_t quantity) const
{
    try {
        for (const MappableReg* reg : getContiguousRegisters(address, quantity))
            if (!reg->isWritable())
                return false;
        return true;
    } catch (const std::out_of_range&) {
        // A block that does not resolve also gives false, so false alone does not mean read-only.
        return false;
    }
}

void MappableRegVector::readAll(uint16_t* words, uint16_t address, uint16_t quantity) const
{
    // A block that starts at a write-only register gets that register's
    // refusal, whatever follows it.
    for (const auto& reg : registers_)
        if (reg->getAddress() == address && !reg->isReadable()) {
            // Two words hold the widest register; the call is made for its exception, before
            // anything is put into words.
            uint16_t scratch[2] = {};
            reg->outputTo(scratch);
        }
    try {
        for (MappableReg* reg : getContiguousRegisters(address, quantity)) {
            reg->outputTo(words);
            words += reg->getWidth();
        }
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(LOG_WARNING, "%s", e.what());
        throw modbussrv::IllegalDataAddressException(e.what());
    }
}

void MappableRegVector::writeAll(const uint16_t* words, uint16_t address, uint16_t quantity)
{
    try {
        for (MappableReg* reg : getContiguousRegisters(address, quantity)) {
            // Registers take their words in address order; one that throws ends the run after
            // those before it have taken theirs.
            reg->inputFrom(words);
            words += reg->getWidth();
        }
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(LOG_WARNING, "%s", e.what());
        throw modbussrv::IllegalDataAddressException(e.what());
    }
}

}  // namespace ems
