#pragma once

#include "gatewarden/src/util/Clock.hpp"

namespace framework {
class ConnectorTopology;
}

namespace gatewarden {
using framework::ConnectorTopology;
class TimerTask;
namespace configuration {
class GatewardenConfig;
}
}  // namespace gatewarden

namespace gatewarden::authorization {

class AuthorizationStore;
class PilotStateReader;
class PropertiesChangedEmitter;

// What the per-board authorisation state works with; every member outlives
// the state table.
struct BoardContext {
  const ConnectorTopology& topology;
  configuration::GatewardenConfig& configuration;
  // Runs the connection time-outs; its thread must have ended before the
  // state table is destroyed.
  TimerTask& timerTask;
  PilotStateReader& pilotStates;
  PropertiesChangedEmitter& emitter;
  // Keeps the running authorisations for a restart; none: nothing is kept.
  AuthorizationStore* store = nullptr;
  // The time of an authorisation, kept with it.
  const WallClock* wallClock = &WallClock::system();
  // The time of an authorisation within the boot: how long a stored one
  // has waited for its vehicle.
  const BootClock* bootClock = &BootClock::system();
};

}  // namespace gatewarden::authorization
