#pragma once

#include "gatewarden/src/dbus/Interface.hpp"

namespace gatewarden::dbus {

// com.kovanta.Authorization1.Management (on /com/kovanta/Gatewarden1) and
// com.kovanta.Authorization2.Management (on /com/kovanta/Gatewarden2): the
// OCPP back end's and the peers' requests to the authorisation core.
//
//  RemoteAuthorization(s idTag[, u type]): decides the tag and, when it is
//    accepted, authorises every board (version 1 stores type 0). A refusal
//    is no error and withdraws the authorisation of every board (the tags
//    stay): the reply is empty either way. An AuthorizeTag reply of the
//    wrong type is answered with Failed before any board changes.
//  RemoteDeauthorization(): withdraws the authorisation of every board.
//  Either is answered Failed "Replaced by a later RemoteAuthorization" (or
//    "... RemoteDeauthorization") when a later one that waited with it in
//    the queue of changes replaced it (AuthorizationLogic: the latest wish).
//  UpdateCache(s idTag, u authStatus, a{sv} infos): caches the answer
//    ("expiryDate" u, "parentIdTag" s), whatever AuthCacheEnabled says.
//  UpdateLocalAuthList(i version, u updateType, a(sa(ua{sv})) authList)
//    -> u updateStatus: 0 Accepted, 1 Failed, 2 NotSupported,
//    3 VersionMismatch; updateType 0 is differential, others full.
//  GetLocalAuthListVersion() -> i (version 2 only).
//  LearningMode (b): always false; it cannot be written.
//
// Main-loop thread. RemoteAuthorization and RemoteDeauthorization are
// answered once the boards have been changed, which may wait for
// centrald's AuthorizeTag or for an earlier change that does: the loop
// serves other callers meanwhile.
class AuthorizationManagement : public Interface {
public:
  Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                          const Glib::ustring& methodName,
                                          const Glib::VariantContainerBase& parameters) override;
  bool answersLater(const Glib::ustring& methodName) const override;
  void onMethodCallLater(const Glib::ustring& sender, const Glib::ustring& objectPath,
                         const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                         framework::dbus::PendingReply reply) override;
  Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                  const Glib::ustring& propertyName) override;

protected:
  // `version`: 1 or 2.
  AuthorizationManagement(authorization::AuthorizationLogic* context, int version);

private:
  void remoteAuthorization(const Glib::VariantContainerBase& parameters, const framework::dbus::PendingReply& reply);
  Glib::VariantContainerBase updateCache(const Glib::VariantContainerBase& parameters);
  Glib::VariantContainerBase updateLocalAuthList(const Glib::VariantContainerBase& parameters);

  const int version_;
};

class Authorization1Management : public AuthorizationManagement {
public:
  explicit Authorization1Management(authorization::AuthorizationLogic* context)
      : AuthorizationManagement(context, 1) {}
};

class Authorization2Management : public AuthorizationManagement {
public:
  explicit Authorization2Management(authorization::AuthorizationLogic* context)
      : AuthorizationManagement(context, 2) {}
};

}  // namespace gatewarden::dbus
