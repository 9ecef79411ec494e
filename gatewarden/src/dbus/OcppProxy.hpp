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

  // AuthorizeTag(idTag) -> (u status, a{sv} infos), asked asynchronously
  // with the bus library's default time-out: returns at once; `done` runs
  // on the calling thread's main context (the main loop). No usable reply:
  // none (an error reply is logged with the tag redacted); "expiryDate"
  // not a u or "parentIdTag" not an s: std::invalid_argument as the error.
  void authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) override;
};

}  // namespace gatewarden::dbus
