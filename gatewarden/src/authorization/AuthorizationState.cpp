/*
 * Keeps one power board's authorisation and makes each change of it visible on D-Bus and, for a
 * remote authorisation, durable in the store. The setters skip a value that is already set, emit
 * the property on two objects and call record(), which hands over the whole state, not the one
 * field. A grant also starts the wait for a vehicle: checkVehicle() either marks the session as
 * begun or starts the connection time-out. After a restart restore() fills the fields without
 * emitting anything or starting a time-out, so resume() has to follow once PilotState can be read.
 */
#include "gatewarden/src/authorization/AuthorizationState.hpp"

#include <exception>
#include <limits>
#include <memory>

#include <glib.h>

#include "gatewarden/src/authorization/Collaborators.hpp"
#include "gatewarden/src/authorization/SessionIdentity.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"

namespace gatewarden::authorization {
namespace {

// D-Bus strings must be UTF-8; a tag from a hand-edited file might not be.
std::string validUtf8(const std::string& text) {
  // g_utf8_make_valid returns a new buffer in which invalid bytes are replaced by U+FFFD; the
  // return statement copies it before g_free releases it.
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())),
                                                  &g_free);
  return valid.get();
}

}  // namespace

Glib::VariantBase authorizedTagInfo(const std::string& tag, std::uint32_t type) {
  // g_variant_new copies the text, so the temporary string may end with this statement. The a{sv}
  // part is an empty dictionary.
  GVariant* info = g_variant_new("(su@a{sv})", validUtf8(tag).c_str(), type,
                                 g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  // The new variant is floating: ref_sink takes the one reference, and false makes the wrapper
  // adopt it. With true a second reference would be taken and the variant would leak.
  return Glib::VariantBase(g_variant_ref_sink(info), false);
}

Glib::VariantBase authorizedSessionValue(const std::string& session) {
  return Glib::Variant<Glib::ustring>::create(validUtf8(session));
}

AuthorizationState::AuthorizationState(ConnectorId board, const BoardContext& context, std::mutex& stateMutex)
    : connectorId_(board.powerBoard), context_(context), stateMutex_(stateMutex), connectionTimeout_(*this, context) {}

// value1 goes to the first object and value2 to the second, since the same property can have a
// different type on each. Errors are caught per object: a failed first signal does not keep back
// the second, nor the caller's record().
void AuthorizationState::emitPair(const char* property, const Glib::VariantBase& value1,
                                  const Glib::VariantBase& value2) {
  const std::pair<const char*, const char*> objects[] = {{kBasePath1, kStateInterface1},
                                                         {kBasePath2, kStateInterface2}};
  const Glib::VariantBase* values[] = {&value1, &value2};
  for (int i = 0; i < 2; ++i) {
    const std::string path = connectorId_.toObjectPath(objects[i].first);
    try {
      context_.emitter.emitPropertiesChanged(path, objects[i].second, {{property, *values[i]}});
    } catch (const std::exception& e) {
      WALLBOX_LOG(3, "Failed to emit %s on %s: %s", property, path.c_str(), e.what());
    }
  }
}

// Sets and emits only; recording and the time-out are left to the callers, which differ in them.
void AuthorizationState::storeStatus(std::uint32_t value) {
  chargingAuthStatus_ = value;
  const auto variant = Glib::Variant<guint32>::create(value);
  emitPair("ChargingAuthStatus", variant, variant);
}

// A repeated 1 returns at once, so a second grant on an authorised board keeps the session's
// progress, its grant time and a running time-out.
void AuthorizationState::setChargingAuthStatus(std::uint32_t value) {
  if (value == chargingAuthStatus_) {
    return;
  }
  WALLBOX_LOG(6, "PB %u: ChargingAuthStatus %u", connectorId_.powerBoard, value);
  storeStatus(value);
  if (value == kNotAuthorized) {
    connectionTimeout_.stop();
    record();
    return;
  }
  // Cleared before checkVehicle(), which may set sessionBegun_ again at once when a vehicle is
  // already there; a later reset would lose that.
  sessionBegun_ = false;
  transactionStartTime_ = 0;
  authorizedAt_ = context_.wallClock->nowSeconds();
  authorizedAfterBootMs_ = context_.bootClock->nowMs();
  record();
  checkVehicle(false);
}

// Unlike setChargingAuthStatus with kNotAuthorized, this leaves connectionTimeout_ untouched.
void AuthorizationState::resetChargingAuthStatus() {
  if (chargingAuthStatus_ != kNotAuthorized) {
    storeStatus(kNotAuthorized);
    record();
  }
}

void AuthorizationState::setAuthorizedTag(const std::string& tag, std::uint32_t type) {
  if (tag == authorizedTag_ && type == authorizedTagType_) {
    return;
  }
  authorizedTag_ = tag;
  authorizedTagType_ = type;
  emitPair("AuthorizedTag", Glib::Variant<Glib::ustring>::create(validUtf8(tag)), authorizedTagInfo(tag, type));
  record();
}

// A grant sets this before the status, so the record written when the status turns to authorised
// already holds the new binding.
void AuthorizationState::setAuthorizedSession(const std::string& session) {
  if (session == authorizedSession_) {
    return;
  }
  authorizedSession_ = session;
  const Glib::VariantBase value = authorizedSessionValue(session);
  emitPair("AuthorizedSession", value, value);
  record();
}

void AuthorizationState::stopConnectionTimeout() {
  connectionTimeout_.stop();
  markSessionBegun();
}

// Ignored without a running authorisation, because the time belongs to that authorisation's
// session; a repeated time causes no further store write.
void AuthorizationState::setTransactionStartTime(std::uint32_t startTime) {
  if (chargingAuthStatus_ != kAuthorized || transactionStartTime_ == startTime) {
    return;
  }
  transactionStartTime_ = startTime;
  record();
}

void AuthorizationState::markSessionBegun() {
  if (chargingAuthStatus_ != kAuthorized || sessionBegun_) {
    return;
  }
  sessionBegun_ = true;
  record();
}

void AuthorizationState::restore(const StoredAuthorization& authorization) {
  chargingAuthStatus_ = kAuthorized;
  authorizedTag_ = authorization.tag;
  authorizedTagType_ = authorization.tagType;
  authorizedSession_ = authorization.session;
  sessionBegun_ = authorization.sessionBegun;
  authorizedAt_ = authorization.authorizedAt;
  // A record of an earlier version has its wall-clock time only: taken onto
  // the boot clock once, and kept so from now on.
  authorizedAfterBootMs_ =
      authorizedAfterBootMsOf(authorization, context_.wallClock->nowSeconds(), context_.bootClock->nowMs());
  transactionStartTime_ = authorization.transactionStartTime;
  record();
}

// Granted at 10000 ms and now 25000 gives 15000; a clock reading below the grant time gives 0,
// where the unsigned subtraction would wrap to a huge wait.
std::uint64_t AuthorizationState::waitedMs() const {
  if (!authorizedAfterBootMs_) {
    return std::numeric_limits<std::uint64_t>::max();  // not known: waited long enough
  }
  const std::uint64_t now = context_.bootClock->nowMs();
  return now > *authorizedAfterBootMs_ ? now - *authorizedAfterBootMs_ : 0;
}

// Emits nothing and does not stop the time-out. As the status is no longer authorised, record()
// passes the store no authorisation for the board.
void AuthorizationState::forget() {
  chargingAuthStatus_ = kNotAuthorized;
  authorizedTag_ = kFreeChargingTag;
  authorizedTagType_ = AuthorizedTagType::Initial;
  authorizedSession_.clear();
  sessionBegun_ = false;
  authorizedAfterBootMs_.reset();
  transactionStartTime_ = 0;
  record();
}

void AuthorizationState::resume() {
  if (chargingAuthStatus_ == kAuthorized) {
    checkVehicle(true);
  }
}

void AuthorizationState::record() {
  if (context_.store == nullptr) {
    return;
  }
  // Free charging follows the configuration at start; the initial tag is
  // only ever authorised for a moment, before free charging sets its own.
  const bool remote = chargingAuthStatus_ == kAuthorized && authorizedTagType_ != AuthorizedTagType::FreeCharging &&
                      authorizedTagType_ != AuthorizedTagType::Initial;
  if (!remote) {
    context_.store->record(connectorId_.powerBoard, std::nullopt);
    return;
  }
  context_.store->record(connectorId_.powerBoard, stored());
}

StoredAuthorization AuthorizationState::stored() const {
  StoredAuthorization authorization;
  authorization.board = connectorId_.powerBoard;
  authorization.tag = authorizedTag_;
  authorization.tagType = authorizedTagType_;
  authorization.session = authorizedSession_;
  authorization.sessionBegun = sessionBegun_;
  authorization.authorizedAt = authorizedAt_;
  authorization.authorizedAfterBootMs = authorizedAfterBootMs_;
  authorization.transactionStartTime = transactionStartTime_;
  return authorization;
}

void AuthorizationState::flushStore() {
  if (context_.store != nullptr) {
    context_.store->flush();
  }
}

// One connector with a vehicle is enough, whatever the others say. With none seen, a single unread
// connector makes the result NotKnown: readings {none, 0} give NotKnown, {0, 0} give Absent.
AuthorizationState::Vehicle AuthorizationState::vehicleNow() const {
  bool unread = false;
  for (const std::uint32_t connector : context_.topology.getConnectors(connectorId_.powerBoard)) {
    const PilotReading pilot = context_.pilotStates.getPilotState(connectorId_.powerBoard, connector);
    if (showsVehicle(pilot)) {
      return Vehicle::Present;
    }
    unread = unread || !pilot;
  }
  return unread ? Vehicle::NotKnown : Vehicle::Absent;
}

void AuthorizationState::checkVehicle(bool resumed) {
  const Vehicle vehicle = vehicleNow();
  const unsigned board = connectorId_.powerBoard;
  if (vehicle == Vehicle::Present) {
    markSessionBegun();
  } else if (resumed && sessionBegun_ && vehicle == Vehicle::NotKnown) {
    // Its vehicle was there when tessard was last read: a reading that
    // failed tells nothing of it. tessard's next owner's reading and its
    // signals decide (or morvend's end of the session).
    WALLBOX_LOG(6, "PB %u: PilotState not read - the authorization of its session waits for tessard's next reading",
                board);
  } else {
    // An authorisation that waits for its vehicle waits within its
    // ConnectionTimeOut, read or not (a restored one for the rest of it);
    // a restored session whose vehicle has gone ends by the whole time-out
    // unless morvend ends it before.
    if (vehicle == Vehicle::NotKnown) {
      WALLBOX_LOG(6, "PB %u: PilotState not read - the authorization waits for its vehicle", board);
    }
    // The argument is the time already used up. A restored grant that waited 30000 ms passes
    // 30000; a new grant, or a restored session that had begun, passes 0 and gets the full
    // time-out. An unknown grant time passes the maximum, so nothing is left to wait.
    connectionTimeout_.start(resumed && !sessionBegun_ ? waitedMs() : 0);
  }
}

}  // namespace gatewarden::authorization
