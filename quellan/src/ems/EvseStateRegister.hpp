#pragma once

#include "ems/Register.hpp"

namespace nmstate {
class QuellanState;
}

namespace ems {

// 1002 EvseState: QuellanState::getEvseState: 0 until morvend has once
// reported the system ready, then 2 while morvend lists a power-board error
// (or cannot be asked), else 1. Served also before the system is ready.
class EvseStateRegister : public InputRegister16 {
public:
    // `state` must outlive the register.
    explicit EvseStateRegister(nmstate::QuellanState& state);
    uint16_t read() override;

private:
    nmstate::QuellanState& state_;
};

}  // namespace ems
