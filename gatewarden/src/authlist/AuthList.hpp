#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gatewarden/src/authlist/AuthEntry.hpp"

namespace gatewarden::authlist {

// Authorisation entries in insertion order, at most one per idTag. These
// list types take no lock; their owners (LocalAuth, RemoteAuth) do.
class AuthList {
public:
  virtual ~AuthList() = default;

  // Removes every entry.
  virtual void clear() { entries.clear(); }

  // The first entry with this idTag, or nullptr.
  const AuthEntry* find(const std::string& idTag) const;
  AuthEntry* find(const std::string& idTag);
  // The answer of the first entry with this idTag at wall-clock second `now`;
  // none when there is no such entry.
  std::optional<bool> answerFor(const std::string& idTag, std::uint32_t now) const;
  // Removes every entry with this idTag; returns whether one went.
  bool removeAll(const std::string& idTag);

  std::vector<AuthEntry> entries;
};

// The local authorisation list that the back end fills, with its version.
class LocalAuthList : public AuthList {
public:
  void clear() override;

  // A full update (not differential) first empties the list. Then the
  // version is stored and each entry applied in order: in a differential
  // update status 1 (Blocked) removes the tag; otherwise the first entry with
  // the idTag takes all fields of the incoming one in place, or the entry is
  // appended. The list has no length limit.
  void update(std::int32_t newVersion, bool differential, const std::vector<AuthEntry>& incoming);

  std::int32_t version = 0;
};

// The cache of the back end's answers, bounded and kept by a replacement
// policy (CachePolicy).
class RemoteAuthCache : public AuthList {
public:
  // The answer for the idTag; an accepted hit is recorded: under LRU the
  // entry moves to the end (unless it is last), under LFU its counter rises
  // (saturating) and lastUpdate becomes now.
  std::optional<bool> lookup(const std::string& idTag, std::uint32_t policy, std::uint32_t now);

  // Inserts or refreshes the entry by the policy and evicts until at most
  // maxEntries remain (see RemoteAuth::update). A policy outside 0 to 3
  // changes nothing.
  void update(const AuthEntry& entry, std::uint32_t policy, std::size_t maxEntries, std::uint32_t now);

  // Removes every entry with a lastUpdate earlier than cutoff; returns
  // whether one went.
  bool purgeOlderThan(std::uint32_t cutoff);

private:
  void updateInOrder(const AuthEntry& entry, std::size_t maxEntries, std::uint32_t now);
  void updateLeastFrequentlyUsed(const AuthEntry& entry, std::size_t maxEntries, std::uint32_t now);
  void dropInvalid(std::uint32_t now);
};

}  // namespace gatewarden::authlist
