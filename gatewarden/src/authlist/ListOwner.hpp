#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/DelayedSave.hpp"
#include "gatewarden/src/util/Clock.hpp"

namespace gatewarden::authlist {

// What LocalAuth and RemoteAuth share: one list behind a mutex, persisted
// to a JSON file some time after it changed (write-behind) and once more
// when the owner is destroyed. `List` is LocalAuthList or RemoteAuthCache.
template <typename List>
class ListOwner {
public:
  // `path`: the JSON file; empty disables loading and saving. `saveOnExit`:
  // the destructor writes a pending change at once. `storeDelay_s`: how long
  // a change waits for the housekeeping's save. `clock` (the entries' times)
  // and `steady` (the wait of a change) must outlive the owner.
  ListOwner(std::string path, bool saveOnExit, std::uint32_t storeDelay_s, const WallClock& clock,
            const MonotonicClock& steady);
  virtual ~ListOwner();

  ListOwner(const ListOwner&) = delete;
  ListOwner& operator=(const ListOwner&) = delete;

  // Writes the list when a change has waited `delay_s` seconds: a copy is
  // taken under the mutex and written outside it, atomically. Returns whether
  // the file was written; a failed write stays pending for the next call.
  bool saveIfDue(std::uint32_t delay_s);

  // Number of entries.
  std::size_t getSize() const;
  // Bytes of the entries as a(sa(ua{sv})) in serialised form.
  std::size_t getStorageSize() const;
  // Whether a change is not in the file yet (it waits for its save, or its
  // save still runs).
  bool isDirty() const;
  // Removes every entry and drops a pending change.
  void clear();
  // Replaces the whole list; marks a change.
  void replace(const List& list);
  // A copy of the list.
  List getList() const;
  // The list as the file holds it.
  std::string toJson() const;

  std::uint32_t storeDelay() const { return storeDelay_s_; }
  const std::string& path() const { return path_; }

protected:
  // Writes `list` to the file atomically now (path_ must not be empty);
  // logs "Saved <label> to <path>" or the failure. With writeMutex_ held,
  // mutex_ not.
  bool writeFile(const List& list) const;

  const std::string path_;
  const bool saveOnExit_;
  const std::uint32_t storeDelay_s_;
  const WallClock& clock_;
  // Held across taking the list and writing it (save(), LocalAuth's
  // updateAndSave), so that the last write is of the newest list: a delayed
  // save never puts back the list that an answered update replaced. Taken
  // before mutex_.
  std::mutex writeMutex_;
  // Guards list_; never held during file input or output.
  mutable std::mutex mutex_;
  List list_;
  // Counts from the first change not yet saved; polled by saveIfDue.
  framework::DelayedSave delayedSave_;

private:
  framework::DelayedSave::Outcome save();
};

}  // namespace gatewarden::authlist
