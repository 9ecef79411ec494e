#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The running authorisations of the power boards, kept in
// gatewarden_authorization.json so that a restart of gatewarden (a crash, an
// update, a power cut) does not end a session that a driver has authorised:
//   {"authorizations": [{"authorizedAt": s, "board": n, "sessionBegun": b,
//     "tag": "...", "tagType": t}, ...], "ident": "Authorizations"}
// members sorted by name, indented by three spaces. Only remote
// authorisations are kept; free charging follows the configuration at
// start instead.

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
  // wait for the vehicle).
  std::uint32_t authorizedAt = 0;

  bool operator==(const StoredAuthorization& other) const;
  bool operator!=(const StoredAuthorization& other) const { return !(*this == other); }
};

// The file and what it should hold. record() is called with the state mutex
// held and only notes the change; flush(), called without it, writes the
// file when something changed since the last write. Thread-safe.
class AuthorizationStore {
public:
  // `path`: the file; empty keeps nothing (no file is read or written).
  explicit AuthorizationStore(std::string path);

  AuthorizationStore(const AuthorizationStore&) = delete;
  AuthorizationStore& operator=(const AuthorizationStore&) = delete;

  // Reads the file: the authorisations that ran when it was last written.
  // A file that does not exist yet gives none (priority 6); one that cannot
  // be read or holds anything invalid gives none, logged at priority 3 (no
  // authorisation is made up from a damaged file). What was read counts as
  // written.
  std::vector<StoredAuthorization> load();

  // The board's authorisation now: `authorization`, or none when the board
  // is not authorised (or by free charging). Cheap; takes only this
  // object's mutex, so it may be called with the state mutex held.
  void record(std::uint32_t board, const std::optional<StoredAuthorization>& authorization);

  // Writes the file atomically when what was recorded differs from what was
  // last written; a failed write (logged) is tried again at the next
  // flush. Returns whether the file holds what was recorded. Call without
  // the state mutex held. Any thread.
  bool flush();

  const std::string& path() const { return path_; }

private:
  const std::string path_;
  // Serialises the writes: the last one always writes the newest records.
  std::mutex writeMutex_;
  // Guards records_ and changed_; never held during file output.
  std::mutex mutex_;
  std::map<std::uint32_t, StoredAuthorization> records_;
  bool changed_ = false;
};

// The file's text for `authorizations`, and the authorisations of a text
// (none when it is not such a file, logged at priority 3).
std::string toJsonText(const std::vector<StoredAuthorization>& authorizations);
std::optional<std::vector<StoredAuthorization>> authorizationsFromJsonText(const std::string& text);

}  // namespace gatewarden::authorization
