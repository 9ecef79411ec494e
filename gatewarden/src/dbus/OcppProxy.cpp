#include "gatewarden/src/dbus/OcppProxy.hpp"

#include <utility>

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/PeerLane.hpp"
#include "gatewarden/src/authlist/AuthListVariant.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::dbus {

namespace {

using framework::dbus::PeerLane;

// The entry of an AuthorizeTag reply (u status, a{sv} infos); none, logged,
// for a reply of fewer values or of other types. Throws
// std::invalid_argument for infos of the wrong types.
std::optional<authlist::AuthEntry> entryOfReply(const std::string& idTag, const Glib::VariantContainerBase& reply) {
  const std::string shownTag = redactIdTag(idTag);
  if (!reply || reply.get_n_children() < 2) {
    WALLBOX_LOG(3, "No usable AuthorizeTag reply for tag %s: %s", shownTag.c_str(),
                reply ? reply.get_type_string().c_str() : "no values");
    return std::nullopt;
  }
  Glib::VariantBase status;
  Glib::VariantBase infos;
  reply.get_child(status, 0);
  reply.get_child(infos, 1);
  if (status.get_type_string() != "u" || infos.get_type_string() != "a{sv}") {
    WALLBOX_LOG(3, "No usable AuthorizeTag reply for tag %s: %s", shownTag.c_str(), reply.get_type_string().c_str());
    return std::nullopt;
  }
  return authlist::entryFromInfos(idTag, Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(status).get(),
                                  infos);
}

PeerLane::Call authorizeTagCall(const std::string& idTag, std::chrono::milliseconds timeout) {
  PeerLane::Call call;
  call.objectPath = OcppProxy::kObjectPath;
  call.interfaceName = OcppProxy::kInterface;
  call.method = "AuthorizeTag";
  call.parameters = Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(idTag));
  call.kind = PeerLane::Kind::Request;
  // Of any type: one of fewer values is no usable reply, told apart below.
  call.timeout = timeout;
  return call;
}

// Whether `why` is the lane's refusal of a call while it has as many
// unanswered as it may have ("<n> calls to <name> are unanswered").
bool refusedAsFull(const std::string& why) {
  const std::string tail = std::string(" calls to ") + OcppProxy::kServiceName + " are unanswered";
  return why.size() >= tail.size() && why.compare(why.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The lane to centrald and what the taps are told; the main loop's thread.
struct OcppProxy::State {
  struct Tap {
    std::string idTag;
    AuthorizeTagDone done;
    std::chrono::steady_clock::time_point asked;
    bool answered = false;  // done has run
    bool refused = false;   // the lane was full: not asked
  };

  std::shared_ptr<PeerLane> lane;
  std::chrono::milliseconds callTimeout;
  // Refusals while the lane is full are logged once until centrald answers.
  bool refusalLogged = false;

  // Out of line: GCC 12 at -O3 takes the empty entry of onFailure, inlined
  // here, for uninitialised (-Wmaybe-uninitialized, a false alarm).
  [[gnu::noinline]] static void answer(Tap& tap, std::optional<authlist::AuthEntry> entry, std::exception_ptr error) {
    tap.answered = true;
    // A GLib callback runs this: nothing may leave it.
    try {
      tap.done(std::move(entry), error);
    } catch (...) {
      WALLBOX_LOG(3, "Taking the answer of AuthorizeTag for tag %s failed: %s", redactIdTag(tap.idTag).c_str(),
                  framework::currentExceptionText().c_str());
    }
  }

  void onReply(Tap& tap, const Glib::VariantContainerBase& reply) {
    if (tap.answered) {
      WALLBOX_LOG(6, "centrald answered AuthorizeTag for tag %s after %lld ms", redactIdTag(tap.idTag).c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - tap.asked)
                                             .count()));
      return;
    }
    std::optional<authlist::AuthEntry> entry;
    std::exception_ptr error;
    try {
      entry = entryOfReply(tap.idTag, reply);
    } catch (...) {
      error = std::current_exception();
    }
    answer(tap, std::move(entry), error);
  }

  void onFailure(Tap& tap, const std::string& why) {
    const std::string shownTag = redactIdTag(tap.idTag);
    if (refusedAsFull(why)) {
      tap.refused = true;
      if (!std::exchange(refusalLogged, true)) {
        WALLBOX_LOG(3, "%u AuthorizeTag calls to centrald are unanswered: taps are refused without asking it until it "
                       "answers",
                    kMostUnanswered);
      }
      WALLBOX_LOG(7, "Failed to authorize tag %s: '%s'", shownTag.c_str(), why.c_str());
    } else {
      WALLBOX_LOG(3, "Failed to authorize tag %s: '%s'", shownTag.c_str(), why.c_str());
    }
    answer(tap, std::nullopt, nullptr);
  }

  // The tap's call has left the lane: centrald (or the bus, when it left)
  // has answered it, so a hang is over.
  void onEnded(const Tap& tap) {
    if (!tap.refused) {
      refusalLogged = false;
    }
  }
};

OcppProxy::OcppProxy(std::chrono::milliseconds callTimeout)
    : Proxy(kServiceName, proxySettings()), state_(std::make_shared<State>()) {
  PeerLane::Settings lane;
  lane.atBus = kMostUnanswered;
  lane.failWhenFull = true;
  state_->lane = PeerLane::of(kServiceName, lane);
  state_->callTimeout = callTimeout;
}

OcppProxy::~OcppProxy() = default;

void OcppProxy::authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) {
  auto tap = std::make_shared<State::Tap>();
  tap->idTag = idTag;
  tap->done = std::move(done);
  tap->asked = std::chrono::steady_clock::now();
  const std::weak_ptr<State> weak = state_;
  PeerLane::Outcome outcome;
  outcome.take = [weak, tap](const Glib::VariantContainerBase& reply) {
    if (const auto state = weak.lock()) {
      state->onReply(*tap, reply);
    }
  };
  outcome.failed = [weak, tap](const std::string& why, bool /*overdue*/) {
    if (const auto state = weak.lock()) {
      state->onFailure(*tap, why);
    }
  };
  outcome.ended = [weak, tap] {
    if (const auto state = weak.lock()) {
      state->onEnded(*tap);
    }
  };
  state_->lane->ask(authorizeTagCall(idTag, state_->callTimeout), state_, std::move(outcome));
}

OcppProxy::Counts OcppProxy::counts() const {
  const PeerLane::Counts lane = state_->lane->counts();
  return {lane.sent, lane.joined, lane.refused, lane.unanswered, lane.mostUnanswered};
}

}  // namespace gatewarden::dbus
