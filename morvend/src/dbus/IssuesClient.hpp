#pragma once

#include <cstdint>
#include <glibmm/ustring.h>
#include <string>
#include <tuple>
#include <vector>

namespace framework::dbus {
class Proxy;
}  // namespace framework::dbus

namespace morvend::dbus {

// Reads the active issues of one publisher object through the publisher's
// proxy.
class IssuesClient {
public:
    using Listing = std::vector<std::tuple<guint32, Glib::ustring>>;

    // `proxy` must outlive the client.
    explicit IssuesClient(const framework::dbus::Proxy* proxy) : proxy_(proxy) {}

    // GetListing of `interfaceName` on `objectPath`: the (time stamp,
    // identifier) pairs in the reply's order; empty when the call fails
    // (logged at priority 3).
    Listing getListing(const std::string& objectPath, const std::string& interfaceName) const;

private:
    const framework::dbus::Proxy* proxy_;
};

}  // namespace morvend::dbus
