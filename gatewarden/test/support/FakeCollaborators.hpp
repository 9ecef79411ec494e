#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gatewarden/src/authorization/BackendStatus.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::test {

// The back end: answers at once with the queued replies (none: no usable
// reply) and records the asked tags.
class FakeBackend : public authorization::BackendAuthorizer {
public:
  void authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) override {
    std::optional<authlist::AuthEntry> reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked.push_back(idTag);
      if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
      }
    }
    done(std::move(reply), nullptr);
  }
  // Queues the reply (status, expiryDate).
  void reply(std::uint32_t status, std::optional<std::uint32_t> expiryDate = std::nullopt) {
    authlist::AuthEntry entry;
    entry.status = status;
    entry.expiryDate = expiryDate;
    replies.push_back(entry);
  }

  std::deque<std::optional<authlist::AuthEntry>> replies;
  std::vector<std::string> asked;

private:
  std::mutex mutex_;
};

// A back end that answers later, when the test says so (answer()), as the
// D-Bus side's asynchronous call does.
class LaterBackend : public authorization::BackendAuthorizer {
public:
  void authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) override {
    asked.push_back(idTag);
    pending.push_back(std::move(done));
  }
  // Answers the oldest question with (status, {}).
  void answer(std::uint32_t status) {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    authlist::AuthEntry entry;
    entry.status = status;
    done(entry, nullptr);
  }
  // Answers the oldest question with a reply of the wrong type.
  void fail(const std::string& why) {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::nullopt, std::make_exception_ptr(std::invalid_argument(why)));
  }
  std::vector<AuthorizeTagDone> pending;
  std::vector<std::string> asked;
};

// The calls that the bus holds, taken in at once, or while `held` only
// once the test calls release(): what a gatewarden that hung finds when it
// goes on.
class HeldCallsReceived : public authorization::CallsReceived {
public:
  void afterCallsReceived(std::function<void()> then) override {
    ++asked;
    if (held) {
      waiting.push_back(std::move(then));
      return;
    }
    then();
  }
  void release() {
    held = false;
    for (auto& then : std::exchange(waiting, {})) {
      then();
    }
  }

  bool held = false;
  int asked = 0;
  std::vector<std::function<void()>> waiting;
};

// PilotState per (board, connector), as tessard's proxy gives it: a value
// below 0 (tessard's "not known"), or a connector without a value (a read
// that fails), is no reading.
class FakePilotStates : public authorization::PilotStateReader {
public:
  authorization::PilotReading getPilotState(std::uint32_t powerBoard, std::uint32_t connector) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads;
    const auto it = states.find({powerBoard, connector});
    return it == states.end() || it->second < 0 ? std::nullopt : authorization::PilotReading(it->second);
  }

  std::map<std::pair<std::uint32_t, std::uint32_t>, std::int32_t> states;
  int reads = 0;

private:
  std::mutex mutex_;
};

// Records every emitted PropertiesChanged as "path|interface|name=value"
// (value printed with type annotations).
class RecordingEmitter : public authorization::PropertiesChangedEmitter {
public:
  void emitPropertiesChanged(const std::string& objectPath, const std::string& interfaceName,
                             const authorization::PropertyMap& changed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, value] : changed) {
      signals.push_back(objectPath + "|" + interfaceName + "|" + std::string(name) + "=" + value.print(true));
    }
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(signals, {});
  }

  std::vector<std::string> signals;

private:
  std::mutex mutex_;
};

// A back-end status whose successive reads give the scripted answers (then
// the stored status), counting the reads.
class ScriptedBackendStatus : public authorization::BackendStatus {
public:
  bool isOffline() const override {
    ++reads;
    if (!script.empty()) {
      const bool offline = script.front();
      script.pop_front();
      return offline;
    }
    return BackendStatus::isOffline();
  }

  mutable std::deque<bool> script;
  mutable int reads = 0;
};

}  // namespace gatewarden::test
