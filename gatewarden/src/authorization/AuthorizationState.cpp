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
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())),
                                                  &g_free);
  return valid.get();
}

}  // namespace

Glib::VariantBase authorizedTagInfo(const std::string& tag, std::uint32_t type) {
  GVariant* info = g_variant_new("(su@a{sv})", validUtf8(tag).c_str(), type,
                                 g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  return Glib::VariantBase(g_variant_ref_sink(info), false);
}

AuthorizationState::AuthorizationState(ConnectorId board, const BoardContext& context, std::mutex& stateMutex)
    : connectorId_(board.powerBoard), context_(context), stateMutex_(stateMutex), connectionTimeout_(*this, context) {}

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

void AuthorizationState::storeStatus(std::uint32_t value) {
  chargingAuthStatus_ = value;
  const auto variant = Glib::Variant<guint32>::create(value);
  emitPair("ChargingAuthStatus", variant, variant);
}

std::optional<std::uint64_t> AuthorizationState::setChargingAuthStatus(std::uint32_t value) {
  if (value == chargingAuthStatus_) {
    return std::nullopt;
  }
  WALLBOX_LOG(6, "PB %u: ChargingAuthStatus %u", connectorId_.powerBoard, value);
  storeStatus(value);
  resumed_ = false;
  if (value == kNotAuthorized) {
    connectionTimeout_.stop();
    pendingCheck_ = 0;
    record();
    return std::nullopt;
  }
  sessionBegun_ = false;
  transactionStartTime_ = 0;
  authorizedAt_ = context_.wallClock->nowSeconds();
  authorizedAfterBootMs_ = context_.bootClock->nowMs();
  record();
  pendingCheck_ = ++lastCheck_;
  return pendingCheck_;
}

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

void AuthorizationState::stopConnectionTimeout() {
  connectionTimeout_.stop();
  pendingCheck_ = 0;
  markSessionBegun();
}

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
  sessionBegun_ = authorization.sessionBegun;
  authorizedAt_ = authorization.authorizedAt;
  // A record of an earlier version has its wall-clock time only: taken onto
  // the boot clock once, and kept so from now on.
  authorizedAfterBootMs_ =
      authorizedAfterBootMsOf(authorization, context_.wallClock->nowSeconds(), context_.bootClock->nowMs());
  transactionStartTime_ = authorization.transactionStartTime;
  record();
}

std::uint64_t AuthorizationState::waitedMs() const {
  if (!authorizedAfterBootMs_) {
    return std::numeric_limits<std::uint64_t>::max();  // not known: waited long enough
  }
  const std::uint64_t now = context_.bootClock->nowMs();
  return now > *authorizedAfterBootMs_ ? now - *authorizedAfterBootMs_ : 0;
}

void AuthorizationState::forget() {
  chargingAuthStatus_ = kNotAuthorized;
  authorizedTag_ = kFreeChargingTag;
  authorizedTagType_ = AuthorizedTagType::Initial;
  sessionBegun_ = false;
  authorizedAfterBootMs_.reset();
  transactionStartTime_ = 0;
  record();
}

std::optional<std::uint64_t> AuthorizationState::resume() {
  if (chargingAuthStatus_ != kAuthorized) {
    return std::nullopt;
  }
  resumed_ = true;
  pendingCheck_ = ++lastCheck_;
  return pendingCheck_;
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

void AuthorizationState::checkVehicle(std::uint64_t check, std::function<void()> checked) {
  const auto& connectors = context_.topology.getConnectors(connectorId_.powerBoard);
  // Shared by the answers; they come on the main loop, or at once.
  struct Answers {
    std::mutex mutex;  // guards the three fields
    std::size_t missing;
    bool vehicle = false;
    bool unread = false;
  };
  auto answers = std::make_shared<Answers>();
  answers->missing = connectors.size();
  if (connectors.empty()) {
    finishVehicleCheck(check, Vehicle::Absent);
    if (checked) {
      checked();
    }
    return;
  }
  const std::weak_ptr<const bool> alive = alive_;
  const std::uint32_t board = connectorId_.powerBoard;
  for (const std::uint32_t connector : connectors) {
    auto answered = [this, alive, answers, check, checked](PilotReading pilotState) {
      bool last = false;
      Vehicle vehicle = Vehicle::Absent;
      {
        std::lock_guard<std::mutex> lock(answers->mutex);
        answers->vehicle = answers->vehicle || showsVehicle(pilotState);
        answers->unread = answers->unread || !pilotState;
        last = --answers->missing == 0;
        vehicle = answers->vehicle ? Vehicle::Present : answers->unread ? Vehicle::NotKnown : Vehicle::Absent;
      }
      if (!last) {
        return;
      }
      if (alive.lock()) {
        finishVehicleCheck(check, vehicle);
      }
      if (checked) {
        checked();
      }
    };
    try {
      context_.pilotStates.readPilotState(board, connector, answered);
    } catch (const std::exception& e) {
      WALLBOX_LOG(3, "PB %u connector %u: PilotState unreadable: %s", board, connector, e.what());
      answered(std::nullopt);
    }
  }
}

void AuthorizationState::finishVehicleCheck(std::uint64_t check, Vehicle vehicle) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (check != pendingCheck_) {
      return;  // overtaken: a newer status, or a vehicle reported meanwhile
    }
    pendingCheck_ = 0;
    const bool resumed = resumed_;
    resumed_ = false;
    if (chargingAuthStatus_ != kAuthorized) {
      return;
    }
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
      connectionTimeout_.start(resumed && !sessionBegun_ ? waitedMs() : 0);
    }
  }
  flushStore();
}

}  // namespace gatewarden::authorization
