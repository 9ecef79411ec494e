#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <giomm/dbuserror.h>
#include <glibmm/variant.h>

#include "FakeService.hpp"
#include "peers/FakeMorvend.hpp"
#include "peers/FakeTessard.hpp"

// Stand-ins for gatewarden's peers on a private bus: tessard and morvend
// (the shared fakes of testtools/peers) and centrald (AuthorizeTag and
// BackendConnectionStatus). Each owns its name once built.

namespace gatewarden::test {

using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

// tessard as the shared fake of testtools/peers serves it (every property
// of its objects, its signals), with `boards` power boards of `connectors`
// connectors each, every PilotState 0 (no vehicle) at first.
class FakeTessard : public testtools::FakeTessard {
public:
  FakeTessard(const std::string& address, std::uint32_t boards, std::uint32_t connectors, bool joinBus = true)
      : testtools::FakeTessard(address, {std::vector<unsigned>(boards, connectors), joinBus}) {}

  using testtools::FakeTessard::setPilotState;
  // Sets PilotState, and signals it only with `emit`: what a new owner
  // reads first, before it has announced anything.
  void setPilotState(std::uint32_t board, std::uint32_t connector, gint32 state, bool emit) {
    setProperty(connectorPath(board, connector), connectorInterface, "PilotState", Glib::Variant<gint32>::create(state),
                emit);
  }
  // A car that charges on the connector: PilotState 2 and ChargerState 2,
  // signalled only with `emit`.
  void charging(std::uint32_t board, std::uint32_t connector, bool emit) {
    setProperties(connectorPath(board, connector), connectorInterface,
                  {{"PilotState", Glib::Variant<gint32>::create(2)}, {"ChargerState", Glib::Variant<guint32>::create(2)}},
                  emit);
  }
};

// centrald at /com/kovanta/Ocpp1. AuthorizeTag answers with `reply` (set it
// before a call); `replySignature` is the type of its answer: "ua{sv}", or
// "u" for a back end that answers with one value only. Its calls are
// answered through PendingReply, so that one it keeps (hold(), silentFor())
// holds no other.
class FakeCentrald {
public:
  static constexpr const char* kPath = "/com/kovanta/Ocpp1";
  static constexpr const char* kInterface = "com.kovanta.Ocpp1";

  explicit FakeCentrald(const std::string& address, std::uint32_t connectionStatus = 0,
                        const std::string& replySignature = "ua{sv}")
      : service(address, "com.kovanta.centrald") {
    std::string outArgs;
    for (const char* type : replySignature == "u" ? std::vector<const char*>{"u"}
                                                  : std::vector<const char*>{"u", "a{sv}"}) {
      outArgs += std::string("<arg type='") + type + "' direction='out'/>";
    }
    service.serve(kPath, std::string("<node><interface name='") + kInterface +
                             "'><method name='AuthorizeTag'><arg name='idTag' type='s' direction='in'/>" + outArgs +
                             "</method><property name='BackendConnectionStatus' type='u' access='read'/>"
                             "</interface></node>");
    setConnectionStatus(connectionStatus, false);
    service.onMethodDeferred(
        kPath, kInterface, "AuthorizeTag",
        [this](const testtools::FakeService::Call& call, std::shared_ptr<testtools::FakeService::PendingReply> reply) {
          Glib::Variant<Glib::ustring> idTag;
          call.parameters.get_child(idTag, 0);
          std::lock_guard<std::mutex> lock(mutex_);
          if (held_ || silent_.count(idTag.get()) != 0) {
            kept_.emplace_back(idTag.get(), std::move(reply));
            return;
          }
          answer(*reply);
        });
    service.ownName();
  }

  // BackendConnectionStatus (0 connected); with `emit` the change is signalled.
  void setConnectionStatus(std::uint32_t status, bool emit = true) {
    service.setProperty(kPath, kInterface, "BackendConnectionStatus", Glib::Variant<guint32>::create(status), emit);
  }

  // The answer of the next AuthorizeTag calls; an empty container answers
  // with an error.
  void setReply(const Glib::VariantContainerBase& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = reply;
  }
  void replyWith(guint32 status, const Dictionary& infos = {}) {
    setReply(Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<guint32>::create(status), Glib::Variant<Dictionary>::create(infos)}));
  }

  // While held, AuthorizeTag answers only once release() is called, as a
  // slow back end does: then with the reply set at that time.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    answerKept([this](const std::string& idTag) { return silent_.count(idTag) == 0; });
  }

  // Keeps every AuthorizeTag of `idTag` unanswered (a reply lost, an OCPP
  // round trip that does not end) until answerSilent().
  void silentFor(const std::string& idTag) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_.insert(idTag);
  }
  // Answers the calls kept of the silent tags with the reply set now, and
  // answers them at once from now on.
  void answerSilent() {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_.clear();
    answerKept([this](const std::string&) { return !held_; });
  }

  // How many AuthorizeTag calls came (of `idTag` only, when given).
  std::size_t authorizeCalls(const std::optional<std::string>& idTag = std::nullopt) const {
    std::size_t count = 0;
    for (const auto& call : service.calls()) {
      if (call.method != "AuthorizeTag") {
        continue;
      }
      Glib::Variant<Glib::ustring> tag;
      call.parameters.get_child(tag, 0);
      count += !idTag || tag.get() == *idTag ? 1 : 0;
    }
    return count;
  }
  // How many are unanswered now.
  std::size_t keptCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }

  testtools::FakeService service;

private:
  // With mutex_ held.
  void answer(testtools::FakeService::PendingReply& reply) const {
    if (!reply_) {
      reply.returnError(Gio::DBus::Error(Gio::DBus::Error::FAILED, "back end busy"));
    } else {
      reply.returnValue(reply_);
    }
  }
  // With mutex_ held: answers the kept calls whose tag `due` names.
  void answerKept(const std::function<bool(const std::string&)>& due) {
    for (auto call = kept_.begin(); call != kept_.end();) {
      if (due(call->first)) {
        answer(*call->second);
        call = kept_.erase(call);
      } else {
        ++call;
      }
    }
  }

  mutable std::mutex mutex_;  // guards reply_, held_, silent_ and kept_
  Glib::VariantContainerBase reply_;
  bool held_ = false;
  std::set<std::string> silent_;
  std::vector<std::pair<std::string, std::shared_ptr<testtools::FakeService::PendingReply>>> kept_;
};

// morvend as the shared fake of testtools/peers serves it, with `boards`
// power boards of `connectors` connectors each, no session and no
// transaction at first. It owns its name once built, or, without
// `joinBus`, once join() is called.
class FakeMorvend : public testtools::FakeMorvend {
public:
  FakeMorvend(const std::string& address, std::uint32_t boards, std::uint32_t connectors, bool joinBus = true)
      : testtools::FakeMorvend(address, {std::vector<unsigned>(boards, connectors), joinBus}) {}

  // Sets ChargingSessionStatus of the connector without a signal: what a
  // new owner is read for (startSession and endSession signal it).
  void setChargingSessionStatus(std::uint32_t board, std::uint32_t connector, guint32 status) {
    setProperty(connectorPath(board, connector), chargingInterface, "ChargingSessionStatus",
                Glib::Variant<guint32>::create(status), false);
  }
  // A transaction that runs since `startTime` (TransactionStatus 1 and its
  // TransactionStartTime), without a signal: what a new owner is read for.
  void setRunningTransaction(std::uint32_t board, std::uint32_t connector, guint32 startTime) {
    setProperties(connectorPath(board, connector), chargingInterface,
                  {{"TransactionStatus", Glib::Variant<guint32>::create(1)},
                   {"TransactionStartTime", Glib::Variant<guint32>::create(startTime)}},
                  false);
  }
};

}  // namespace gatewarden::test
