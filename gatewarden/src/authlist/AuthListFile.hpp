#pragma once

#include <optional>
#include <string>

#include "gatewarden/src/authlist/AuthList.hpp"

// The JSON files of the local authorisation list and the remote cache:
//   {"ident": "LocalAuthList", "items": [...], "version": n}
//   {"ident": "RemoteAuthCache", "items": [...]}
// with items {"expiryDate"?, "idTag", "parentIdTag"?, "status"} (cache items
// also "counter"?), members sorted by name, indented by three spaces.

namespace gatewarden::authlist {

std::string toJsonText(const LocalAuthList& list);
std::string toJsonText(const RemoteAuthCache& cache);

// Reads a file. A file that does not exist yet gives none, logged at
// priority 6 (the first start). A file that cannot be opened, bad JSON, the
// wrong "ident", a bad "version" or an item without a string "idTag" and an
// unsigned "status" gives none, logged at priority 3. A missing or non-array
// "items" gives an empty list.
std::optional<LocalAuthList> readLocalAuthListFile(const std::string& path);
std::optional<RemoteAuthCache> readRemoteAuthCacheFile(const std::string& path);

}  // namespace gatewarden::authlist
