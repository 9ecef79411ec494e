#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/dbus/Proxy.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::dbus {

// Client of the OCPP back-end daemon centrald: its AuthorizeTag and the
// subscription to its PropertiesChanged (BackendConnectionStatus, which
// Gatewarden reads with the daemon framework's PeerReader).
//
// One AuthorizeTag at the bus at a time. The bus keeps a slot of
// gatewarden's connection for every call until centrald answers or leaves
// (128 per connection on the system bus, shared with the reads of its
// peers), so a call whose time-out passed is not followed by another beside
// it: it stays in flight, without a time-out of its own, and the tap that
// comes meanwhile waits for it (within its own time-out). A centrald that
// hangs costs gatewarden one call, however often drivers tap.
class OcppProxy : public framework::dbus::Proxy, public authorization::BackendAuthorizer {
public:
  static constexpr const char* kServiceName = "com.kovanta.centrald";
  static constexpr const char* kObjectPath = "/com/kovanta/Ocpp1";
  static constexpr const char* kInterface = "com.kovanta.Ocpp1";
  // The bus library's default time-out of a call.
  static constexpr std::chrono::milliseconds kDefaultCallTimeout{25000};

  // `callTimeout`: how long a tap waits for the back end's answer.
  explicit OcppProxy(std::chrono::milliseconds callTimeout = kDefaultCallTimeout);
  // Drops the call in flight and the taps that wait: none of them is
  // answered any more.
  ~OcppProxy() override;

  // AuthorizeTag(idTag) -> (u status, a{sv} infos), asked asynchronously:
  // returns at once; `done` runs once on the calling thread's main context
  // (the main loop). No usable reply: none (an error reply, or no answer
  // within the time-out, is logged "Failed to authorize tag ****1234:
  // '<why>'" with the tag redacted); "expiryDate" not a u or "parentIdTag"
  // not an s: std::invalid_argument as the error.
  //
  // While an earlier call waits for centrald's answer past its time-out, no
  // call goes out: a tap of the same tag is answered with that call's
  // answer the moment it comes, a tap of another tag sends its own call
  // once that one has been answered; either only within its own time-out.
  // An answer that nobody waits for any more is logged ("centrald answered
  // AuthorizeTag for tag ****1234 after <n> ms", info) and dropped.
  void authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) override;

  // What happened so far, for tests.
  struct Counts {
    unsigned calls = 0;   // AuthorizeTag calls that went out
    unsigned joined = 0;  // taps answered by a call in flight before them
  };
  Counts counts() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace gatewarden::dbus
