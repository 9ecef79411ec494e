#pragma once

#include "ems/Register.hpp"

#include <stdexcept>
#include <string>

namespace ems {

// 2002 CommunicationTimeout in s (0..3600): how long the HEMS may stay
// silent before the safe current applies. Above 3600 is refused with code 3.
// A new value takes effect with the next life sign.
//
// Monitor: getCommunicationTimeout(), setCommunicationTimeout(uint16_t)
// throwing std::out_of_range for a refused value. Not owned (LifeBit's).
template <typename Monitor>
class CommunicationTimeoutRegister : public HoldingRegister16 {
public:
    explicit CommunicationTimeoutRegister(Monitor* monitor)
        : HoldingRegister16("CommunicationTimeout", 2002), monitor_(monitor)
    {
    }

    uint16_t read() override
    {
        try {
            return monitor_->getCommunicationTimeout();
        } catch (const std::out_of_range& e) {
            throw modbussrv::ServerFailureException(std::string("CommunicationTimeout: ") + e.what());
        }
    }

    void write(uint16_t timeout_s) override
    {
        try {
            monitor_->setCommunicationTimeout(timeout_s);
        } catch (const std::out_of_range& e) {
            throw modbussrv::IllegalDataValueException(e.what());
        }
    }

private:
    Monitor* const monitor_;
};

}  // namespace ems
