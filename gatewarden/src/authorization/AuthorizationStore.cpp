#include "gatewarden/src/authorization/AuthorizationStore.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <json/json.h>

#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::authorization {
namespace {

constexpr const char* kIdent = "Authorizations";

Json::Value itemOf(const StoredAuthorization& authorization) {
  Json::Value item(Json::objectValue);
  item["board"] = authorization.board;
  item["tag"] = authorization.tag;
  item["tagType"] = authorization.tagType;
  item["sessionBegun"] = authorization.sessionBegun;
  item["authorizedAt"] = authorization.authorizedAt;
  return item;
}

std::optional<StoredAuthorization> authorizationOf(const Json::Value& item) {
  if (!item.isObject() || !item["board"].isUInt() || item["board"].asUInt() == 0 || !item["tag"].isString() ||
      !item["tagType"].isUInt() || !item["sessionBegun"].isBool() || !item["authorizedAt"].isUInt()) {
    return std::nullopt;
  }
  StoredAuthorization authorization;
  authorization.board = item["board"].asUInt();
  authorization.tag = item["tag"].asString();
  authorization.tagType = item["tagType"].asUInt();
  authorization.sessionBegun = item["sessionBegun"].asBool();
  authorization.authorizedAt = item["authorizedAt"].asUInt();
  return authorization;
}

}  // namespace

bool StoredAuthorization::operator==(const StoredAuthorization& other) const {
  return board == other.board && tag == other.tag && tagType == other.tagType &&
         sessionBegun == other.sessionBegun && authorizedAt == other.authorizedAt;
}

std::string toJsonText(const std::vector<StoredAuthorization>& authorizations) {
  Json::Value root(Json::objectValue);
  root["ident"] = kIdent;
  Json::Value& items = root["authorizations"] = Json::Value(Json::arrayValue);
  for (const StoredAuthorization& authorization : authorizations) {
    items.append(itemOf(authorization));
  }
  // Json::Value keeps members in a map, so they come out sorted by name.
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "   ";
  return Json::writeString(builder, root);
}

std::optional<std::vector<StoredAuthorization>> authorizationsFromJsonText(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &root, &errors)) {
    WALLBOX_LOG(3, "Invalid JSON: %s", errors.c_str());
    return std::nullopt;
  }
  if (!root.isObject() || !root["ident"].isString() || root["ident"].asString() != kIdent ||
      !root["authorizations"].isArray()) {
    WALLBOX_LOG(3, "Not an authorizations file");
    return std::nullopt;
  }
  std::vector<StoredAuthorization> authorizations;
  std::set<std::uint32_t> boards;
  for (const Json::Value& item : root["authorizations"]) {
    std::optional<StoredAuthorization> authorization = authorizationOf(item);
    if (!authorization || !boards.insert(authorization->board).second) {
      WALLBOX_LOG(3, "Failed to load authorizations - invalid content");
      return std::nullopt;
    }
    authorizations.push_back(std::move(*authorization));
  }
  return authorizations;
}

AuthorizationStore::AuthorizationStore(std::string path) : path_(std::move(path)) {}

std::vector<StoredAuthorization> AuthorizationStore::load() {
  if (path_.empty()) {
    return {};
  }
  if (isMissing(path_)) {
    WALLBOX_LOG(6, "No authorization file yet, no authorization to resume: %s", path_.c_str());
    return {};
  }
  std::ifstream in(path_);
  std::ostringstream text;
  if (in.is_open()) {
    text << in.rdbuf();
  }
  if (!in.is_open() || in.bad()) {
    WALLBOX_LOG(3, "Cannot read the authorization file: %s", path_.c_str());
    return {};
  }
  std::optional<std::vector<StoredAuthorization>> authorizations = authorizationsFromJsonText(text.str());
  if (!authorizations) {
    WALLBOX_LOG(3, "No authorization resumed from %s", path_.c_str());
    return {};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  for (const StoredAuthorization& authorization : *authorizations) {
    records_[authorization.board] = authorization;
  }
  changed_ = false;
  return *authorizations;
}

void AuthorizationStore::record(std::uint32_t board, const std::optional<StoredAuthorization>& authorization) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = records_.find(board);
  if (!authorization) {
    if (known != records_.end()) {
      records_.erase(known);
      changed_ = true;
    }
    return;
  }
  if (known == records_.end() || known->second != *authorization) {
    records_[board] = *authorization;
    changed_ = true;
  }
}

bool AuthorizationStore::flush() {
  if (path_.empty()) {
    return true;
  }
  std::lock_guard<std::mutex> writing(writeMutex_);
  std::vector<StoredAuthorization> authorizations;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!changed_) {
      return true;
    }
    changed_ = false;
    for (const auto& entry : records_) {
      authorizations.push_back(entry.second);
    }
  }
  const std::string error = framework::configuration::writeFileAtomically(path_, toJsonText(authorizations));
  if (error.empty()) {
    return true;
  }
  WALLBOX_LOG(3, "Failed to save the authorizations to %s: %s", path_.c_str(), error.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  changed_ = true;
  return false;
}

}  // namespace gatewarden::authorization
