#pragma once

#include <stdexcept>
#include <string>

namespace PowerBoardManager {

// Another process holds the serial device.
class SerialDeviceBusy : public std::runtime_error {
public:
    explicit SerialDeviceBusy(const std::string& device);
};

// Holds the serial device of the power board for this process alone: an
// exclusive advisory lock (flock) on the device, taken without waiting.
// One process per serial line: a second tessard on the same device must
// fail before it sends anything, not reconfigure the board under the first.
//
// A device that cannot be opened is not locked (the serial port then
// reports its own error when it opens the device). The lock goes with the
// object; it is not inherited by child processes.
class SerialDeviceLock {
public:
    // Throws SerialDeviceBusy when another open description holds the lock.
    explicit SerialDeviceLock(const std::string& device);
    ~SerialDeviceLock();
    SerialDeviceLock(const SerialDeviceLock&) = delete;
    SerialDeviceLock& operator=(const SerialDeviceLock&) = delete;

    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;  // owned; holds the lock while open
};

}  // namespace PowerBoardManager
