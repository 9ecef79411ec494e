#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <glibmm/variant.h>

#include "gatewarden/src/authorization/AuthorizationStore.hpp"
#include "gatewarden/src/authorization/AuthorizedTagType.hpp"
#include "gatewarden/src/authorization/BoardContext.hpp"
#include "gatewarden/src/authorization/ConnectionTimeout.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::authorization {

// Object paths of the board objects and the interfaces of their state.
constexpr const char* kBasePath1 = "/com/kovanta/Gatewarden1";
constexpr const char* kBasePath2 = "/com/kovanta/Gatewarden2";
constexpr const char* kStateInterface1 = "com.kovanta.Authorization1.State";
constexpr const char* kStateInterface2 = "com.kovanta.Authorization2.State";

// (tag, type, {}) as the (sua{sv}) value of AuthorizedTag on
// com.kovanta.Authorization2.State.
Glib::VariantBase authorizedTagInfo(const std::string& tag, std::uint32_t type);
// `session` as the s value of AuthorizedSession (made valid UTF-8: a
// restored one comes from a file).
Glib::VariantBase authorizedSessionValue(const std::string& session);

// The authorisation state of one power board: ChargingAuthStatus (0 or 1),
// AuthorizedTag and its type, AuthorizedSession (the VehicleSession of
// tessard that the authorisation belongs to; "" for no vehicle in
// particular), and the connection time-out. Every operation expects the
// process-wide state mutex (mutex()) to be held by the caller;
// AuthorizationStateHandle does that.
//
// A running authorisation either still waits for its vehicle (within
// ConnectionTimeOut) or its session has begun: the vehicle came (PilotState
// 1 or 2, or morvend reported a session). Every change is recorded in the
// context's store (when there is one) for a restart; flushStore() writes it.
class AuthorizationState {
public:
  // `board`: (power board, 0). `stateMutex` is shared by all boards.
  AuthorizationState(ConnectorId board, const BoardContext& context, std::mutex& stateMutex);

  AuthorizationState(const AuthorizationState&) = delete;
  AuthorizationState& operator=(const AuthorizationState&) = delete;

  std::uint32_t getChargingAuthStatus() const { return chargingAuthStatus_; }
  const std::string& getAuthorizedTag() const { return authorizedTag_; }
  std::uint32_t getAuthorizedTagType() const { return authorizedTagType_; }
  const std::string& getAuthorizedSession() const { return authorizedSession_; }
  ConnectorId getConnectorId() const { return connectorId_; }
  // Whether the session of the running authorisation has begun (false
  // while not authorised).
  bool hasSessionBegun() const { return chargingAuthStatus_ == kAuthorized && sessionBegun_; }
  // morvend's TransactionStartTime of the transaction that ran under the
  // running authorisation; 0 while none has (or while not authorised).
  std::uint32_t getTransactionStartTime() const {
    return chargingAuthStatus_ == kAuthorized ? transactionStartTime_ : 0;
  }
  // Whether the board is authorised for `tag` of `type`, bound to
  // `session`, and the session of that authorisation has begun (its vehicle
  // came): a grant of the same for the same vehicle changes nothing of it.
  bool runsFor(const std::string& tag, std::uint32_t type, const std::string& session) const {
    return hasSessionBegun() && authorizedTag_ == tag && authorizedTagType_ == type && authorizedSession_ == session;
  }
  // A transaction started under the running authorisation (morvend's
  // TransactionStartTime): kept with it, to tell its session from another.
  // Nothing while not authorised.
  void setTransactionStartTime(std::uint32_t startTime);

  // A new value is stored and signalled (Gatewarden1, then Gatewarden2);
  // then 0 stops the connection time-out. A change to 1 starts a new
  // authorisation that waits for its vehicle: unless a connector of the
  // board reports PilotState 1 or 2 as tessard was last read
  // (PilotStateReader, which does not wait), its time-out is armed. An
  // equal value does nothing. AuthorizedSession is left as it is.
  void setChargingAuthStatus(std::uint32_t value);
  // The time-out's path: back to 0 with the signal pair; the timer and the
  // tag are left alone.
  void resetChargingAuthStatus();
  // A new tag or type is stored and signalled (Gatewarden1 as s, then
  // Gatewarden2 as (sua{sv})); equal ones do nothing.
  void setAuthorizedTag(const std::string& tag, std::uint32_t type);
  // A new AuthorizedSession is stored and signalled (both versions, s);
  // an equal one does nothing.
  void setAuthorizedSession(const std::string& session);
  // A vehicle came (PilotState 1 or 2): the time-out stops, and the session
  // of a running authorisation has begun.
  void stopConnectionTimeout();
  bool isConnectionTimeoutRunning() const { return connectionTimeout_.isRunning(); }

  // Before the bus name is owned: takes up `authorization` as it ran before
  // a restart (status 1, its tag, type and binding, its session and time), without
  // a signal. A record without its boot-clock time gets it from its
  // wall-clock time where that is sane (authorizedAfterBootMsOf).
  void restore(const StoredAuthorization& authorization);
  // Before the bus name is owned: drops a restored authorisation whose
  // session is over; the board is as before any authorisation, without a
  // signal.
  void forget();
  // The running authorisation as the store keeps it (board, tag and type,
  // its binding, its session, times and transaction).
  StoredAuthorization stored() const;
  // Once the peers are followed, for a restored authorisation: checks for
  // its vehicle as tessard was last read. When it finds no vehicle, an
  // authorisation that still waited for its vehicle waits for the rest of
  // its ConnectionTimeOut, counted on the boot clock (at once when the time
  // of the authorisation is not known), whether or not tessard could be
  // read; one whose session had begun and whose vehicle has gone (every
  // connector read) gets the whole ConnectionTimeOut, as a new
  // authorisation does, unless morvend ends it before. One whose session
  // had begun and whose board could not be read starts no time-out: what
  // tessard's next owner reads and signals decides (recheckVehicles, the
  // PilotState signals), or morvend's end of the session. Nothing when not
  // authorised.
  void resume();

  // Writes what was recorded to the store, when there is one. Call without
  // the state mutex held.
  void flushStore();

  std::mutex& mutex() const { return stateMutex_; }

private:
  void storeStatus(std::uint32_t value);
  // How long the running authorisation has waited since it was given, on
  // the boot clock; the largest value when that time is not known (an
  // authorisation restored from a file written before it was kept whose
  // wall-clock time tells nothing).
  std::uint64_t waitedMs() const;
  // The session of a running authorisation has begun.
  void markSessionBegun();
  // Notes the authorisation as it runs now in the store (none unless a
  // remote authorisation runs).
  void record();
  // Emits one property on both board objects; a failing emission is logged.
  void emitPair(const char* property, const Glib::VariantBase& value1, const Glib::VariantBase& value2);
  // What the board's connectors show as tessard was last read: a vehicle
  // on one of them, none on any (all read), or no vehicle read and not
  // every connector read.
  enum class Vehicle { Present, Absent, NotKnown };
  Vehicle vehicleNow() const;
  // The vehicle check of a new (or, `resumed`, a restored) authorisation:
  // the session has begun, or the time-out is armed (see resume()).
  void checkVehicle(bool resumed);

  const ConnectorId connectorId_;
  const BoardContext& context_;
  std::mutex& stateMutex_;
  ConnectionTimeout connectionTimeout_;
  std::uint32_t chargingAuthStatus_ = kNotAuthorized;
  std::string authorizedTag_ = kFreeChargingTag;
  std::uint32_t authorizedTagType_ = AuthorizedTagType::Initial;
  std::string authorizedSession_;    // "" for no vehicle in particular
  bool sessionBegun_ = false;        // of the running authorisation
  std::uint32_t authorizedAt_ = 0;   // wall-clock seconds of the change to 1
  std::optional<std::uint64_t> authorizedAfterBootMs_;  // the same on the boot clock; none: not known
  std::uint32_t transactionStartTime_ = 0;  // of the running authorisation's transaction
};

}  // namespace gatewarden::authorization
