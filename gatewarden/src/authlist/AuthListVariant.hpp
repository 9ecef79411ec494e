#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glibmm/variant.h>

#include "gatewarden/src/authlist/AuthEntry.hpp"

// Authorisation entries as the D-Bus values of UpdateLocalAuthList,
// UpdateCache and the back end's AuthorizeTag reply.

namespace gatewarden::authlist {

// The entries as a(sa(ua{sv})): per entry (idTag, [(status, infos)]) where
// infos holds "expiryDate" (u) and "parentIdTag" (s) when present.
Glib::VariantBase toAuthListVariant(const std::vector<AuthEntry>& entries);

// Bytes of toAuthListVariant(entries) in serialised (GVariant) form: the
// storage size that GetConfiguration reports.
std::size_t serialisedSize(const std::vector<AuthEntry>& entries);

// The entry {idTag, status} with "expiryDate" and "parentIdTag" taken from
// the a{sv} `infos`; other keys are ignored. Throws std::invalid_argument
// when `infos` is not a{sv}, "expiryDate" is not a u or "parentIdTag" not an s.
AuthEntry entryFromInfos(const std::string& idTag, std::uint32_t status, const Glib::VariantBase& infos);

}  // namespace gatewarden::authlist
