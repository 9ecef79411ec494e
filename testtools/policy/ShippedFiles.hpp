#pragma once

// The configured bus policies and service units of the daemons, as they get
// installed (the build names them; see CMakeLists.txt).

#include <string>

namespace policytest {

// The policy <busName>.conf; std::runtime_error when no daemon ships it.
std::string policyFile(const std::string& busName);
// The unit <name>.service; std::runtime_error when no daemon ships it.
std::string unitFile(const std::string& name);

std::string readFile(const std::string& path);

}  // namespace policytest
