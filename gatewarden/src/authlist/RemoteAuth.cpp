/*
 * Remembers the back end's answers for tags in a cache under the owner's mutex. The policy decides
 * in RemoteAuthCache which entries stay, while this class supplies the time and marks changes for
 * the delayed save.
 */
#include "gatewarden/src/authlist/RemoteAuth.hpp"

#include "gatewarden/src/authlist/AuthListFile.hpp"

namespace gatewarden::authlist {

RemoteAuth::RemoteAuth(std::string path, bool saveOnExit, std::uint32_t storeDelay_s, const WallClock& clock,
                     const MonotonicClock& steady)
    : ListOwner(std::move(path), saveOnExit, storeDelay_s, clock, steady) {}

std::optional<bool> RemoteAuth::lookup(const std::string& idTag, std::uint32_t policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.lookup(idTag, policy, clock_.nowSeconds());
}

void RemoteAuth::update(const AuthEntry& entry, std::uint32_t policy, std::size_t maxEntries) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t now = clock_.nowSeconds();
  list_.update(entry, policy, maxEntries, now);
  delayedSave_.markDirty();
}

void RemoteAuth::purgeOlderThan(std::uint32_t cutoff) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_.purgeOlderThan(cutoff)) {
    delayedSave_.markDirty();
  }
}

bool RemoteAuth::load(std::uint32_t policy, std::size_t maxEntries) {
  if (path_.empty()) {
    return false;
  }
  const std::optional<RemoteAuthCache> file = readRemoteAuthCacheFile(path_);
  if (!file) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t now = clock_.nowSeconds();
  for (const AuthEntry& entry : file->entries) {
    // Calls the list directly: the owner's update() would lock mutex_ a second time and mark a
    // change. All entries are taken in with the same now.
    list_.update(entry, policy, maxEntries, now);
  }
  return true;
}

AuthEntry RemoteAuth::getEntry(const std::string& idTag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const AuthEntry* entry = list_.find(idTag);
  // Copied while the lock is held, as the pointer may dangle once another call changes the list.
  return entry ? *entry : AuthEntry{};
}

AuthEntry RemoteAuth::getEntry(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < list_.entries.size() ? list_.entries[index] : AuthEntry{};
}

}  // namespace gatewarden::authlist
