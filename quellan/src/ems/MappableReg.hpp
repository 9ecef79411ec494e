#pragma once

#include <cstdint>

namespace ems {

// One register seen as a run of Modbus words: what request processing reads
// and writes. Words are 16-bit host values; a 32-bit register occupies two
// consecutive addresses, the high word first.
//
// Used only by the thread that runs the server loop.
class MappableReg {
public:
    virtual ~MappableReg() = default;

    // The first Modbus address the register occupies.
    virtual uint16_t getAddress() const = 0;
    // Number of 16-bit words it occupies (1 or 2).
    virtual uint16_t getWidth() const = 0;
    // Writes the register's current value into words[0 .. getWidth()-1].
    // Throws what the register's read throws (a Modbus exception, or
    // std::out_of_range for a value that cannot be represented).
    virtual void outputTo(uint16_t* words) = 0;
    // Takes a new value from words[0 .. getWidth()-1]. Throws what the
    // register's write throws (a Modbus exception when it refuses the value).
    virtual void inputFrom(const uint16_t* words) = 0;
    // Whether the register accepts Modbus writes.
    virtual bool isWritable() const = 0;
    // False for a write-only register, whose outputTo always throws its
    // refusal (code 1). A read of a block that starts at such a register
    // answers that refusal, even when the block itself is malformed.
    virtual bool isReadable() const { return true; }
};

// Input registers: read-only for Modbus clients.
class InputRegisterBase : public MappableReg {
public:
    bool isWritable() const override { return false; }
};

// Holding registers: readable (unless the register refuses) and writable.
class HoldingRegisterBase : public MappableReg {
public:
    bool isWritable() const override { return true; }
};

}  // namespace ems
