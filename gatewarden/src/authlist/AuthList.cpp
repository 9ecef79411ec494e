/*
 * Holds authorisation entries in one vector, searched linearly by idTag, and applies the update
 * rules of the local list and the replacement policies of the cache. Position carries meaning in
 * the cache: for the policies that go by order, the front is evicted first and a new or refreshed
 * entry goes to the back. Under the least-frequently-used policy the counter decides and position
 * only breaks ties. The caller passes the policy, the limit and the current time with each call;
 * none of them is stored here.
 */
#include "gatewarden/src/authlist/AuthList.hpp"

#include <algorithm>
#include <limits>

namespace gatewarden::authlist {

const AuthEntry* AuthList::find(const std::string& idTag) const {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const AuthEntry& e) { return e.idTag == idTag; });
  return it == entries.end() ? nullptr : &*it;
}

AuthEntry* AuthList::find(const std::string& idTag) {
  // The cast only takes back the const added on this line. The pointer goes into the vector, so an
  // insertion or removal can invalidate it.
  return const_cast<AuthEntry*>(static_cast<const AuthList*>(this)->find(idTag));
}

std::optional<bool> AuthList::answerFor(const std::string& idTag, std::uint32_t now) const {
  const AuthEntry* entry = find(idTag);
  return entry ? answerOf(*entry, now) : std::nullopt;
}

bool AuthList::removeAll(const std::string& idTag) {
  const auto before = entries.size();
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const AuthEntry& e) { return e.idTag == idTag; }),
                entries.end());
  return entries.size() != before;
}

void LocalAuthList::clear() {
  AuthList::clear();
  version = 0;
}

void LocalAuthList::update(std::int32_t newVersion, bool differential, const std::vector<AuthEntry>& incoming) {
  if (!differential) {
    entries.clear();
  }
  version = newVersion;
  for (const AuthEntry& entry : incoming) {
    // Only a differential update reads Blocked as a removal; in a full update a blocked tag is
    // stored and then refuses.
    if (differential && entry.status == AuthStatus::Blocked) {
      const auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const AuthEntry& e) { return e.idTag == entry.idTag; });
      if (it != entries.end()) {
        entries.erase(it);
      }
    } else if (AuthEntry* existing = find(entry.idTag)) {
      *existing = entry;
    } else {
      entries.push_back(entry);
    }
  }
}

std::optional<bool> RemoteAuthCache::lookup(const std::string& idTag, std::uint32_t policy, std::uint32_t now) {
  const std::optional<bool> answer = answerFor(idTag, now);
  // Leaves for a refusal and for no answer alike, since an empty optional also differs from true.
  // Past this point the tag is known to be in the list, so back() and the dereferenced find()
  // below are valid.
  if (answer != true) {
    return answer;
  }
  if (policy == CachePolicy::LeastRecentlyUsed) {
    if (entries.back().idTag != idTag) {
      // Copied before removeAll destroys the original.
      AuthEntry used = *find(idTag);
      used.lastUpdate = now;
      used.counter.reset();
      removeAll(idTag);
      entries.push_back(std::move(used));
    }
  } else if (policy == CachePolicy::LeastFrequentlyUsed) {
    AuthEntry* used = find(idTag);
    const std::uint32_t count = used->counter.value_or(0);
    used->counter = count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
    used->lastUpdate = now;
  }
  return answer;
}

void RemoteAuthCache::update(const AuthEntry& entry, std::uint32_t policy, std::size_t maxEntries,
                             std::uint32_t now) {
  switch (policy) {
    case CachePolicy::FirstInFirstOutValidFirst:
      // Invalid entries are dropped only when a new tag meets a full cache; a refresh needs no
      // extra room. With a limit of 3 and entries A, B (expired) and C, adding D drops B and keeps
      // A, which plain first in first out would have evicted.
      if (find(entry.idTag) == nullptr && entries.size() >= maxEntries) {
        dropInvalid(now);
      }
      updateInOrder(entry, maxEntries, now);
      break;
    case CachePolicy::LeastRecentlyUsed:
    case CachePolicy::FirstInFirstOut:
      updateInOrder(entry, maxEntries, now);
      break;
    case CachePolicy::LeastFrequentlyUsed:
      updateLeastFrequentlyUsed(entry, maxEntries, now);
      break;
    default:
      break;
  }
}

void RemoteAuthCache::updateInOrder(const AuthEntry& entry, std::size_t maxEntries, std::uint32_t now) {
  // Removing and appending moves a refreshed tag to the back, under first in first out too. The
  // removal comes before the copy, so the entry passed in must not be an element of this list.
  removeAll(entry.idTag);
  AuthEntry added = entry;
  added.lastUpdate = now;
  added.counter.reset();
  entries.push_back(std::move(added));
  if (entries.size() > maxEntries) {
    // Cuts the whole excess from the front at once: 5 entries with a limit of 3 lose the first 2.
    // A limit of 0 removes the new entry as well.
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - maxEntries));
  }
}

void RemoteAuthCache::updateLeastFrequentlyUsed(const AuthEntry& entry, std::size_t maxEntries, std::uint32_t now) {
  AuthEntry added = entry;
  added.lastUpdate = now;
  if (AuthEntry* existing = find(entry.idTag)) {
    const std::uint32_t count = entry.counter.value_or(0);
    // Counts on from the incoming entry's counter: 5 becomes 6, none becomes 1, and the largest
    // value stays put instead of wrapping to 0.
    added.counter = entry.counter && count < std::numeric_limits<std::uint32_t>::max() ? count + 1 : std::max(count, 1u);
    *existing = std::move(added);
  } else {
    added.counter = 0;
    entries.push_back(std::move(added));
  }
  while (entries.size() > maxEntries) {
    auto victim = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // The entry just written is spared, or a new one with counter 0 could be evicted at once.
      // The strict comparison lets the earliest win a tie: with A 2, B 0, C 0 and new D 0 at a
      // limit of 3, B goes.
      if (it->idTag != entry.idTag &&
          (victim == entries.end() || it->counter.value_or(0) < victim->counter.value_or(0))) {
        victim = it;
      }
    }
    // Only the spared entry is left, which happens with a limit of 0; without the break the loop
    // would never end.
    if (victim == entries.end()) {
      break;
    }
    entries.erase(victim);
  }
}

void RemoteAuthCache::dropInvalid(std::uint32_t now) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [now](const AuthEntry& e) {
                                 // Keeps just what answerOf would accept, so ConcurrentTx entries
                                 // go too.
                                 return e.status != AuthStatus::Accepted || (e.expiryDate && *e.expiryDate <= now);
                               }),
                entries.end());
}

bool RemoteAuthCache::purgeOlderThan(std::uint32_t cutoff) {
  const auto before = entries.size();
  // An entry without lastUpdate stays whatever the cutoff, and so does one updated exactly at it.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [cutoff](const AuthEntry& e) { return e.lastUpdate && *e.lastUpdate < cutoff; }),
                entries.end());
  return entries.size() != before;
}

}  // namespace gatewarden::authlist
