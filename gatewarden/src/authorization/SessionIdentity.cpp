/*
 * Decides whether an authorisation may go on: the checks return a reason text when it is over and
 * no value when it may continue. storedSessionOver() goes from the vehicle's identity through
 * tessard's readings to morvend's sessions, which overByMorvend() hands to sessionOver(). For an
 * authorisation still waiting for its vehicle, authorizedAfterBootMsOf() places its start on the
 * boot clock and vehicleWaitOver() measures the wait from there. The functions work on their
 * arguments alone and keep no state.
 */
#include "gatewarden/src/authorization/SessionIdentity.hpp"

#include <algorithm>

namespace gatewarden::authorization {
namespace {

constexpr const char* kAnotherVehicle = "the vehicle at the board is another than the one authorised";

}  // namespace

std::optional<std::string> sessionOver(std::uint32_t transactionStartTime, const std::vector<SessionReading>& sessions,
                                       bool freeCharging) {
  const bool session =
      std::any_of(sessions.begin(), sessions.end(), [](const SessionReading& s) { return s.sessionStatus == 1; });
  if (!session && !freeCharging) {
    return std::string("morvend reports no session");
  }
  // With no start time kept there is nothing to compare, so a session in progress, or free
  // charging, is enough.
  if (transactionStartTime == 0) {
    return std::nullopt;
  }
  // Both conditions must hold on the same connector: with 1000 kept, a running transaction that
  // started at 2000 is a later one and does not count.
  const bool running = std::any_of(sessions.begin(), sessions.end(), [&](const SessionReading& s) {
    return s.transactionStatus == 1 && s.transactionStartTime == transactionStartTime;
  });
  if (!running) {
    return "its transaction (since " + std::to_string(transactionStartTime) + ") is over";
  }
  return std::nullopt;
}

namespace {

// The rest of storedSessionOver, on morvend's sessions of the connectors.
std::optional<std::string> overByMorvend(const StoredAuthorization& authorization,
                                         const std::vector<ConnectorNow>& connectors, bool freeCharging) {
  std::vector<SessionReading> sessions;
  // The first connector without a reading settles the result, so past this loop each connector has
  // a session and may be dereferenced below.
  for (const ConnectorNow& connector : connectors) {
    if (!connector.session) {
      // Decided when morvend is read, unless a car draws current: only
      // morvend tells whether the transaction begun under it still runs.
      if (needsMorvend(connectors)) {
        return std::string("its vehicle draws current, and morvend, which tells whether its transaction runs, "
                           "was not read");
      }
      return std::nullopt;
    }
    sessions.push_back(*connector.session);
  }
  if (auto over = sessionOver(authorization.transactionStartTime, sessions, freeCharging)) {
    return over;
  }
  // A transaction has begun under it, at the latest when the car began to
  // draw; gatewarden may have ended before it kept it. Where morvend runs
  // none, it is over, as one that was kept would be.
  const bool drawsOutsideATransaction = std::any_of(connectors.begin(), connectors.end(), [](const ConnectorNow& c) {
    return drawsCurrent(c) && c.session->transactionStatus != 1;
  });
  if (authorization.transactionStartTime == 0 && drawsOutsideATransaction) {
    return std::string("its vehicle draws current in no transaction: the one begun under it is over");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> storedSessionOver(const StoredAuthorization& authorization,
                                             const std::vector<ConnectorNow>& connectors, bool freeCharging) {
  if (!connectors.empty() && isAnotherVehicle(authorization.session, connectors.front().vehicleSession)) {
    return std::string(kAnotherVehicle);
  }
  if (std::any_of(connectors.begin(), connectors.end(), waitsAtChargerOff)) {
    return std::string("a vehicle waits at a charger that was switched off meanwhile");
  }
  const bool drawing = std::any_of(connectors.begin(), connectors.end(), drawsCurrent);
  // While it still waits and no car draws current, having no session is normal; going on to
  // sessionOver() would end it for that.
  if (!authorization.sessionBegun && !drawing) {
    return std::nullopt;
  }
  // One pilot state not read leaves the vehicle's absence unproven. For an empty list all_of is
  // true, hence the extra check for connectors below.
  const bool tessardRead = std::all_of(connectors.begin(), connectors.end(),
                                       [](const ConnectorNow& connector) { return connector.pilotState.has_value(); });
  const bool vehicle = std::any_of(connectors.begin(), connectors.end(),
                                   [](const ConnectorNow& connector) { return showsVehicle(connector.pilotState); });
  if (authorization.sessionBegun && tessardRead && !vehicle && !connectors.empty()) {
    return std::string("its vehicle has gone");
  }
  return overByMorvend(authorization, connectors, freeCharging);
}

bool needsMorvend(const std::vector<ConnectorNow>& connectors) {
  return std::none_of(connectors.begin(), connectors.end(), waitsAtChargerOff) &&
         std::any_of(connectors.begin(), connectors.end(), drawsCurrent);
}

std::optional<std::uint64_t> authorizedAfterBootMsOf(const StoredAuthorization& authorization,
                                                     std::uint32_t wallNow_s, std::uint64_t bootNow_ms) {
  if (authorization.authorizedAfterBootMs) {
    return authorization.authorizedAfterBootMs;
  }
  if (authorization.authorizedAt > wallNow_s) {
    return std::nullopt;  // in the future
  }
  // Given at 1000 s, with the wall clock now at 1060 s, it is 60000 ms old: at 90000 ms since the
  // boot the result is 30000, while at 50000 ms it would precede the boot. Widening before the
  // multiplication keeps long ages from overflowing 32 bits.
  const std::uint64_t ago_ms = static_cast<std::uint64_t>(wallNow_s - authorization.authorizedAt) * 1000u;
  if (ago_ms > bootNow_ms) {
    return std::nullopt;  // before this boot, which wrote the file
  }
  return bootNow_ms - ago_ms;
}

std::optional<std::string> vehicleWaitOver(const StoredAuthorization& authorization, std::uint64_t bootNowMs,
                                           unsigned timeout_s) {
  if (authorization.sessionBegun || timeout_s == 0) {
    return std::nullopt;
  }
  // authorizedAt is not looked at here, so an older record ends at this point unless the caller
  // has first filled the field from authorizedAfterBootMsOf().
  if (!authorization.authorizedAfterBootMs) {
    return std::string("how long it has waited for its vehicle is not known");
  }
  const std::uint64_t given = *authorization.authorizedAfterBootMs;
  // A start later than now counts as no wait instead of wrapping. Reaching the limit exactly ends
  // the wait: with 30 s and a start at 5000, 34999 may wait on and 35000 is over.
  const std::uint64_t waited_ms = bootNowMs > given ? bootNowMs - given : 0;
  if (waited_ms < static_cast<std::uint64_t>(timeout_s) * 1000u) {
    return std::nullopt;
  }
  return "its ConnectionTimeOut (" + std::to_string(timeout_s) + " s) passed while it waited for its vehicle";
}

}  // namespace gatewarden::authorization
