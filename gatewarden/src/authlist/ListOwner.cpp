#include "gatewarden/src/authlist/ListOwner.hpp"

#include "gatewarden/src/authlist/AuthList.hpp"
#include "gatewarden/src/authlist/AuthListFile.hpp"
#include "gatewarden/src/authlist/AuthListVariant.hpp"
#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"

namespace gatewarden::authlist {
namespace {

const char* labelOf(const LocalAuthList*) { return "LocalAuthList"; }
const char* labelOf(const RemoteAuthCache*) { return "RemoteAuthCache"; }

}  // namespace

template <typename List>
ListOwner<List>::ListOwner(std::string path, bool saveOnExit, std::uint32_t storeDelay_s, const WallClock& clock)
    : path_(std::move(path)), saveOnExit_(saveOnExit), storeDelay_s_(storeDelay_s), clock_(clock) {}

template <typename List>
ListOwner<List>::~ListOwner() {
  if (saveOnExit_) {
    saveIfDue(0);
  }
}

template <typename List>
bool ListOwner<List>::saveIfDue(std::uint32_t delay_s) {
  std::optional<std::uint32_t> since;
  List copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    since = writeBehind_.takeIfDue(clock_.nowSeconds(), delay_s);
    if (!since || path_.empty()) {
      return false;
    }
    copy = list_;
  }
  const char* label = labelOf(&copy);
  const std::string error = framework::configuration::writeFileAtomically(path_, toJsonText(copy));
  if (!error.empty()) {
    WALLBOX_LOG(3, "Failed to save %s to %s: %s", label, path_.c_str(), error.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    writeBehind_.restore(*since);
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
  return serialisedSize(list_.entries);
}

template <typename List>
bool ListOwner<List>::isDirty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeBehind_.isPending();
}

template <typename List>
void ListOwner<List>::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  list_.clear();
  writeBehind_.clear();
}

template <typename List>
void ListOwner<List>::replace(const List& list) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_ = list;
  writeBehind_.markChanged(clock_.nowSeconds());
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

template class ListOwner<LocalAuthList>;
template class ListOwner<RemoteAuthCache>;

}  // namespace gatewarden::authlist
