#pragma once

#include "ems/Register.hpp"

#include <stdexcept>
#include <string>

namespace nmstate {
class QuellanState;
}

namespace ems {

// 6000 LifeBit: the HEMS's life sign, and the owner of the life monitor
// (util::LifeMonitor in the map) that SafeCurrent and CommunicationTimeout
// share. The monitor is built with the register: its timer runs at once for
// CommunicationTimeout, and the HEMS counts as not alive until its first
// life sign. When no 1 is written within CommunicationTimeout, the monitor
// limits the charger to the safe current; the next 1 removes that limit and
// restarts the timer.
//
// Monitor: constructible from the state; setLifeBit(), isPeerAlive().
template <typename Monitor>
class LifeBitRegister : public HoldingRegister16 {
public:
    // `state` must outlive the register.
    explicit LifeBitRegister(nmstate::QuellanState& state)
        : HoldingRegister16("LifeBit", 6000), monitor_(state)
    {
    }

    // 1 while the last life sign is less than half the time-out old, else 0.
    uint16_t read() override { return monitor_.isPeerAlive() ? 1 : 0; }

    // 1 is a life sign; any other value is refused (code 3, "HEMS is not
    // allowed to set LifeBit = " + value) and leaves the timer alone.
    void write(uint16_t value) override
    {
        if (value != 1)
            throw modbussrv::IllegalDataValueException("HEMS is not allowed to set LifeBit = " +
                                                       std::to_string(value));
        try {
            monitor_.setLifeBit();
        } catch (const std::out_of_range& e) {
            throw modbussrv::ServerFailureException(std::string("LifeBit: ") + e.what());
        }
    }

    // The monitor (owned here) for SafeCurrent and CommunicationTimeout.
    virtual Monitor* getMonitor() { return &monitor_; }

private:
    Monitor monitor_;
};

}  // namespace ems
