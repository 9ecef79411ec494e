/*
 * Turns D-Bus authorisation requests into calls on the AuthorizationLogic, its two lists and its
 * configuration. Calls take one of two paths: onMethodCall returns the reply itself for cache,
 * list and version requests, while onMethodCallLater passes on a PendingReply that a callback
 * answers once the boards have been changed. answersLater names the methods of the second path, so
 * it and both dispatchers have to agree. The same class serves both interface versions: version_
 * selects the introspection text, the expected arguments and the object path of the property.
 */
#include "gatewarden/src/dbus/AuthorizationManagement.hpp"

#include <vector>

#include "framework/dbus/DBusErrors.hpp"
#include "gatewarden/src/authlist/AuthListVariant.hpp"
#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/authorization/AuthorizationLogic.hpp"
#include "gatewarden/src/authorization/AuthorizedTagType.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/src/dbus/MethodCalls.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::dbus {
namespace {

// %TYPE% has no newline of its own: the text that bodyOf puts in brings one along, and an empty
// text leaves no blank line behind.
const char* const kMethodsCommon =
    "<method name='RemoteAuthorization'>\n"
    "   <arg name='idTag' type='s' direction='in'/>\n"
    "%TYPE%"
    "</method>\n"
    "<method name='RemoteDeauthorization'>\n"
    "</method>\n"
    "<method name='UpdateCache'>\n"
    "   <arg name='idTag' type='s' direction='in'/>\n"
    "   <arg name='authStatus' type='u' direction='in'/>\n"
    "   <arg name='infos' type='a{sv}' direction='in'/>\n"
    "</method>\n"
    "<method name='UpdateLocalAuthList'>\n"
    "   <arg name='version' type='i' direction='in'/>\n"
    "   <arg name='updateType' type='u' direction='in'/>\n"
    "   <arg name='authList' type='a(sa(ua{sv}))' direction='in'/>\n"
    "   <arg name='updateStatus' type='u' direction='out'/>\n"
    "</method>\n"
    "<property name='LearningMode' type='b' access='readwrite'/>\n"
    "<signal name='LearnedTag'>\n"
    "   <arg name='tag' type='s'/>\n"
    "</signal>\n";

Glib::ustring bodyOf(int version) {
  std::string body = kMethodsCommon;
  const std::string typeArgument = version == 1 ? "" : "   <arg name='type' type='u' direction='in'/>\n";
  // The 6 is the length of "%TYPE%". If the placeholder were missing from the text, find would
  // give npos and replace would throw std::out_of_range, so the two have to be changed together.
  body.replace(body.find("%TYPE%"), 6, typeArgument);
  if (version == 2) {
    body = "<method name='GetLocalAuthListVersion'>\n"
           "   <arg name='version' type='i' direction='out'/>\n"
           "</method>\n" +
           body;
  }
  return body;
}

// updateStatus of UpdateLocalAuthList.
enum UpdateStatus : guint32 { Accepted = 0, Failed = 1, NotSupported = 2, VersionMismatch = 3 };

// A D-Bus reply body is a tuple even for a single value, so VersionMismatch goes out as (3) of
// type (u), not as a bare u.
Glib::VariantContainerBase updateStatusReply(UpdateStatus status) {
  return Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(status));
}

// `index` has to be below the number of children. g_variant_get_child_value returns a reference
// that the caller owns; `false` lets the wrapper take it over, where an extra reference would
// never be released. The cast only satisfies the C signature.
Glib::VariantBase childOf(const Glib::VariantBase& container, gsize index) {
  return Glib::VariantBase(g_variant_get_child_value(const_cast<GVariant*>(container.gobj()), index), false);
}

// The entries of an authList a(sa(ua{sv})): per element the tag and the
// first (status, infos) of its array. An element with an empty array is
// logged and sets `invalid`; the others are still read. Throws
// std::invalid_argument for infos values of the wrong type.
std::vector<authlist::AuthEntry> entriesOf(const Glib::VariantBase& authList, bool& invalid) {
  std::vector<authlist::AuthEntry> entries;
  const gsize count = g_variant_n_children(const_cast<GVariant*>(authList.gobj()));
  for (gsize i = 0; i < count; ++i) {
    // For the element ('AB', [(0, {}), (1, {})]), child 1 is the array, its child 0 is (0, {}),
    // and the entry is built from 'AB', 0 and {}. The second status is not looked at.
    const Glib::VariantBase element = childOf(authList, i);
    const Glib::VariantBase statuses = childOf(element, 1);
    if (g_variant_n_children(const_cast<GVariant*>(statuses.gobj())) == 0) {
      WALLBOX_LOG(3, "Failed to update local auth list: invalid status");
      invalid = true;
      continue;
    }
    const Glib::VariantBase first = childOf(statuses, 0);
    // The C string belongs to the temporary variant, which lives until the end of this statement;
    // copying it into a std::string here keeps the tag valid afterwards.
    const std::string idTag = g_variant_get_string(const_cast<GVariant*>(childOf(element, 0).gobj()), nullptr);
    const guint32 status = g_variant_get_uint32(const_cast<GVariant*>(childOf(first, 0).gobj()));
    entries.push_back(authlist::entryFromInfos(idTag, status, childOf(first, 1)));
  }
  return entries;
}

// Answers the call once its change of the boards is done: empty, or the
// error that ended it.
authorization::AuthorizationLogic::Done answerWhenDone(const framework::dbus::PendingReply& reply) {
  // The reply is captured by value because the callback can run after the method that received the
  // reference has returned. `error` is null on success.
  return [reply](std::exception_ptr error) {
    if (error) {
      reply.returnError(error);
    } else {
      reply.returnValue({});
    }
  };
}

}  // namespace

// The base class is built before version_ is set, so its arguments use the parameter `version` and
// not the member.
AuthorizationManagement::AuthorizationManagement(authorization::AuthorizationLogic* context, int version)
    : dbus::Interface(context, version == 1 ? kManagementInterface1 : kManagementInterface2, bodyOf(version)),
      version_(version) {}

Glib::VariantContainerBase AuthorizationManagement::onMethodCall(const Glib::ustring& sender,
                                                                 const Glib::ustring& objectPath,
                                                                 const Glib::ustring& methodName,
                                                                 const Glib::VariantContainerBase& parameters) {
  // The last argument asks for string values to be redacted in the log, since the parameters here
  // contain tags.
  logMethodCall(getName(), sender, objectPath, methodName, parameters, true);
  if (methodName == "UpdateCache") {
    return updateCache(parameters);
  }
  if (methodName == "UpdateLocalAuthList") {
    return updateLocalAuthList(parameters);
  }
  // bodyOf declares this method for version 2 only; the check makes version 1 answer it like any
  // other unknown name.
  if (methodName == "GetLocalAuthListVersion" && version_ == 2) {
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<gint32>::create(context()->localAuth().getVersion()));
  }
  throw framework::dbus::makeUnknownMethodError(methodName);
}

Glib::VariantBase AuthorizationManagement::onGetProperty(const Glib::ustring&, const Glib::ustring& objectPath,
                                                         const Glib::ustring& propertyName) {
  // Each version accepts the property on its own base path only; the right name on the other
  // version's path ends in the unknown-property error.
  if (propertyName == "LearningMode" && objectPath == (version_ == 1 ? kBasePath1 : kBasePath2)) {
    return Glib::Variant<bool>::create(false);
  }
  throw framework::dbus::makeUnknownPropertyError(propertyName);
}

// A name added here also needs a branch in onMethodCallLater, or the call ends there in the
// unknown-method error.
bool AuthorizationManagement::answersLater(const Glib::ustring& methodName) const {
  return methodName == "RemoteAuthorization" || methodName == "RemoteDeauthorization";
}

void AuthorizationManagement::onMethodCallLater(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                const Glib::ustring& methodName,
                                                const Glib::VariantContainerBase& parameters,
                                                framework::dbus::PendingReply reply) {
  logMethodCall(getName(), sender, objectPath, methodName, parameters, true);
  if (methodName == "RemoteAuthorization") {
    remoteAuthorization(parameters, reply);
    return;
  }
  if (methodName == "RemoteDeauthorization") {
    // The method takes no arguments, so `parameters` is not looked at. The reply travels inside
    // the callback, and nothing is answered on return from here.
    context()->onRemoteDeauthorization(answerWhenDone(reply));
    return;
  }
  throw framework::dbus::makeUnknownMethodError(methodName);
}

void AuthorizationManagement::remoteAuthorization(const Glib::VariantContainerBase& parameters,
                                                  const framework::dbus::PendingReply& reply) {
  const gsize needed = version_ == 1 ? 1 : 2;
  // The null test has to come first, as the child count is read from the same variant. A call with
  // too few arguments gets an empty reply and reaches no board.
  if (!parameters || parameters.get_n_children() < needed) {
    reply.returnValue({});
    return;
  }
  // Errors from argument() are not caught here, unlike in updateCache: an argument of the wrong
  // type leaves through onMethodCallLater as an exception.
  const std::string idTag = argument<Glib::ustring>(parameters, 0, "idTag");
  // Version 1 callers send no type, so their tag is handed on as Remote; for version 2 the
  // caller's number is passed on unchanged.
  const guint32 type =
      version_ == 1 ? authorization::AuthorizedTagType::Remote : argument<guint32>(parameters, 1, "type");
  context()->onRemoteAuthorization(idTag, type, answerWhenDone(reply));
}

Glib::VariantContainerBase AuthorizationManagement::updateCache(const Glib::VariantContainerBase& parameters) {
  std::string idTag;
  guint32 status = 0;
  Glib::VariantBase infos;
  // Missing or mistyped arguments are logged and answered with the same empty reply as a stored
  // entry; the cache stays as it was.
  try {
    idTag = argument<Glib::ustring>(parameters, 0, "idTag");
    status = argument<guint32>(parameters, 1, "status");
    infos = argumentAt(parameters, 2, "infos", "a{sv}");
  } catch (const Gio::DBus::Error& e) {
    WALLBOX_LOG(3, "Failed to update remote auth cache: '%s'", e.what().c_str());
    return {};
  }
  // This stands outside the try block: the std::invalid_argument for infos values of the wrong
  // type passes on to the caller of this method.
  const authlist::AuthEntry entry = authlist::entryFromInfos(idTag, status, infos);
  WALLBOX_LOG(6, "Updating RemoteAuthCache, idTag %s, status %u", redactIdTag(idTag).c_str(), status);
  // The policy is read from the configuration for each update, so a changed setting applies from
  // the next UpdateCache on.
  context()->remoteAuth().update(entry, context()->configuration().getAuthCachePolicy(),
                                 authorization::AuthorizationLogic::kMaxCacheEntries);
  return {};
}

Glib::VariantContainerBase AuthorizationManagement::updateLocalAuthList(const Glib::VariantContainerBase& parameters) {
  gint32 version = 0;
  guint32 updateType = 0;
  Glib::VariantBase authList;
  // Bad arguments are reported through updateStatus, not as a D-Bus error, so the caller reads one
  // status for these failures and the later ones.
  try {
    version = argument<gint32>(parameters, 0, "version");
    updateType = argument<guint32>(parameters, 1, "updateType");
    authList = argumentAt(parameters, 2, "info", "a(sa(ua{sv}))");
  } catch (const Gio::DBus::Error& e) {
    WALLBOX_LOG(3, "Failed to update local auth list: '%s'", e.what().c_str());
    return updateStatusReply(Failed);
  }
  bool invalid = false;
  const std::vector<authlist::AuthEntry> entries = entriesOf(authList, invalid);
  WALLBOX_LOG(6, "Updating LocalAuthList, version %d, updateType %u", version, updateType);
  // One element without a status refuses the whole list, so a partial list is never stored. The
  // check waits until entriesOf has been through all elements, which gets each bad one logged.
  if (invalid) {
    return updateStatusReply(Failed);
  }
  const bool differential = updateType == 0;
  const gint32 stored = context()->localAuth().getVersion();
  // A differential update has to raise the version: with 5 stored, an incoming 5 or 4 is a
  // mismatch and 6 goes on. A full update, any updateType other than 0, skips the check and may
  // also lower the version.
  if (differential && stored >= version) {
    WALLBOX_LOG(3, "Local auth list update version mismatch: actual %d, incoming %d", stored, version);
    return updateStatusReply(VersionMismatch);
  }
  // This comes after the version check, so an outdated differential update is answered with
  // VersionMismatch even while the list is unavailable.
  if (!context()->configuration().getLocalAuthListAvailable()) {
    WALLBOX_LOG(3, "Local auth list not supported, update failed");
    return updateStatusReply(NotSupported);
  }
  // Accepted is sent only after updateAndSave has reported success; a false result becomes Failed.
  if (!context()->localAuth().updateAndSave(version, differential, entries)) {
    WALLBOX_LOG(3, "Local auth list not stored, update failed");
    return updateStatusReply(Failed);
  }
  WALLBOX_LOG(6, "Local auth list updated to version %d", version);
  return updateStatusReply(Accepted);
}

}  // namespace gatewarden::dbus
