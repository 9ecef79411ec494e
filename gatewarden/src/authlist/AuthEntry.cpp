/*
 * Compares authorisation entries, prints them, and turns a status with its expiry date into
 * accept, refuse or no answer.
 */
#include "gatewarden/src/authlist/AuthEntry.hpp"

namespace gatewarden::authlist {

bool operator==(const AuthEntry& a, const AuthEntry& b) {
  return a.idTag == b.idTag && a.status == b.status && a.parentIdTag == b.parentIdTag &&
         a.expiryDate == b.expiryDate;
}

bool operator!=(const AuthEntry& a, const AuthEntry& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& out, const AuthEntry& entry) {
  return out << "idTag: " << entry.idTag << " status: " << entry.status;
}

std::optional<bool> answerOf(const AuthEntry& entry, std::uint32_t now) {
  switch (entry.status) {
    case AuthStatus::Accepted:
      // The expiry second itself is already too late: with expiryDate 1000, now 999 accepts and
      // now 1000 refuses.
      return !entry.expiryDate || *entry.expiryDate > now;
    case AuthStatus::Blocked:
    case AuthStatus::Expired:
    case AuthStatus::Invalid:
      return false;
    default:
      return std::nullopt;
  }
}

}  // namespace gatewarden::authlist
