#pragma once

#include "gatewarden/src/dbus/Interface.hpp"

namespace gatewarden::dbus {

// com.kovanta.Authorization1.State and com.kovanta.Authorization2.State on
// the board objects "<Gatewarden1|2>/PowerBoards/<n>": the authorisation
// state of board n.
//  ChargingAuthStatus (u): 0 not authorised, 1 authorised.
//  AuthorizedTag: version 1 the tag (s); version 2 (tag s, type u, {}).
//  AuthorizedSession (s): tessard's VehicleSession that the authorisation
//  belongs to; "" for no vehicle in particular.
// Every read is logged at priority 6. Main-loop thread; reads take the
// state mutex.
class AuthorizationStateInterface : public Interface {
public:
  Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                  const Glib::ustring& propertyName) override;

protected:
  // `version`: 1 or 2.
  AuthorizationStateInterface(authorization::AuthorizationLogic* context, int version);

private:
  const int version_;
};

class Authorization1State : public AuthorizationStateInterface {
public:
  explicit Authorization1State(authorization::AuthorizationLogic* context)
      : AuthorizationStateInterface(context, 1) {}
};

class Authorization2State : public AuthorizationStateInterface {
public:
  explicit Authorization2State(authorization::AuthorizationLogic* context)
      : AuthorizationStateInterface(context, 2) {}
};

}  // namespace gatewarden::dbus
