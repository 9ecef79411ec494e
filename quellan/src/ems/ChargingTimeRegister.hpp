#pragma once

#include "ems/Register.hpp"
#include "ems/TransactionTimeBase.hpp"

#include <cstdint>
#include <functional>

namespace ems {

// 1508 ChargingTime in s: how long the running transaction has run (the
// clock minus TransactionStartTime), 0 when none runs (start 0, or start
// earlier than stop). A start time after the clock fails the read (code 4).
class ChargingTimeRegister : public InputRegister32, public TransactionTimeBase {
public:
    // Seconds since 1970; the system clock unless a test gives its own.
    using Clock = std::function<int64_t()>;
    static int64_t systemClock_s();

    explicit ChargingTimeRegister(dbus::ProxyContainer& proxies, Clock now_s = &ChargingTimeRegister::systemClock_s);
    uint32_t read() override;

private:
    const Clock now_s_;
};

}  // namespace ems
