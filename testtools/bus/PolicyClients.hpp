#pragma once

// Who a bus-policy test calls as: prefixes for a client command line
// (e.g. busctl or gdbus), and the error a refused call gets.

#include <string>
#include <vector>

namespace testtools {

inline const char* const accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
// The test's own user (root on CI): no prefix.
inline const std::vector<std::string> asRoot{};
// uid 65534 without groups: an unprivileged local user.
inline const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
// uid 65534 in the group "users" (gid 100), which stands in for the daemon group.
inline const std::vector<std::string> asGroupMember{"setpriv", "--reuid=65534", "--regid=65534", "--groups=100"};

}  // namespace testtools
