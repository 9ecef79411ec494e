#pragma once

#include <cstdint>

namespace charging {

// The charging limitation of one index of the profile manager (0 the
// station, n power board n) as far as tessard has been told. Written only by
// the evaluation.
struct LimitationState {
    // The limitation decided last: limit in mA or mW, phases and rate unit
    // (0 power, 1 current). limit and numberPhases are 0 while none is in
    // force (at start and after a reset).
    std::int32_t limit = 0;
    std::int32_t numberPhases = 0;
    std::int32_t chargingRateUnit = 0;
    // Within one pass: the index has an active schedule period of its own or
    // received the station default.
    bool active = false;
    // The decision is a limitation (false: none, or withdrawn).
    bool limited = false;
    // tessard took the decision. False after a failed call, and for every
    // board in the first pass after the start and after tessard's name got a
    // new owner: the pass sends it (again).
    bool delivered = true;
};

}  // namespace charging
