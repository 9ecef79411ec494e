/*
 * Answers tag lookups from the local authorisation list and applies updates to it under the
 * owner's mutex. update() leaves the file to the delayed save, whereas updateAndSave() writes the
 * new list first, and load() feeds the file back through update().
 */
#include "gatewarden/src/authlist/LocalAuth.hpp"

#include "gatewarden/src/authlist/AuthListFile.hpp"

namespace gatewarden::authlist {

LocalAuth::LocalAuth(std::string path, bool saveOnExit, std::uint32_t storeDelay_s, const WallClock& clock,
                     const MonotonicClock& steady)
    : ListOwner(std::move(path), saveOnExit, storeDelay_s, clock, steady) {}

std::optional<bool> LocalAuth::lookup(const std::string& idTag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.answerFor(idTag, clock_.nowSeconds());
}

bool LocalAuth::contains(const std::string& idTag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.find(idTag) != nullptr;
}

void LocalAuth::update(std::int32_t version, bool differential, const std::vector<AuthEntry>& entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_.update(version, differential, entries);
  delayedSave_.markDirty();
}

bool LocalAuth::updateAndSave(std::int32_t version, bool differential, const std::vector<AuthEntry>& entries) {
  if (path_.empty()) {
    update(version, differential, entries);
    return true;
  }
  // writeMutex_ before mutex_, as in save(). mutex_ is free during the write, so lookups go on
  // with the old list.
  std::lock_guard<std::mutex> writing(writeMutex_);
  LocalAuthList next = getList();
  next.update(version, differential, entries);
  if (!writeFile(next)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // next was built from the copy taken above and replaces the list whole, so no other update may
  // come in between.
  list_ = std::move(next);
  // The file holds the whole list now, also a change that waited.
  delayedSave_.clear();
  return true;
}

std::int32_t LocalAuth::getVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.version;
}

bool LocalAuth::load() {
  if (path_.empty()) {
    return false;
  }
  const std::optional<LocalAuthList> file = readLocalAuthListFile(path_);
  if (!file) {
    return false;
  }
  // update() takes mutex_ itself, so it is not held here.
  update(file->version, false, file->entries);
  return true;
}

}  // namespace gatewarden::authlist
