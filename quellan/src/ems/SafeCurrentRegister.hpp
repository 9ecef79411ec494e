#pragma once

#include "ems/Register.hpp"

#include <stdexcept>
#include <string>

namespace ems {

// 2000 SafeCurrent in A: the current the charger is limited to while the
// HEMS is silent (the life monitor's safe current; stored as SafeCurrentL1
// to L3). A value above tessard's CombinedStaticCurrentLimit, or one that
// cannot be checked against it, is refused with code 3 and the stored value
// stays. 0 is taken. A change applies from the next time the watchdog fires.
//
// Monitor: getSafeCurrentA(), setSafeCurrentA(uint16_t) throwing
// std::out_of_range for a refused value. Not owned (LifeBit's).
template <typename Monitor>
class SafeCurrentRegister : public HoldingRegister16 {
public:
    explicit SafeCurrentRegister(Monitor* monitor) : HoldingRegister16("SafeCurrent", 2000), monitor_(monitor) {}

    uint16_t read() override
    {
        try {
            return monitor_->getSafeCurrentA();
        } catch (const std::out_of_range& e) {
            throw modbussrv::ServerFailureException(std::string("SafeCurrent: ") + e.what());
        }
    }

    void write(uint16_t current_A) override
    {
        try {
            monitor_->setSafeCurrentA(current_A);
        } catch (const std::out_of_range& e) {
            throw modbussrv::IllegalDataValueException(e.what());
        }
    }

private:
    Monitor* const monitor_;
};

}  // namespace ems
