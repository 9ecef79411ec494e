/*
 * Opens a raw pseudo-terminal pair and drives its master end, which is non-blocking: reads and
 * writes wait in poll() and retry after EINTR or EAGAIN. Other failures are thrown as
 * std::system_error built from errno.
 */
#include "PtyPair.hpp"

#include "Deadline.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace testtools {

namespace {

std::system_error systemError(const char* what)
{
    return std::system_error(errno, std::generic_category(), what);
}

void makeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        throw systemError("tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        throw systemError("tcsetattr");
}

}  // namespace

PtyPair::PtyPair()
{
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw systemError("openpty");
    slavePath_ = name;
    try {
        makeRaw(slave_);
        makeRaw(master_);
        int flags = fcntl(master_, F_GETFL);
        if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0)
            throw systemError("fcntl");
    } catch (...) {
        // The destructor does not run when the constructor throws, so both descriptors are closed
        // here.
        close(master_);
        close(slave_);
        throw;
    }
}

PtyPair::~PtyPair()
{
    close(slave_);
    close(master_);
}

void PtyPair::writeMaster(std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(master_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd p{master_, POLLOUT, 0};
                // The buffer is full: wait up to 100 ms for room, then try again whatever poll()
                // says. The loop has no overall limit, so it relies on the slave side being read.
                poll(&p, 1, 100);
                continue;
            }
            throw systemError("write to pty master");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

std::string PtyPair::readMasterUntil(std::string_view delimiter, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + (delimiter.empty() ? timeout : scaled(timeout));
    std::string got;
    // find() matches an empty delimiter at position 0, so that case is tested first and runs until
    // the deadline.
    while (delimiter.empty() || got.find(delimiter) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{master_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR)
            throw systemError("poll on pty master");
        // A time-out or a signal goes back to the loop head, which works out the remaining time
        // anew.
        if (r <= 0)
            continue;
        char buf[256];
        // Takes up to 256 bytes at once, so the result may hold bytes after the delimiter; they
        // are not kept for the next call.
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw systemError("read from pty master");
    }
    return got;
}

std::string PtyPair::readMasterFor(std::chrono::milliseconds timeout)
{
    return readMasterUntil({}, timeout);
}

}  // namespace testtools
