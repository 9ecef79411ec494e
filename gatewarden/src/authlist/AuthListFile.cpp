/*
 * Writes the local authorisation list and the remote cache as JSON text and reads them back from
 * their files. Both kinds share one writer and one reader; a FileKind says which ident to expect
 * and whether entries carry a counter, while a version pointer, null for the cache, says whether a
 * version is handled. Reading goes from parse through the ident and version checks to entryOf for
 * each item. It is all or nothing: the public functions fill a local object and drop it on
 * failure, so a half-read list never reaches the caller.
 */
#include "gatewarden/src/authlist/AuthListFile.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <glib.h>
#include <json/json.h>

#include "framework/Logger.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::authlist {
namespace {

// What tells the two files apart.
struct FileKind {
  const char* name;  // in log lines
  const char* ident;
  const char* wrongKindMessage;
  bool hasVersion;
  bool hasCounter;
};

constexpr FileKind kLocalList{"local authorisation list", "LocalAuthList", "Not a localAuthList file", true, false};
constexpr FileKind kCache{"remote authorisation cache", "RemoteAuthCache", "Not a remoteAuthCache file", false, true};
constexpr const char* kInvalidContent = "Failed to load localAuthList - invalid content";

bool isText(const Json::Value& value) {
  // The type is tested first because asCString needs a string. With the length given, GLib also
  // rejects an embedded NUL, so such a tag does not pass as text.
  return value.isString() && g_utf8_validate(value.asCString(), static_cast<gssize>(value.asString().size()), nullptr);
}

Json::Value itemOf(const AuthEntry& entry, bool withCounter) {
  Json::Value item(Json::objectValue);
  item["idTag"] = entry.idTag;
  item["status"] = entry.status;
  // Absent optionals are left out rather than written as null, and lastUpdate is not written at
  // all.
  if (entry.expiryDate) {
    item["expiryDate"] = *entry.expiryDate;
  }
  if (entry.parentIdTag) {
    item["parentIdTag"] = *entry.parentIdTag;
  }
  if (withCounter && entry.counter) {
    item["counter"] = *entry.counter;
  }
  return item;
}

std::string write(const AuthList& list, const FileKind& kind, const std::int32_t* version) {
  Json::Value root(Json::objectValue);
  root["ident"] = kind.ident;
  if (version != nullptr) {
    root["version"] = *version;
  }
  // The assignment yields a reference to the member inside root, so the appends below land in the
  // document. Starting from an array makes an empty list come out as [] and not as null.
  Json::Value& items = root["items"] = Json::Value(Json::arrayValue);
  for (const AuthEntry& entry : list.entries) {
    items.append(itemOf(entry, kind.hasCounter));
  }
  // Json::Value keeps members in a map, so they come out sorted by name.
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "   ";
  return Json::writeString(builder, root);
}

std::optional<AuthEntry> entryOf(const Json::Value& item, bool withCounter) {
  // The object test must come first, since looking up a member by name is an error on a number or
  // an array. The item is const, so a missing member reads as null, fails its type test and is not
  // inserted.
  if (!item.isObject() || !isText(item["idTag"]) || !item["status"].isUInt()) {
    return std::nullopt;
  }
  AuthEntry entry;
  entry.idTag = item["idTag"].asString();
  entry.status = item["status"].asUInt();
  // An optional member of the wrong type or range, such as -1, counts as absent and the item is
  // kept; only idTag and status can reject it.
  if (item["expiryDate"].isUInt()) {
    entry.expiryDate = item["expiryDate"].asUInt();
  }
  if (isText(item["parentIdTag"])) {
    entry.parentIdTag = item["parentIdTag"].asString();
  }
  if (withCounter && item["counter"].isUInt()) {
    entry.counter = item["counter"].asUInt();
  }
  return entry;
}

std::optional<Json::Value> parse(const std::string& path, const FileKind& kind) {
  if (isMissing(path)) {
    // The first start: nothing was saved yet.
    WALLBOX_LOG(6, "No %s file yet, starting with an empty one: %s", kind.name, path.c_str());
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in.is_open()) {
    WALLBOX_LOG(3, "Cannot open the %s file: %s", kind.name, path.c_str());
    return std::nullopt;
  }
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors)) {
    WALLBOX_LOG(3, "Invalid JSON: %s", errors.c_str());
    return std::nullopt;
  }
  return root;
}

// Fills `list` from the file; logs and returns false on any failure.
bool read(const std::string& path, const FileKind& kind, AuthList& list, std::int32_t* version) {
  const std::optional<Json::Value> root = parse(path, kind);
  if (!root) {
    return false;
  }
  // The string test guards asString, which throws for an array or an object.
  if (!root->isObject() || !(*root)["ident"].isString() || (*root)["ident"].asString() != kind.ident) {
    WALLBOX_LOG(3, "%s", kind.wrongKindMessage);
    return false;
  }
  // Unlike "items", a version is mandatory where the kind has one.
  if (version != nullptr) {
    if (!(*root)["version"].isInt()) {
      WALLBOX_LOG(3, "%s", kInvalidContent);
      return false;
    }
    *version = (*root)["version"].asInt();
  }
  const Json::Value& items = (*root)["items"];
  if (!items.isArray()) {
    return true;
  }
  for (const Json::Value& item : items) {
    std::optional<AuthEntry> entry = entryOf(item, kind.hasCounter);
    // One bad item fails the whole file; the entries already appended go with the caller's local
    // list.
    if (!entry) {
      WALLBOX_LOG(3, "%s", kInvalidContent);
      return false;
    }
    // Appending keeps the file's order, and with it the cache's eviction order. Duplicate tags are
    // not merged here; find then returns the first.
    list.entries.push_back(std::move(*entry));
  }
  return true;
}

}  // namespace

std::string toJsonText(const LocalAuthList& list) { return write(list, kLocalList, &list.version); }

// The null version keeps that member out of the cache's file.
std::string toJsonText(const RemoteAuthCache& cache) { return write(cache, kCache, nullptr); }

std::optional<LocalAuthList> readLocalAuthListFile(const std::string& path) {
  LocalAuthList list;
  if (!read(path, kLocalList, list, &list.version)) {
    return std::nullopt;
  }
  return list;
}

std::optional<RemoteAuthCache> readRemoteAuthCacheFile(const std::string& path) {
  RemoteAuthCache cache;
  if (!read(path, kCache, cache, nullptr)) {
    return std::nullopt;
  }
  return cache;
}

}  // namespace gatewarden::authlist
