/*
 * Keeps the running authorisations in memory, one record per board, and mirrors them in a JSON
 * file, so that they outlast a restart of the process but not of the device. load() fills the
 * records from a file written in the current boot. record() changes only memory and marks the
 * change; flush() and retryIfDue() have the delayed save call write(), which copies the records
 * under mutex_ and replaces the file. With an empty path there is no file: load() gives nothing
 * and flushing reports success.
 */
#include "gatewarden/src/authorization/AuthorizationStore.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <json/json.h>

#include "framework/BootId.hpp"
#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"
#include "gatewarden/src/authorization/AuthorizedTagType.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::authorization {
namespace {

constexpr const char* kIdent = "Authorizations";

Json::Value itemOf(const StoredAuthorization& authorization) {
  Json::Value item(Json::objectValue);
  item["board"] = authorization.board;
  item["tag"] = authorization.tag;
  item["tagType"] = authorization.tagType;
  item["Session"] = authorization.session;
  item["sessionBegun"] = authorization.sessionBegun;
  item["authorizedAt"] = authorization.authorizedAt;
  item["transactionStartTime"] = authorization.transactionStartTime;
  // Left out when not known, so that the reader can tell an unknown time from a time of 0 ms.
  if (authorization.authorizedAfterBootMs) {
    item["authorizedAfterBootMs"] = Json::UInt64(*authorization.authorizedAfterBootMs);
  }
  return item;
}

// Tag types that only free charging and the initial state have: never
// written, so never a running remote authorisation.
bool isWrittenTagType(std::uint32_t type) {
  return type != AuthorizedTagType::FreeCharging && type != AuthorizedTagType::Initial;
}

std::optional<StoredAuthorization> authorizationOf(const Json::Value& item) {
  // The object check comes first because the member lookups need an object, and each type is
  // checked before the matching conversion below, which can throw on a wrong one. A missing member
  // reads as null here and fails its check, so the required ones must be there. The three asked
  // for with isMember() may be absent, but not of a wrong type. isUInt() also refuses values
  // outside 32 bits, such as -1 or 4294967296.
  if (!item.isObject() || !item["board"].isUInt() || item["board"].asUInt() == 0 || !item["tag"].isString() ||
      !item["tagType"].isUInt() || !isWrittenTagType(item["tagType"].asUInt()) || !item["sessionBegun"].isBool() ||
      !item["authorizedAt"].isUInt() ||
      (item.isMember("Session") && !item["Session"].isString()) ||
      (item.isMember("transactionStartTime") && !item["transactionStartTime"].isUInt()) ||
      (item.isMember("authorizedAfterBootMs") && !item["authorizedAfterBootMs"].isUInt64())) {
    return std::nullopt;
  }
  StoredAuthorization authorization;
  authorization.board = item["board"].asUInt();
  authorization.tag = item["tag"].asString();
  authorization.tagType = item["tagType"].asUInt();
  authorization.session = item.get("Session", "").asString();
  authorization.sessionBegun = item["sessionBegun"].asBool();
  authorization.authorizedAt = item["authorizedAt"].asUInt();
  authorization.transactionStartTime = item.get("transactionStartTime", 0u).asUInt();
  if (item.isMember("authorizedAfterBootMs")) {
    authorization.authorizedAfterBootMs = item["authorizedAfterBootMs"].asUInt64();
  }
  return authorization;
}

}  // namespace

// record() decides by this comparison whether there is something to write. A field left out here
// would not reach the file when it alone changes.
bool StoredAuthorization::operator==(const StoredAuthorization& other) const {
  return board == other.board && tag == other.tag && tagType == other.tagType && session == other.session &&
         sessionBegun == other.sessionBegun && authorizedAt == other.authorizedAt &&
         transactionStartTime == other.transactionStartTime && authorizedAfterBootMs == other.authorizedAfterBootMs;
}

std::string toJsonText(const std::vector<StoredAuthorization>& authorizations, const std::string& bootId) {
  Json::Value root(Json::objectValue);
  root["ident"] = kIdent;
  root["bootId"] = bootId;
  // The assignment yields the member inside root, so the items are appended to the document itself
  // and not to a copy.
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

std::optional<StoredAuthorizations> authorizationsFromJsonText(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &root, &errors)) {
    WALLBOX_LOG(3, "Invalid JSON: %s", errors.c_str());
    return std::nullopt;
  }
  // A missing bootId is accepted and read as an empty string, which leaves it to load() to judge
  // the boot. isMember() is asked first because operator[] on this non-const value would add the
  // missing member as null.
  if (!root.isObject() || !root["ident"].isString() || root["ident"].asString() != kIdent ||
      !root["authorizations"].isArray() || (root.isMember("bootId") && !root["bootId"].isString())) {
    WALLBOX_LOG(3, "Not an authorizations file");
    return std::nullopt;
  }
  StoredAuthorizations stored;
  stored.bootId = root.get("bootId", "").asString();
  std::vector<StoredAuthorization>& authorizations = stored.authorizations;
  std::set<std::uint32_t> boards;
  for (const Json::Value& item : root["authorizations"]) {
    std::optional<StoredAuthorization> authorization = authorizationOf(item);
    // One bad item or a second item for the same board refuses the whole file: with boards 1, 2, 1
    // the third insert fails and nothing is returned, not even board 2. The insert runs only for
    // an item that could be read.
    if (!authorization || !boards.insert(authorization->board).second) {
      WALLBOX_LOG(3, "Failed to load authorizations - invalid content");
      return std::nullopt;
    }
    authorizations.push_back(std::move(*authorization));
  }
  return stored;
}

// The delayed save keeps `this` and a reference to `steady`, so the clock must outlive the store.
// Nothing is read or written here; load() has to be called for that.
AuthorizationStore::AuthorizationStore(std::string path, const MonotonicClock& steady)
    : path_(std::move(path)),
      writes_(std::make_unique<framework::DelayedSave>([this] { return write(); }, std::chrono::milliseconds(0),
                                                       framework::DelayedSave::CountFrom::FirstChange,
                                                       [&steady] { return steady.now(); })) {
  writes_->setBackoff(framework::DelayedSave::restartStateBackoff());
}

// The delayed save is ended first, whatever the order of the members, while the records, the mutex
// and the failure log that its callback uses still exist.
AuthorizationStore::~AuthorizationStore() { writes_.reset(); }

std::vector<StoredAuthorization> AuthorizationStore::load() {
  if (path_.empty()) {
    return {};
  }
  // A missing file is the normal case before the first write and is logged as information; a file
  // that is there but cannot be read is logged as an error below.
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
  std::optional<StoredAuthorizations> read = authorizationsFromJsonText(text.str());
  if (!read) {
    WALLBOX_LOG(3, "No authorization resumed from %s", path_.c_str());
    return {};
  }
  if (!framework::isCurrentBoot(read->bootId)) {
    // Names the first cause that applies. The device's own boot id comes first, since without it
    // the id in the file cannot be compared at all.
    const char* why = framework::currentBootId().empty() ? "the boot of the device cannot be told (no boot id)"
                      : read->bootId.empty()             ? "the file does not say in which boot it was written"
                                                         : "the device has restarted since";
    for (const StoredAuthorization& authorization : read->authorizations) {
      WALLBOX_LOG(6, "PB %u: authorization of tag %s not resumed: %s", authorization.board,
                  redactIdTag(authorization.tag).c_str(), why);
    }
    // Written anew, empty and of this boot, with the next change.
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    // A file that lists no authorisations already agrees with the emptied records, so only one
    // that lists some is marked for writing. This marks and does not write; the next flush() does.
    if (!read->authorizations.empty()) {
      writes_->markDirty();
    }
    return {};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  for (const StoredAuthorization& authorization : read->authorizations) {
    records_[authorization.board] = authorization;
  }
  // The records now equal the file, so nothing is left to write.
  writes_->clear();
  return read->authorizations;
}

// No authorisation means that the board's record is removed. The change is marked only when it
// differs from what is known, so recording the same state again, or removing an absent board,
// causes no write. The file is not touched here, as callers may hold the state mutex.
void AuthorizationStore::record(std::uint32_t board, const std::optional<StoredAuthorization>& authorization) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = records_.find(board);
  if (!authorization) {
    if (known != records_.end()) {
      records_.erase(known);
      writes_->markDirty();
    }
    return;
  }
  if (known == records_.end() || known->second != *authorization) {
    records_[board] = *authorization;
    writes_->markDirty();
  }
}

// True when no change is left unwritten, false when one is still pending after the attempt, for
// instance because the write failed. retryIfDue() can then take it up later.
bool AuthorizationStore::flush() {
  if (path_.empty()) {
    return true;
  }
  writes_->flush();
  return !writes_->isPending();
}

// Unlike flush(), leaves it to the delayed save whether the time for another attempt has come. A
// change that is not due yet stays pending and gives false.
bool AuthorizationStore::retryIfDue() {
  if (path_.empty()) {
    return true;
  }
  writes_->saveIfDue();
  return !writes_->isPending();
}

framework::DelayedSave::Outcome AuthorizationStore::write() {
  if (path_.empty()) {
    return framework::DelayedSave::Outcome::NothingToWrite;
  }
  std::vector<StoredAuthorization> authorizations;
  {
    // The lock covers only the copying. Building the text and writing the file happen without it,
    // so a slow disk does not hold up record().
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : records_) {
      authorizations.push_back(entry.second);
    }
  }
  const std::string error =
      framework::configuration::writeFileAtomically(path_, toJsonText(authorizations, framework::currentBootId()));
  // An empty text means success. The outcome is returned to the delayed save, and failures_ is
  // told of success as well as failure.
  if (!error.empty()) {
    failures_.failed(path_, error);
    return framework::DelayedSave::Outcome::Failed;
  }
  failures_.written(path_);
  return framework::DelayedSave::Outcome::Written;
}

}  // namespace gatewarden::authorization
