/*
 * Looks up the IPv4 address of an interface and sets the options of a TCP socket, reporting
 * failures as log lines instead of exceptions. The helpers return an errno value, 0 for success,
 * so that configureSocket can log a failure and go on with the next option. The socket stays the
 * caller's: nothing here opens or closes it.
 */
#include "util/Network.hpp"

#include "framework/Logger.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace util {

namespace {

constexpr int keepAliveProbes = 3;
constexpr int keepAliveIdle_s = 9;
constexpr int keepAliveInterval_s = 2;

// Lets unique_ptr release the whole list with freeifaddrs, which frees all entries from the head.
struct AddressListFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// 0 on success, else the errno of the failure.
int setOption(int socket, int level, int name, int value)
{
    return setsockopt(socket, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

int setKeepAlive(int socket)
{
    // Keep-alive is switched on last, after its timing is set, so a socket whose timing was
    // refused is not switched on here with other values. The timing adds up to 9 + 3 * 2 = 15 s.
    int error = setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
    if (!error)
        error = setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveIdle_s);
    if (!error)
        error = setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveInterval_s);
    if (!error)
        error = setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    return error;
}

void logOption(int socket, int level, int name, const char* label)
{
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(socket, level, name, &value, &size) != 0) {
        // Saved first, because the calls made for logging may change errno.
        const int error = errno;
        WALLBOX_LOG(LOG_WARNING, "getsockopt failed: %s", std::strerror(error));
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "%s is %d", label, value);
}

}  // namespace

std::string getFirstAddress(const std::string& interfaceName)
{
    if (interfaceName.empty()) {
        WALLBOX_LOG(LOG_WARNING, "No ifname given");
        return {};
    }
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        const int error = errno;
        WALLBOX_LOG(LOG_WARNING, "Failed reading interface addresses: %s (getifaddrs)", std::strerror(error));
        return {};
    }
    // Owns the list from here on, so both returns below free it.
    const std::unique_ptr<ifaddrs, AddressListFree> list(raw);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        // An interface has one entry per address, and ifa_addr may be null, so it is tested before
        // its family is read.
        if (!entry->ifa_name || interfaceName != entry->ifa_name || !entry->ifa_addr ||
            entry->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in address{};
        // Copied into a real sockaddr_in rather than read through a cast pointer, which avoids
        // alignment and aliasing trouble.
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
            return text;
    }
    WALLBOX_LOG(LOG_WARNING, "No IPv4 found for IF '%s'", interfaceName.c_str());
    return {};
}

void configureSocket(int socket)
{
    WALLBOX_LOG(LOG_DEBUG, "TURN REUSEADDR and REUSEPORT ON");
    if (const int error = setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1))
        WALLBOX_LOG(LOG_WARNING, "Failed SO_REUSEADDR: %s", std::strerror(error));
    if (const int error = setOption(socket, SOL_SOCKET, SO_REUSEPORT, 1))
        WALLBOX_LOG(LOG_WARNING, "Failed SO_REUSEPORT: %s", std::strerror(error));

    WALLBOX_LOG(LOG_DEBUG, "TURN LINGER OFF");
    // With l_onoff 0, close() returns at once and the kernel still tries to deliver queued data in
    // the background.
    const linger noLinger{0, 0};
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0) {
        const int error = errno;
        WALLBOX_LOG(LOG_WARNING, "Failed SO_LINGER: %s", std::strerror(error));
    }

    WALLBOX_LOG(LOG_DEBUG, "TURN KEEPALIVE ON");
    if (const int error = setKeepAlive(socket))
        WALLBOX_LOG(LOG_WARNING, "Failed SO_KEEPALIVE: %s", std::strerror(error));

    // Read back from the kernel, so the log shows the values in force even when a call above
    // failed.
    logOption(socket, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE");
    logOption(socket, IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT");
    logOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE");
    logOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL");
}

}  // namespace util
