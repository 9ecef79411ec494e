#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/authorization/AuthorizationLogic.hpp"
#include "gatewarden/src/authorization/AuthorizationStateTable.hpp"
#include "gatewarden/src/authorization/AuthorizationStore.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/src/timer/TimerTask.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"
#include "gatewarden/test/support/FakeClocks.hpp"
#include "gatewarden/test/support/FakeCollaborators.hpp"

namespace gatewarden::test {

// The authorisation core wired to fakes: fake clocks, a timer task that the
// test ticks by hand, no files (but the running authorisations' file when
// `authorizationFile` is given, its retries timed on the fake monotonic
// clock), and recording seams. Two power boards with
// two connectors each by default.
struct AuthorizationWorld {
  explicit AuthorizationWorld(std::uint32_t boards = 2, std::uint32_t connectors = 2,
                              const std::string& authorizationFile = "")
      : topology(createUniformTopology(boards, connectors)), store(authorizationFile, monotonic) {}

  // Moves the monotonic and the boot clock on and runs one timer tick.
  void advanceMs(std::int64_t ms) {
    monotonic.advanceMs(ms);
    boot.advanceMs(static_cast<std::uint64_t>(ms));
    timers.tick();
  }
  authorization::AuthorizationStateHandle board(std::uint32_t n) { return table.at(ConnectorId(n)); }

  FakeWallClock wall{1700000000};
  FakeMonotonicClock monotonic;
  FakeBootClock boot;
  std::unique_ptr<ConnectorTopology> topology;
  configuration::GatewardenConfig config{"", false, 300, monotonic};
  authlist::LocalAuth local{"", false, 300, wall, monotonic};
  authlist::RemoteAuth remote{"", false, 300, wall, monotonic};
  TimerTask timers{monotonic};  // never started: ticked by the test
  FakePilotStates pilots;
  RecordingEmitter emitter;
  FakeBackend backend;
  ScriptedBackendStatus backendStatus;
  authorization::AuthorizationStore store;
  authorization::BoardContext context{*topology, config, timers, pilots, emitter, &store, &wall, &boot};
  authorization::AuthorizationStateTable table{context};
  authorization::AuthorizationLogic logic{*topology, config, local, remote, table, backendStatus, backend};
};

}  // namespace gatewarden::test
