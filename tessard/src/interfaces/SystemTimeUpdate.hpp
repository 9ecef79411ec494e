#pragma once

namespace Interfaces::Generic {

// Tells the board that the system time was set (the board keeps its own
// clock for its records).
class SystemTimeUpdate {
public:
    virtual ~SystemTimeUpdate() = default;

    virtual void notifySystemTimeUpdated() = 0;
};

}  // namespace Interfaces::Generic
