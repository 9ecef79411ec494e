#pragma once

#include "ems/MappableReg.hpp"
#include "modbussrv/Exception.hpp"
#include "framework/Logger.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace ems {

// A typed register of the energy-management map: name (for logs and
// messages), Modbus address, width (1 word for T = uint16_t, 2 for
// T = uint32_t) and an optional stored value, empty at construction.
//
// Registers with behaviour of their own derive from one of the four kinds
// below and override read (to fetch the value from a peer) and/or write (to
// check and hand a value on). Refusals are thrown as the Modbus exceptions of
// modbussrv/Exception.hpp: IllegalDataValueException for a value the
// register does not take, ServerFailureException when a peer cannot be
// reached; std::out_of_range from read reaches the client as code 2.
//
// Used only by the thread that runs the server loop; a register that shares
// state with other threads synchronises it itself.
template <typename T>
class Register {
    static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>,
                  "registers are 16 or 32 bits wide");

public:
    Register(std::string name, uint16_t address)
        : name_(std::move(name)), address_(address), width_(sizeof(T) / sizeof(uint16_t))
    {
        WALLBOX_LOG(LOG_INFO, "%u bit %s register created at %u", static_cast<unsigned>(8 * sizeof(T)), name_.c_str(),
             static_cast<unsigned>(address_));
    }
    virtual ~Register() = default;
    Register(const Register&) = delete;
    Register& operator=(const Register&) = delete;

    // Whether the register starts at `address` and is `width` words wide.
    virtual bool isAt(uint16_t address, uint16_t width) const { return address == address_ && width == width_; }
    // Stores the value.
    virtual void write(T value) { value_ = value; }
    virtual std::string getName() const { return name_; }
    virtual uint16_t getAddress() const { return address_; }
    virtual uint16_t getWidth() const { return width_; }
    // The stored value; ServerFailureException when none was ever stored.
    virtual T read()
    {
        if (!value_) {
            WALLBOX_LOG(LOG_DEBUG, "Trying to read an empty register!");
            throw modbussrv::ServerFailureException("Register " + name_ + " holds no value");
        }
        return *value_;
    }

private:
    const std::string name_;
    const uint16_t address_;
    const uint16_t width_;
    std::optional<T> value_;
};

namespace detail {

// A typed register that is also a MappableReg of kind `Kind`: moves values
// between read/write (through the virtual slots, so overrides are used) and
// the Modbus words, high word first.
template <typename T, typename Kind>
class WordRegister : public Register<T>, public Kind {
public:
    using Register<T>::Register;

    uint16_t getAddress() const override { return Register<T>::getAddress(); }
    uint16_t getWidth() const override { return Register<T>::getWidth(); }

    void outputTo(uint16_t* words) override
    {
        const T value = this->read();
        if constexpr (std::is_same_v<T, uint16_t>) {
            words[0] = value;
            WALLBOX_LOG(LOG_DEBUG, "Read 16bit value %d at address %d", static_cast<int>(value), static_cast<int>(getAddress()));
        } else {
            words[0] = static_cast<uint16_t>(value >> 16);
            words[1] = static_cast<uint16_t>(value & 0xffffu);
            WALLBOX_LOG(LOG_DEBUG, "Read 32bit value %d at address %d", static_cast<int>(value), static_cast<int>(getAddress()));
        }
    }

    void inputFrom(const uint16_t* words) override
    {
        if constexpr (std::is_same_v<T, uint16_t>) {
            this->write(words[0]);
            WALLBOX_LOG(LOG_DEBUG, "Write 16bit value %d at address %d", static_cast<int>(words[0]),
                 static_cast<int>(getAddress()));
        } else {
            const uint32_t value = (static_cast<uint32_t>(words[0]) << 16) | words[1];
            this->write(value);
            WALLBOX_LOG(LOG_DEBUG, "Write 32bit value %d at address %d", static_cast<int>(value), static_cast<int>(getAddress()));
        }
    }
};

// Input registers refuse every write, also one made by the server itself.
template <typename T>
class InputRegister : public WordRegister<T, InputRegisterBase> {
public:
    using WordRegister<T, InputRegisterBase>::WordRegister;

    void write(T) override
    {
        WALLBOX_LOG(LOG_WARNING, "Input-register is read-only!");
        throw modbussrv::IllegalFunctionCodeException("Input-register is read-only!");
    }

    // Sets the value the register publishes (for registers with a fixed
    // value, set by whoever builds the map); Modbus writes stay refused.
    void store(T value) { Register<T>::write(value); }
};

}  // namespace detail

// The four kinds every register of the map derives from.
class InputRegister16 : public detail::InputRegister<uint16_t> {
public:
    using detail::InputRegister<uint16_t>::InputRegister;
};

class InputRegister32 : public detail::InputRegister<uint32_t> {
public:
    using detail::InputRegister<uint32_t>::InputRegister;
};

class HoldingRegister16 : public detail::WordRegister<uint16_t, HoldingRegisterBase> {
public:
    using detail::WordRegister<uint16_t, HoldingRegisterBase>::WordRegister;
};

class HoldingRegister32 : public detail::WordRegister<uint32_t, HoldingRegisterBase> {
public:
    using detail::WordRegister<uint32_t, HoldingRegisterBase>::WordRegister;
};

}  // namespace ems
