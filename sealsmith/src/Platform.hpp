#pragma once

// What a run of sealsmith takes from the machine besides the token and the
// runtime directory: the current time and the host name. A test replaces
// them in-process to make certificates on given days or for given names.

#include <chrono>
#include <functional>
#include <string>

namespace sealsmith {

struct Platform {
    // The current time (system clock, UTC).
    std::function<std::chrono::system_clock::time_point()> now;
    // The host name; raises std::runtime_error with the system's text when
    // it cannot be read.
    std::function<std::string()> hostName;

    // The machine's own clock and getHostname().
    static Platform system();
};

// The name gethostname() reports in a 64-byte field (a longer name is cut
// there); throws std::runtime_error with strerror(errno) when it fails.
std::string getHostname();

}  // namespace sealsmith
