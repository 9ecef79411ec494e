#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "gatewarden/src/authlist/AuthList.hpp"
#include "gatewarden/src/authlist/ListOwner.hpp"

namespace gatewarden::authlist {

// Owner of the remote authorisation cache (gatewarden_remote_auth_cache.json).
// Every operation holds the owner's mutex; thread-safe.
class RemoteAuth : public ListOwner<RemoteAuthCache> {
public:
  // The bound of the cache in the daemon.
  static constexpr std::size_t kMaxEntries = 50;

  RemoteAuth(std::string path, bool saveOnExit, std::uint32_t storeDelay_s,
             const WallClock& clock = WallClock::system(),
             const MonotonicClock& steady = MonotonicClock::system());

  // The answer for the tag now under `policy` (CachePolicy); an accepted hit
  // may reorder or count. Never marks a change.
  std::optional<bool> lookup(const std::string& idTag, std::uint32_t policy);

  // Inserts or refreshes the entry under `policy` and keeps at most
  // `maxEntries` entries:
  //  0, 2: the tag moves to the end (lastUpdate now, no counter); the oldest go.
  //  3: as 0, but when a new tag finds the cache full, entries that are not
  //     accepted or have expired go first.
  //  1: the tag's entry is replaced in place with counter (incoming + 1, or 1),
  //     or appended with counter 0; the first entry with the smallest counter
  //     other than the new tag goes.
  //  other: no entry changes.
  // Marks a change in every case.
  void update(const AuthEntry& entry, std::uint32_t policy, std::size_t maxEntries);

  // Removes entries with a lastUpdate earlier than `cutoff` (wall-clock
  // seconds); marks a change when one went.
  void purgeOlderThan(std::uint32_t cutoff);

  // Reads the file and passes each entry, in file order, through update with
  // `policy` and `maxEntries` (lastUpdate becomes now, counters start anew);
  // marks no change. A missing or bad file leaves the cache empty; returns
  // whether it was read.
  bool load(std::uint32_t policy, std::size_t maxEntries);

  // A copy of the entry with this idTag, or of the entry at `index`; the
  // default entry (empty idTag, status 3) when there is none.
  AuthEntry getEntry(const std::string& idTag) const;
  AuthEntry getEntry(std::size_t index) const;
};

}  // namespace gatewarden::authlist
