/*
 * Holds an exclusive advisory flock on the serial device from construction to destruction. Only a
 * lock already held elsewhere throws; when the open or the lock fails otherwise, construction
 * still succeeds, without a lock.
 */
#include "tessard/src/communication/SerialDeviceLock.hpp"

#include "framework/Logger.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace PowerBoardManager {

SerialDeviceBusy::SerialDeviceBusy(const std::string& device)
    : std::runtime_error("serial device " + device + " is in use by another process")
{
}

SerialDeviceLock::SerialDeviceLock(const std::string& device)
{
    // Opened without becoming the controlling terminal and without waiting
    // for a carrier; the descriptor only carries the lock.
    const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        WALLBOX_LOG(LOG_DEBUG, "Serial device %s not locked: %s", device.c_str(), std::strerror(errno));
        return;
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of blocking the
    // constructor.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno before it is examined.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw SerialDeviceBusy(device);
        WALLBOX_LOG(LOG_WARNING, "Serial device %s not locked: %s", device.c_str(), std::strerror(error));
        return;
    }
    fd_ = fd;
    WALLBOX_LOG(LOG_DEBUG, "Serial device %s locked for this process", device.c_str());
}

SerialDeviceLock::~SerialDeviceLock()
{
    // Closing the descriptor also releases the flock, so no LOCK_UN is needed.
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace PowerBoardManager
