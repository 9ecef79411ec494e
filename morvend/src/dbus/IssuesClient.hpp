#pragma once

#include <cstdint>
#include <glibmm/ustring.h>
#include <string>
#include <tuple>
#include <vector>

namespace morvend::dbus {

class Proxy;

// Reads the active issues of one publisher object through the publisher's
// proxy.
class IssuesClient {
public:
    using Listing = std::vector<std::tuple<guint32, Glib::ustring>>;

    // `proxy` must outlive the client.
    explicit IssuesClient(const Proxy* proxy) : proxy_(proxy) {}

    // GetListing of `interfaceName` on `objectPath`: the (time stamp,
    // identifier) pairs in the reply's order; empty when the call fails
    // (logged at priority 3).
    Listing getListing(const std::string& objectPath, const std::string& interfaceName) const;

private:
    const Proxy* proxy_;
};

}  // namespace morvend::dbus
