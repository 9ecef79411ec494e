#include "gatewarden/src/dbus/OcppProxy.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include <giomm/cancellable.h>
#include <glibmm/main.h>

#include "gatewarden/src/authlist/AuthListVariant.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::dbus {

namespace {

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
    WALLBOX_LOG(3, "No usable AuthorizeTag reply for tag %s: %s", shownTag.c_str(),
                     reply.get_type_string().c_str());
    return std::nullopt;
  }
  return authlist::entryFromInfos(idTag, Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(status).get(),
                                  infos);
}

Glib::VariantContainerBase authorizeTagParameters(const std::string& idTag) {
  return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(idTag));
}

}  // namespace

// The taps that wait for centrald, and the one call at the bus.
struct OcppProxy::State {
  struct Tap {
    std::string idTag;
    AuthorizeTagDone done;
    sigc::connection deadline;
    bool answered = false;  // done has run
  };
  struct Call {
    std::string idTag;
    std::vector<std::shared_ptr<Tap>> taps;  // whose answer it is
    std::chrono::steady_clock::time_point sent;
  };

  Glib::RefPtr<Gio::DBus::Connection> bus;
  std::chrono::milliseconds callTimeout;
  Glib::RefPtr<Gio::Cancellable> cancellable = Gio::Cancellable::create();
  std::shared_ptr<Call> inFlight;                // waits for centrald's answer
  std::deque<std::shared_ptr<Tap>> queued;       // wait for it to end
  Counts counts;

  static void answer(Tap& tap, std::optional<authlist::AuthEntry> entry, std::exception_ptr error) {
    tap.answered = true;
    tap.deadline.disconnect();
    // A GLib callback runs this: nothing may leave it.
    try {
      tap.done(std::move(entry), error);
    } catch (...) {
      WALLBOX_LOG(3, "Taking the answer of AuthorizeTag for tag %s failed: %s", redactIdTag(tap.idTag).c_str(),
                  framework::currentExceptionText().c_str());
    }
  }

  void send(const std::shared_ptr<Tap>& tap, const std::shared_ptr<State>& self) {
    auto call = std::make_shared<Call>();
    call->idTag = tap->idTag;
    call->taps.push_back(tap);
    call->sent = std::chrono::steady_clock::now();
    inFlight = call;
    ++counts.calls;
    const Glib::RefPtr<Gio::DBus::Connection> connection = bus;
    connection->call(
        kObjectPath, kInterface, "AuthorizeTag", authorizeTagParameters(tap->idTag),
        [weak = std::weak_ptr<State>(self), connection, call](Glib::RefPtr<Gio::AsyncResult>& result) {
          Glib::VariantContainerBase reply;
          std::string failure;
          try {
            reply = connection->call_finish(result);
          } catch (const Glib::Error& e) {
            failure = e.what();
          }
          if (const auto state = weak.lock()) {
            state->onAnswer(call, reply, failure, state);
          }
        },
        cancellable, kServiceName, G_MAXINT);
  }

  void onAnswer(const std::shared_ptr<Call>& call, const Glib::VariantContainerBase& reply,
                const std::string& failure, const std::shared_ptr<State>& self) {
    if (inFlight == call) {
      inFlight.reset();
    }
    std::vector<std::shared_ptr<Tap>> waiting;
    for (const auto& tap : call->taps) {
      if (!tap->answered) {
        waiting.push_back(tap);
      }
    }
    if (waiting.empty()) {
      const std::string why = failure.empty() ? "" : ": " + failure;
      WALLBOX_LOG(6, "centrald answered AuthorizeTag for tag %s after %lld ms%s", redactIdTag(call->idTag).c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - call->sent)
                                             .count()),
                  why.c_str());
    } else {
      std::optional<authlist::AuthEntry> entry;
      std::exception_ptr error;
      if (!failure.empty()) {
        WALLBOX_LOG(3, "Failed to authorize tag %s: '%s'", redactIdTag(call->idTag).c_str(), failure.c_str());
      } else {
        try {
          entry = entryOfReply(call->idTag, reply);
        } catch (...) {
          error = std::current_exception();
        }
      }
      for (const auto& tap : waiting) {
        if (!tap->answered) {
          answer(*tap, entry, error);
        }
      }
    }
    sendNext(self);
  }

  // The call in flight has ended: the first tap still waiting sends its
  // own, and the others of its tag join it.
  void sendNext(const std::shared_ptr<State>& self) {
    while (!queued.empty() && queued.front()->answered) {
      queued.pop_front();
    }
    if (!inFlight && !queued.empty()) {
      const std::shared_ptr<Tap> next = queued.front();
      queued.pop_front();
      send(next, self);
    }
    for (auto tap = queued.begin(); inFlight && tap != queued.end();) {
      if ((*tap)->idTag == inFlight->idTag) {
        inFlight->taps.push_back(*tap);
        ++counts.joined;
        tap = queued.erase(tap);
      } else {
        ++tap;
      }
    }
  }

  void onDeadline(const std::shared_ptr<Tap>& tap) {
    if (tap->answered) {
      return;
    }
    queued.erase(std::remove(queued.begin(), queued.end(), tap), queued.end());
    // The text of a call whose own time-out passed: its call stays in
    // flight, and a tap after it waits for its answer.
    WALLBOX_LOG(3, "Failed to authorize tag %s: '%s'", redactIdTag(tap->idTag).c_str(), "Timeout was reached");
    answer(*tap, std::nullopt, nullptr);
  }
};

OcppProxy::OcppProxy(std::chrono::milliseconds callTimeout)
    : Proxy(kServiceName, proxySettings()), state_(std::make_shared<State>()) {
  state_->bus = connection();
  state_->callTimeout = callTimeout;
}

OcppProxy::~OcppProxy() {
  state_->cancellable->cancel();
  for (const auto& tap : state_->queued) {
    tap->deadline.disconnect();
  }
  if (state_->inFlight) {
    for (const auto& tap : state_->inFlight->taps) {
      tap->deadline.disconnect();
    }
  }
}

void OcppProxy::authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) {
  if (!state_->bus) {
    WALLBOX_LOG(3, "Failed to authorize tag %s: '%s'", redactIdTag(idTag).c_str(), "no connection to the bus");
    done(std::nullopt, nullptr);
    return;
  }
  auto tap = std::make_shared<State::Tap>();
  tap->idTag = idTag;
  tap->done = std::move(done);
  tap->deadline = Glib::signal_timeout().connect(
      [weak = std::weak_ptr<State>(state_), tap] {
        if (const auto state = weak.lock()) {
          state->onDeadline(tap);
        }
        return false;
      },
      static_cast<unsigned>(std::max<long long>(1, state_->callTimeout.count())));
  if (!state_->inFlight) {
    state_->send(tap, state_);
  } else if (state_->inFlight->idTag == idTag) {
    state_->inFlight->taps.push_back(tap);
    ++state_->counts.joined;
  } else {
    state_->queued.push_back(tap);
  }
}

OcppProxy::Counts OcppProxy::counts() const { return state_->counts; }

}  // namespace gatewarden::dbus
