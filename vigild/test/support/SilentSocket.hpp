#pragma once

// A bus whose daemon hangs: a unix socket that accepts every connection and
// never sends a byte. Clients connect, and then wait for an answer that
// never comes. Connections are held open until the object goes.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDirectory.hpp"

namespace vigildtest {

class SilentSocket {
public:
    SilentSocket()
    {
        const std::string path = dir_.path("silent_bus_socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            throw std::runtime_error("socket path too long: " + path);
        std::strcpy(address.sun_path, path.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_, 64) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot listen on " + path);
        address_ = "unix:path=" + path;
        thread_ = std::thread([this] { acceptAll(); });
    }
    ~SilentSocket()
    {
        ::close(stop_[1]);
        thread_.join();
        for (int fd : accepted_)
            ::close(fd);
        ::close(stop_[0]);
        ::close(listen_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    // The address for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    void acceptAll()
    {
        for (;;) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                accepted_.push_back(fd);
        }
    }

    testtools::TempDirectory dir_{"vigild-silent-bus"};
    std::string address_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> accepted_;  // touched by the thread only, until it ends
    std::thread thread_;
};

}  // namespace vigildtest
