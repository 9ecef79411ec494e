/*
 * Answers a pilot read at once: `done` runs with getPilotState()'s value on the caller's thread,
 * before the call returns.
 */
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::authorization {

void PilotStateReader::readPilotState(std::uint32_t powerBoard, std::uint32_t connector,
                                      std::function<void(PilotReading)> done) {
  done(getPilotState(powerBoard, connector));
}

}  // namespace gatewarden::authorization
