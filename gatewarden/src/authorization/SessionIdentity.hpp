#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gatewarden/src/authorization/AuthorizationStore.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

// Whether a running authorisation still belongs to the session it was given
// in, after gatewarden or morvend was away: the car may have left and
// another come meanwhile, and nobody may charge on another driver's tag.

namespace gatewarden::authorization {

// Whether tessard's VehicleSession `reported` ("": not read) is another
// vehicle than the one that an authorisation bound to `bound` ("": none in
// particular) belongs to.
inline bool isAnotherVehicle(const std::string& bound, const std::string& reported) {
  return !bound.empty() && !reported.empty() && bound != reported;
}

// From morvend's sessions of the board's connectors: why the session of an
// authorisation whose session had begun is over, or none. It is over when no
// connector has a session (unless `freeCharging`, which authorises the
// board anyway), or when the transaction that ran under it
// (`transactionStartTime`, 0: none known) runs on no connector any more.
std::optional<std::string> sessionOver(std::uint32_t transactionStartTime, const std::vector<SessionReading>& sessions,
                                       bool freeCharging);

// Before a stored authorisation is taken up, from what tessard and morvend
// report of the board's connectors now: why its session is over, or none
// when it may be taken up. One bound to a vehicle session ends when tessard
// reports another for the board's first connector (one not read, or an
// authorisation bound to none, is decided on the rest, and later by the
// first VehicleSession read). A vehicle at a charger that is off ends it
// (tessard switches the charger off when a session ends while gatewarden is
// away, so the car there now waits for an authorisation of its own). One
// whose session had begun also ends when tessard reports no vehicle on the
// board. One whose session had begun, or whose car draws current, ends by
// sessionOver() once morvend was read. A car that draws current has begun a
// transaction under it, which it may not have kept (gatewarden ended before
// morvend's signal came): with none kept, it ends when morvend runs no
// transaction where the car draws, as one kept would; and while morvend is
// not read it ends (needsMorvend), since only morvend can tell.
std::optional<std::string> storedSessionOver(const StoredAuthorization& authorization,
                                             const std::vector<ConnectorNow>& connectors, bool freeCharging);

// Whether a stored authorisation is decided only on morvend's sessions of
// the board's connectors: a car draws current on the board (and no vehicle
// waits at a charger that is off, which ends it without morvend). Whether
// the transaction begun under it still runs only morvend can tell.
bool needsMorvend(const std::vector<ConnectorNow>& connectors);

// When a stored authorisation was given, on the boot clock: its
// authorizedAfterBootMs, or, for a record written before that was kept, its
// wall-clock time `authorizedAt` taken back from `wallNow_s` onto
// `bootNow_ms`. None when that time is not known: a wall-clock time in the
// future or before this boot (the wall clock has stepped since) tells
// nothing, and the record is not kept alive by it.
std::optional<std::uint64_t> authorizedAfterBootMsOf(const StoredAuthorization& authorization,
                                                     std::uint32_t wallNow_s, std::uint64_t bootNow_ms);

// Why a stored authorisation that still waited for its vehicle waits no
// more: its ConnectionTimeOut of `timeout_s` has passed by `bootNowMs` (the
// boot clock, as authorizedAfterBootMs), or the file did not say when it was
// given within the boot, so how long it has waited is not known. None when
// it may wait on, when its session had begun, or when `timeout_s` is 0 (the
// time-out does not apply: ConnectionTimeOut 0, or free charging on).
std::optional<std::string> vehicleWaitOver(const StoredAuthorization& authorization, std::uint64_t bootNowMs,
                                           unsigned timeout_s);

}  // namespace gatewarden::authorization
