#pragma once

#include <string>

namespace configuring {

// The directory of tessard's state files ("tessard.conf", "corvane.conf",
// "availabilityState"): `given` when it is not empty, else the value of the
// environment variable STATE_DIRECTORY that systemd sets for the service.
// Throws std::logic_error "STATE_DIRECTORY is not set" when neither names
// one: the configuration files have no fallback directory.
std::string stateDirectory(const std::string& given = {});

}  // namespace configuring
