#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace gatewarden::authlist {

// OCPP 1.6 authorisation status of a list entry, a cache entry and the back
// end's AuthorizeTag reply.
namespace AuthStatus {
constexpr std::uint32_t Accepted = 0;
constexpr std::uint32_t Blocked = 1;
constexpr std::uint32_t Expired = 2;
constexpr std::uint32_t Invalid = 3;
constexpr std::uint32_t ConcurrentTx = 4;
}  // namespace AuthStatus

// Replacement policy of the remote authorisation cache (AuthCachePolicy).
namespace CachePolicy {
constexpr std::uint32_t LeastRecentlyUsed = 0;
constexpr std::uint32_t LeastFrequentlyUsed = 1;
constexpr std::uint32_t FirstInFirstOut = 2;
// First in first out, after dropping entries that are not valid.
constexpr std::uint32_t FirstInFirstOutValidFirst = 3;
}  // namespace CachePolicy

// One authorisation entry of the local list or the cache, keyed by idTag.
struct AuthEntry {
  std::string idTag;  // compared byte for byte
  std::uint32_t status = AuthStatus::Invalid;
  std::optional<std::uint32_t> expiryDate;  // seconds since the epoch
  std::optional<std::string> parentIdTag;
  // Wall-clock seconds of the last insertion or refresh in the cache; never
  // written to a file.
  std::optional<std::uint32_t> lastUpdate;
  // Use counter of the cache under the least-frequently-used policy.
  std::optional<std::uint32_t> counter;
};

// Equal in idTag, status, expiryDate and parentIdTag; lastUpdate and counter
// do not count.
bool operator==(const AuthEntry& a, const AuthEntry& b);
bool operator!=(const AuthEntry& a, const AuthEntry& b);

// "idTag: " + idTag + " status: " + status.
std::ostream& operator<<(std::ostream& out, const AuthEntry& entry);

// The answer an entry gives at wall-clock second `now`: status 0 accepts
// unless expiryDate is present and not later than now; 1 to 3 refuse; any
// other status gives no answer.
std::optional<bool> answerOf(const AuthEntry& entry, std::uint32_t now);

}  // namespace gatewarden::authlist
