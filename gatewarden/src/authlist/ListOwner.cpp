/*
 * Keeps an authorisation list in memory behind a mutex and writes it to a JSON file some time
 * after it changed. A change marks delayedSave_ under mutex_; saveIfDue() or the destructor's
 * flush then has it call save(), which copies the list under mutex_ and writes the copy outside
 * it. Where both locks are needed, writeMutex_ is taken before mutex_.
 */
#include "gatewarden/src/authlist/ListOwner.hpp"

#include "gatewarden/src/authlist/AuthList.hpp"
#include "gatewarden/src/authlist/AuthListFile.hpp"
#include "gatewarden/src/authlist/AuthListVariant.hpp"
#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"

namespace gatewarden::authlist {
namespace {

// The pointer just picks the overload by its type and is not read.
const char* labelOf(const LocalAuthList*) { return "LocalAuthList"; }
const char* labelOf(const RemoteAuthCache*) { return "RemoteAuthCache"; }

}  // namespace

template <typename List>
ListOwner<List>::ListOwner(std::string path, bool saveOnExit, std::uint32_t storeDelay_s, const WallClock& clock,
                           const MonotonicClock& steady)
    : path_(std::move(path)),
      saveOnExit_(saveOnExit),
      storeDelay_s_(storeDelay_s),
      clock_(clock),
      delayedSave_([this] { return save(); }, std::chrono::seconds(storeDelay_s),
                   framework::DelayedSave::CountFrom::FirstChange, [&steady] { return steady.now(); }) {}

template <typename List>
ListOwner<List>::~ListOwner() {
  if (saveOnExit_) {
    delayedSave_.flush();
  }
}

template <typename List>
bool ListOwner<List>::saveIfDue(std::uint32_t delay_s) {
  return delayedSave_.saveIfDue(std::chrono::seconds(delay_s));
}

template <typename List>
framework::DelayedSave::Outcome ListOwner<List>::save() {
  if (path_.empty()) {
    return framework::DelayedSave::Outcome::NothingToWrite;
  }
  // getList() takes and releases mutex_ inside this lock, so readers are not held up by the file
  // write.
  std::lock_guard<std::mutex> writing(writeMutex_);
  return writeFile(getList()) ? framework::DelayedSave::Outcome::Written : framework::DelayedSave::Outcome::Failed;
}

template <typename List>
bool ListOwner<List>::writeFile(const List& list) const {
  const char* label = labelOf(&list);
  const std::string error = framework::configuration::writeFileAtomically(path_, toJsonText(list));
  if (!error.empty()) {
    WALLBOX_LOG(3, "Failed to save %s to %s: %s", label, path_.c_str(), error.c_str());
    return false;
  }
  WALLBOX_LOG(6, "Saved %s to %s", label, path_.c_str());
  return true;
}

template <typename List>
std::size_t ListOwner<List>::getSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.entries.size();
}

template <typename List>
std::size_t ListOwner<List>::getStorageSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Measured under the lock, without copying the list; other callers wait meanwhile.
  return serialisedSize(list_.entries);
}

template <typename List>
bool ListOwner<List>::isDirty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delayedSave_.isPending();
}

template <typename List>
void ListOwner<List>::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  list_.clear();
  // Inside the same lock as the list's change, so a change made by another thread right after is
  // not dropped with it.
  delayedSave_.clear();
}

template <typename List>
void ListOwner<List>::replace(const List& list) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_ = list;
  delayedSave_.markDirty();
}

template <typename List>
List ListOwner<List>::getList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

template <typename List>
std::string ListOwner<List>::toJson() const {
  return toJsonText(getList());
}

// The templates are defined in this file, so just these two lists link; another needs a line here
// and its own labelOf().
template class ListOwner<LocalAuthList>;
template class ListOwner<RemoteAuthCache>;

}  // namespace gatewarden::authlist
