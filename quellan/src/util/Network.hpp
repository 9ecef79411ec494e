#pragma once

#include <string>

namespace util {

// The first IPv4 address of the network interface `interfaceName` in dotted
// form ("127.0.0.1" for "lo"), from the system's interface address list.
// Empty, with a priority-4 log line, for an empty name ("No ifname given"),
// when the list cannot be read, or when the interface has no IPv4 address
// ("No IPv4 found for IF '<name>'"), also when it does not exist.
// Never throws; callable from any thread.
std::string getFirstAddress(const std::string& interfaceName);

// Sets the options every TCP socket of quellan uses: SO_REUSEADDR and
// SO_REUSEPORT on, lingering off, keep-alive on with 3 probes, the first
// after 9 s idle, then every 2 s (a silent peer is declared dead about 15 s
// after the last traffic). Reads the keep-alive settings back into
// priority-7 log lines. A failing option is logged at priority 4 and the
// next one is still set (of the four keep-alive options, the first failure
// skips the rest). Never throws.
void configureSocket(int socket);

}  // namespace util
