#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/dbus/Proxy.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::dbus {

// Client of the OCPP back-end daemon centrald: its AuthorizeTag and the
// subscription to its PropertiesChanged (BackendConnectionStatus, which
// Gatewarden reads with the daemon framework's PeerReader).
class OcppProxy : public framework::dbus::Proxy, public authorization::BackendAuthorizer {
public:
  static constexpr const char* kServiceName = "com.kovanta.centrald";
  static constexpr const char* kObjectPath = "/com/kovanta/Ocpp1";
  static constexpr const char* kInterface = "com.kovanta.Ocpp1";

  OcppProxy();

  // AuthorizeTag(idTag) -> (u status, a{sv} infos), synchronously on the
  // calling thread (up to the bus library's default time-out). None when no
  // usable reply came: no proxy, an error reply (logged with the tag
  // redacted), fewer than two values, or values of other types than u and
  // a{sv}. Throws std::invalid_argument when "expiryDate" is not a u or
  // "parentIdTag" not an s.
  std::optional<authlist::AuthEntry> authorizeTag(const std::string& idTag) override;
  // The same call made asynchronously: returns at once; `done` runs on the
  // calling thread's main context (the main loop) with the same outcome
  // (the std::invalid_argument as the error).
  void authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) override;
};

}  // namespace gatewarden::dbus
