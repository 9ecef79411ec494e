#pragma once

#include "ems/Register.hpp"
#include "ems/TransactionTimeBase.hpp"

#include <string>

namespace ems {

// A transaction time as the UTC time of day hhmmss (TransactionTimeBase::
// timeOfDay) of one of morvend's time properties; 0 when there was none.
class TimeOfDayRegister : public InputRegister32, public TransactionTimeBase {
public:
    TimeOfDayRegister(const std::string& name, uint16_t address, std::string property,
                      dbus::ProxyContainer& proxies);
    uint32_t read() override;

private:
    const std::string property_;
};

// 1504 StartTime: TransactionStartTime.
class StartTimeRegister : public TimeOfDayRegister {
public:
    explicit StartTimeRegister(dbus::ProxyContainer& proxies)
        : TimeOfDayRegister("StartTime", 1504, "TransactionStartTime", proxies)
    {
    }
};

// 1512 StopTime: TransactionStopTime.
class StopTimeRegister : public TimeOfDayRegister {
public:
    explicit StopTimeRegister(dbus::ProxyContainer& proxies)
        : TimeOfDayRegister("StopTime", 1512, "TransactionStopTime", proxies)
    {
    }
};

}  // namespace ems
