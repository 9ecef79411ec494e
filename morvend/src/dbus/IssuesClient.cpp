/*
 * Turns one GetListing call into a plain vector, so a failed call and no issues look alike.
 */
#include "dbus/IssuesClient.hpp"

#include "framework/dbus/Proxy.hpp"

namespace morvend::dbus {

IssuesClient::Listing IssuesClient::getListing(const std::string& objectPath, const std::string& interfaceName) const
{
    return proxy_->callMethodOrDefault<Listing>(objectPath, interfaceName, "GetListing", {});
}

}  // namespace morvend::dbus
