#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/DelayedSave.hpp"
#include "framework/FailingWriteLog.hpp"
#include "gatewarden/src/util/Clock.hpp"

// The running authorisations of the power boards, kept in
// gatewarden_authorization.json so that a restart of gatewarden (a crash, an
// update) does not end a session that a driver has authorised:
//   {"authorizations": [{"Session": "...", "authorizedAfterBootMs": ms,
//     "authorizedAt": s, "board": n, "sessionBegun": b, "tag": "...",
//     "tagType": t, "transactionStartTime": s}, ...],
//    "bootId": "...", "ident": "Authorizations"}
// members sorted by name, indented by three spaces. Only remote
// authorisations are kept (tag types 5 and 7 never are); free charging
// follows the configuration at start instead. bootId is the boot of the
// device that wrote the file (framework::currentBootId): after a power cut or
// a reboot the car at the connector may be another, so what an earlier boot
// stored (or a file without bootId) is not resumed.

namespace gatewarden::authorization {

// One board's running authorisation.
struct StoredAuthorization {
  std::uint32_t board = 0;
  std::string tag;
  std::uint32_t tagType = 0;
  // Its vehicle has come: the session the authorisation is for has begun,
  // and once morvend reports no session the authorisation is over. Before,
  // it waits for the vehicle within ConnectionTimeOut.
  bool sessionBegun = false;
  // Wall-clock seconds when the board became authorised (the start of the
  // wait for the vehicle); stands in for authorizedAfterBootMs in a file
  // written before that was kept, where the wall clock allows it.
  std::uint32_t authorizedAt = 0;
  // The same moment on the boot clock (BootClock, milliseconds since the
  // boot): how long the authorisation has waited for its vehicle, whatever
  // the wall clock did meanwhile. None in a file written before it was kept.
  std::optional<std::uint64_t> authorizedAfterBootMs{};
  // morvend's TransactionStartTime of the transaction that ran under the
  // authorisation (0: none yet): tells its session from a later one.
  std::uint32_t transactionStartTime = 0;
  // tessard's VehicleSession that the authorisation belongs to ("Session");
  // "" for none yet (given before tessard was ever read, or a file written
  // before it was kept): it takes the first one read.
  std::string session{};

  bool operator==(const StoredAuthorization& other) const;
  bool operator!=(const StoredAuthorization& other) const { return !(*this == other); }
};

// The file and what it should hold. record() is called with the state mutex
// held and only notes the change; flush(), called without it, writes the
// file when something changed since the last write. A write that fails is
// logged once (until one works again) and tried again by retryIfDue(),
// after a back-off of 1 s, 2 s, 4 s ... at most 1 min. Thread-safe.
class AuthorizationStore {
public:
  // `path`: the file; empty keeps nothing (no file is read or written).
  // `steady` times the back-off of the retries and outlives the store.
  explicit AuthorizationStore(std::string path, const MonotonicClock& steady = MonotonicClock::system());
  ~AuthorizationStore();

  AuthorizationStore(const AuthorizationStore&) = delete;
  AuthorizationStore& operator=(const AuthorizationStore&) = delete;

  // Reads the file: the authorisations that ran when it was last written.
  // A file that does not exist yet gives none (priority 6); one of an
  // earlier boot, one without a boot id, or any while this boot's id cannot
  // be read gives none (each one logged at priority 6 with that reason, the
  // file is written anew at the next flush); one that cannot be read or
  // holds anything invalid gives none, logged at priority 3 (no
  // authorisation is made up from a damaged file). What was read counts as
  // written.
  std::vector<StoredAuthorization> load();

  // The board's authorisation now: `authorization`, or none when the board
  // is not authorised (or by free charging). Cheap; takes only this
  // object's mutex, so it may be called with the state mutex held.
  void record(std::uint32_t board, const std::optional<StoredAuthorization>& authorization);

  // Writes the file atomically when what was recorded differs from what was
  // last written. Returns whether the file holds what was recorded. Call
  // without the state mutex held. Any thread.
  bool flush();
  // Tries a write that failed again once its back-off has passed (gatewarden
  // polls it from its main loop). Returns whether the file holds what was
  // recorded.
  bool retryIfDue();
  // Replaces the back-off of the retries (tests shorten it).
  void setRetryBackoff(framework::DelayedSave::Backoff backoff) { writes_->setBackoff(backoff); }

  const std::string& path() const { return path_; }

private:
  framework::DelayedSave::Outcome write();

  const std::string path_;
  // Guards records_; never held during file output.
  std::mutex mutex_;
  std::map<std::uint32_t, StoredAuthorization> records_;
  framework::FailingWriteLog failures_{"the authorizations"};
  // When the file lags behind records_; its saves are serialised, so the
  // last one always writes the newest records.
  std::unique_ptr<framework::DelayedSave> writes_;
};

// The file's text for `authorizations` stamped with `bootId`, and what a
// text holds (none when it is not such a file, logged at priority 3).
struct StoredAuthorizations {
  std::string bootId;  // empty when the file has none
  std::vector<StoredAuthorization> authorizations;
};
std::string toJsonText(const std::vector<StoredAuthorization>& authorizations, const std::string& bootId);
std::optional<StoredAuthorizations> authorizationsFromJsonText(const std::string& text);

}  // namespace gatewarden::authorization
