/*
 * Gives tests simple blocking calls over a non-blocking terminal descriptor. The constructor opens
 * it and turns off terminal processing; exchange() chains write() and readUntil(), which waits
 * with poll() and drains the line through readAvailable(). The descriptor is the only state, held
 * until the destructor closes it.
 */
#include "SlaveLine.hpp"

#include "Deadline.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

SlaveLine::SlaveLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
{
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    termios tio{};
    // A path that is not a terminal fails here and is used as it is.
    if (::tcgetattr(fd_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
}

SlaveLine::~SlaveLine() { ::close(fd_); }

void SlaveLine::write(const std::string& bytes)
{
    // The kernel may take only part of the bytes, so done marks where the next attempt continues.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "write");
        } else {
            // The output queue is full: wait up to 100 ms for room, then try again.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

std::string SlaveLine::readUntil(const std::string& delimiter, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole reply, so bytes trickling in do not extend the wait.
    const auto deadline = Clock::now() + testtools::scaled(timeout);
    std::string got;
    // Searching all of got finds a delimiter split between two reads; bytes that arrived behind it
    // are returned too.
    while (got.find(delimiter) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0)
            got += readAvailable();
    }
    return got;
}

std::string SlaveLine::readAvailable()
{
    std::string got;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return got;
    }
}

std::string SlaveLine::exchange(const std::string& request, const std::string& delimiter)
{
    write(request);
    return readUntil(delimiter);
}
