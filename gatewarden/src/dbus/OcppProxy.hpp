#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/dbus/Proxy.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace framework::dbus {
class PeerLane;
}

namespace gatewarden::dbus {

// Client of the OCPP back-end daemon centrald: its AuthorizeTag and the
// subscription to its PropertiesChanged (BackendConnectionStatus, which
// Gatewarden reads with the daemon framework's PeerReader).
//
// Every tap asks centrald, through gatewarden's one lane of calls to it
// (framework/dbus/PeerLane.hpp): a tag that centrald does not answer (a
// reply lost, a slow OCPP round trip) leaves the taps of other tags asked
// and decided by their own answers. The bus keeps a slot of gatewarden's
// connection for every call until centrald answers or leaves (128 per
// connection on the system bus, shared with the reads of its peers), so a
// call whose time-out passed keeps its slot and stays in the lane; at most
// kMostUnanswered AuthorizeTag calls are unanswered at once. A tap asked
// while that many are decides at once as "no usable reply", without asking:
// a centrald that hangs costs gatewarden kMostUnanswered calls, however
// often drivers tap.
class OcppProxy : public framework::dbus::Proxy, public authorization::BackendAuthorizer {
public:
  static constexpr const char* kServiceName = "com.kovanta.centrald";
  static constexpr const char* kObjectPath = "/com/kovanta/Ocpp1";
  static constexpr const char* kInterface = "com.kovanta.Ocpp1";
  // The bus library's default time-out of a call.
  static constexpr std::chrono::milliseconds kDefaultCallTimeout{25000};
  // The most AuthorizeTag calls unanswered by centrald at once.
  static constexpr unsigned kMostUnanswered = 4;

  // `callTimeout`: how long a tap waits for the back end's answer.
  explicit OcppProxy(std::chrono::milliseconds callTimeout = kDefaultCallTimeout);
  // The taps that wait are not answered any more.
  ~OcppProxy() override;

  // AuthorizeTag(idTag) -> (u status, a{sv} infos), asked asynchronously:
  // returns at once; `done` runs once on the calling thread's main context
  // (the main loop). No usable reply: none (an error reply, or no answer
  // within the time-out, is logged "Failed to authorize tag ****1234:
  // '<why>'" with the tag redacted); "expiryDate" not a u or "parentIdTag"
  // not an s: std::invalid_argument as the error.
  //
  // Taps of the same tag while its call is unanswered share that call: each
  // takes its answer the moment it comes, within its own time-out. A tap of
  // another tag sends its own call beside it while fewer than
  // kMostUnanswered are unanswered; else it has no usable reply at once,
  // logged once per hang ("<n> AuthorizeTag calls to centrald are
  // unanswered: taps are refused without asking it until it answers",
  // error) and for each tap at debug only. An answer that nobody waits for
  // any more is logged ("centrald answered AuthorizeTag for tag ****1234
  // after <n> ms", info) and dropped.
  void authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) override;

  // What happened so far at the lane to centrald, for tests.
  struct Counts {
    unsigned calls = 0;           // AuthorizeTag calls that went out
    unsigned joined = 0;          // taps answered by a call asked before them
    unsigned refused = 0;         // taps decided at once: too many calls unanswered
    unsigned unanswered = 0;      // calls at the bus now
    unsigned mostUnanswered = 0;  // the most calls at the bus at once so far
  };
  Counts counts() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace gatewarden::dbus
