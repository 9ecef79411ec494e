#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gatewarden/src/authlist/AuthList.hpp"
#include "gatewarden/src/authlist/ListOwner.hpp"

namespace gatewarden::authlist {

// Owner of the local authorisation list (gatewarden_local_auth_list.json).
// Every operation holds the owner's mutex; thread-safe.
class LocalAuth : public ListOwner<LocalAuthList> {
public:
  LocalAuth(std::string path, bool saveOnExit, std::uint32_t storeDelay_s,
            const WallClock& clock = WallClock::system(),
            const MonotonicClock& steady = MonotonicClock::system());

  // The answer of the tag's entry now (accepted, refused) or none.
  std::optional<bool> lookup(const std::string& idTag) const;
  // Whether some entry has this idTag, whatever its status.
  bool contains(const std::string& idTag) const;
  // Applies an UpdateLocalAuthList (LocalAuthList::update); marks a change.
  void update(std::int32_t version, bool differential, const std::vector<AuthEntry>& entries);
  // UpdateLocalAuthList's update: the list as it is to be is written
  // atomically first and taken up only once it is in the file; false
  // (logged) when the write fails, and the list stays as it was. Without a
  // file, update(). Main-loop thread: one update at a time.
  bool updateAndSave(std::int32_t version, bool differential, const std::vector<AuthEntry>& entries);
  std::int32_t getVersion() const;

  // Reads the file and applies it as a full update (so it is written again
  // storeDelay later). A missing or bad file leaves the list empty with
  // version 0; returns whether it was read.
  bool load();
};

}  // namespace gatewarden::authlist
